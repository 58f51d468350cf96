// What an erasure purges beyond the history database: the spool's rows, the quarantined
// files and the failure log's lines that hold an erased text, all kept in the user's state
// directory. Every
// caller of an erase (delete, the picker, a sync that pulls a deletion) takes its purge
// steps from here, so that another place that keeps command texts is purged everywhere by
// one more step. It knows nothing of how the rows leave the database (Store::erase).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

// The purge steps over `state_directory`: the spool's, the quarantine's, then the failure
// log's. None without
// a state directory, where nothing is kept.
std::vector<ErasePurge> erase_purges(const std::optional<std::string>& state_directory);
