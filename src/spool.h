// The spool: rows a record could not write into the history database (its lock held beyond
// the record's wait, a damaged file, a file tarvik may not write), one owner-only file per
// row in a directory beside the failure log, until a command that can write moves them in.
#pragma once
#include <string>
#include <vector>

#include "store.h"

// The directory's name inside the state directory.
constexpr const char* kSpoolName = "spool";

// Keeps `entry` in the spool in `state_directory` (the directory and the spool in it made
// 0700 when missing, the row's file 0600). Once it returns true the row is on disk and is
// read back whole, whatever happens after. False, with `err` set, when it cannot be kept.
bool spool_add(const std::string& state_directory, const Entry& entry, std::string* err);

// One row read back, with the name of its file.
struct SpooledRow {
    std::string name;
    Entry entry;
};

// The rows in the spool, oldest end time first. A missing spool holds none. Files that are
// not whole rows (another program's, a name still being written) are not listed.
bool spool_read(const std::string& state_directory, std::vector<SpooledRow>* rows, std::string* err);

// Moves the spooled rows into `store` when its write lock can be had at once, and returns how
// many it moved (also rows it found there already); 0 without trying when the spool is empty
// or the lock is busy, so that a command that meets an import reads on. -1, with `err` set,
// when a row could not be stored: the spool is then left as it was.
int spool_move_in(const std::string& state_directory, Store& store, std::string* err);

// Removes the spooled rows whose command is one of `texts` (deleted commands: nothing may
// keep them) and returns how many; -1, with `err` set, when the spool cannot be read or a
// file cannot be removed.
int spool_forget(const std::string& state_directory, const std::vector<std::string>& texts, std::string* err);
