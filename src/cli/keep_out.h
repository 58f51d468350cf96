// What a record keeps out of the history (secrets, the ignore list), as a test of a command
// for the rows that reach the store another way: the spool's move-in. It knows nothing of
// where the rows come from.
#pragma once
#include <functional>
#include <string>

// The settings file is read at the first call of the test.
std::function<bool(const std::string& command)> cli_keep_out();
