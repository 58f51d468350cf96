// The store's own header for the schema (open.cpp alone includes it): the numbered
// migrations that bring a file from one version to the next, reading which version a file
// is at, stamping it, and the history table's columns as tarvik's versions made them. It
// knows nothing of when a migration runs, nor of the lock it runs under: that is open's.
#pragma once
#include <string>
#include <vector>

#include "store/store.h"

// One step of the schema: run inside the transaction that stamps `version`.
struct Migration {
    int version;
    const char* summary;
    bool (*run)(sqlite3* db, std::string* err);
};

// Every migration, in order: kMigrations[v - 1] brings a file from version v - 1 to v. A
// new version is one function in schema.cpp, one line of this table and kSchemaVersion
// one higher (store.h).
extern const Migration kMigrations[kSchemaVersion];

// What a file holds, as read before and again under the write lock.
struct FileState {
    int stamped = 0;  // PRAGMA user_version
    bool has_history = false;
    bool has_search_index = false;

    // The version the file's contents amount to: a file of user_version 0 was made by a
    // release that kept no version, and its objects tell which one.
    int version() const {
        if (stamped != 0 || !has_history) return stamped;
        return has_search_index ? 2 : 1;
    }
};

// One read of the stamp, the history table and the substring index's objects.
bool read_state(sqlite3* db, FileState* state, std::string* err);

// Whether `columns` (the history table's, in their order) are those of a table a tarvik made.
bool tarvik_columns(const std::vector<std::string>& columns);

// Stamps the file with `version` (PRAGMA user_version), inside the migration's transaction.
bool set_user_version(sqlite3* db, int version, std::string* err);
