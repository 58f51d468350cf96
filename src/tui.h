// The interactive picker: a full-screen incremental search drawn on the controlling
// terminal, which hands the picked command back on standard output.
#pragma once
#include <cstdint>
#include <string>

#include "search.h"

// Runs the picker with the caller's filters (its limit is always 100) on the open
// connection. Returns 1 after writing the picked command, exactly as stored and with no
// newline, to stdout; 0 with nothing written on Escape, Ctrl+C, or without a terminal.
int32_t tui_start(const SearchFilter* filter);

// The text drawn for `command` in a row of `width` cells: control bytes and bytes above
// 126 become visible marks (^J, M-x) so the row never spills, and it is cut to `width`.
std::string tui_visible_text(const char* command, int width);
