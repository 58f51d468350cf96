// Opening the history for a command: the data directory (created owner-only, refused when
// another user owns it or others may write to it), the move of a history an earlier
// release left in the old place, and the spool's move-in once the store is open. What the
// command then does with the store is its own business.
#pragma once
#include <optional>
#include <string>

#include "store/store.h"

// Creates the data directory (owner-only) and opens the database in it, printing the reason
// on stderr when it cannot ("Failed to create data directory: ...", the refusal of a data
// directory another user owns or others may write to, the store's message), and the
// store's warning when it opens with one. A history that an earlier release left under
// ~/.local/share/tarvik while XDG_DATA_HOME names another place is moved there first, and
// the move is said on stderr ("tarvik: moved the history from X to Y"); where it cannot be
// moved for good (another file system), it is used where it is and that is said instead.
// Rows kept in the spool are moved in when the store is writable and its write lock is
// free at once.
std::optional<Store> cli_open_store(Store::Migrate migrate = Store::Migrate::kIfLockFree,
                                    Store::Access access = Store::Access::kWrite);
// The same, handing the messages back instead of printing them: on failure `err` holds the
// reason (and `fault` its cause); on success it may hold the store's warning. Without a
// `note` to say it in (a record in the background) it never moves the history: it records
// into the old place while the history is still there, and the next command in the
// foreground moves it, rows and all. With one, the move is said there.
std::optional<Store> cli_open_store(Store::Migrate migrate, std::string* err, StoreFault* fault = nullptr,
                                    std::string* note = nullptr);
