// The spool: rows a record could not write into the history database (its lock held beyond
// the record's wait, a damaged file, a file tarvik may not write), and every row of the fish
// hook, which writes them with its builtins alone: one file per row in an owner-only
// directory beside the failure log, until a command that can write moves them in.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "store/store.h"

// The directory's name inside the state directory.
constexpr const char* kSpoolName = "spool";

// Makes the spool in `state_directory` (and that directory) where missing, 0700, and narrows
// an existing spool of this user to 0700: the fish hook's files rely on it. Returns its path;
// none, with `err` set, when it is no directory of this user or cannot be made.
std::optional<std::string> spool_prepare(const std::string& state_directory, std::string* err);

// Keeps `entry` in the spool in `state_directory` (the directory and the spool in it made
// 0700 when missing, the row's file 0600). Once it returns true the row is on disk and is
// read back whole, whatever happens after. False, with `err` set, when it cannot be kept.
bool spool_add(const std::string& state_directory, const Entry& entry, std::string* err);

// The directory's name for the fish hook's files: "<session>-<seq>" and this.
constexpr const char* kSpoolPromptSuffix = ".fish";

// One row read back, with the name of its file.
struct SpooledRow {
    std::string name;
    Entry entry;
};

// The rows in the spool, oldest end time first. A missing spool holds none. Files that are
// not whole rows (another program's, a name still being written, a file the fish hook is
// still writing) are not listed.
bool spool_read(const std::string& state_directory, std::vector<SpooledRow>* rows, std::string* err);

// Moves the spooled rows into `store` when its write lock can be had within `wait_ms` (0: at
// once), and returns how many it moved (also rows it found there already); 0 without trying
// when the spool is empty, or when the lock stayed busy, so that a command that meets an
// import reads on. -1, with `err` set, when a row could not be stored: the spool is then
// left as it was.
// Files that can never be read as a row are moved into the quarantine first (see
// kQuarantineName), and a file whose row was stored is overwritten with zeros as it goes.
// Every row goes through `admission`: the fish hook writes its rows here unchecked (with its
// builtins, which cannot judge them), and older releases spooled rows unchecked. A row kept
// out is not stored, and its file is overwritten with zeros, synced and removed at once,
// before the lock is waited for.
int spool_move_in(const std::string& state_directory, Store& store, Admission& admission, std::string* err,
                  int wait_ms = 0);

// Removes the spooled rows whose command is one of `texts` (deleted commands: nothing may
// keep them), each file overwritten with zeros first, and returns how many; -1, with `err`
// set, when the spool cannot be read or a file cannot be removed.
int spool_forget(const std::string& state_directory, const std::vector<std::string>& texts, std::string* err);

// The quarantine's name inside the state directory: where a move-in puts the spool's files
// that can never be read as a row (cut, overwritten, emptied, or a fish file left unfinished
// as long as a stale temporary), moved rather than removed, and names them once in the
// failure log. A fish file still being written is left in the spool.
constexpr const char* kQuarantineName = "quarantine";

// How many files the quarantine in `state_directory` holds; 0 without one.
int spool_quarantined(const std::string& state_directory);

// Removes the quarantined files that hold one of `texts` anywhere in their bytes, each
// overwritten with zeros first, and returns how many; -1, with `err` set, when the
// quarantine cannot be read or a file cannot be removed.
int quarantine_forget(const std::string& state_directory, const std::vector<std::string>& texts, std::string* err);
