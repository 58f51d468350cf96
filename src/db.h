// The history store: the process's one SQLite connection, the schema, and inserting one
// entry at a time. Queries are run by the modules that borrow the connection.
#pragma once
#include <cstdint>

struct sqlite3;

// One stored command. Texts are borrowed when handed to db_add_history, and owned
// (released by db_free_entry) when the entry was built by a reader.
struct HistoryEntry {
    int64_t id;
    char* command;
    char* cwd;
    int32_t exit_code;
    int32_t duration;
    char* hostname;
    char* username;
    char* shell;
    char* session;
    int64_t timestamp;
};

// Opens or creates the database at `path`, in WAL mode with the schema in place. A new
// file is private to its owner. Prints its own message and returns false on failure.
bool db_init(const char* path);
// Closes the connection if one is open; a second call does nothing.
void db_close();
// The open connection, lent to callers that must not close it; none when closed.
sqlite3* db_get_conn();
// Inserts one row; the entry is only read during the call. Prints "Prepare failed" or
// "Insert failed" with the engine's message when the row is not stored.
bool db_add_history(const HistoryEntry* entry);
// Releases an entry built by a reader and its six texts; none is accepted.
void db_free_entry(HistoryEntry* entry);

// The substring index beside the history table: a trigram full-text table over the
// command, covering the rows up to the mark in history_fts_state; rows above it are read
// directly by the search. True when the index exists, so that a search may use it.
bool db_search_index_ready();
// Brings the substring index up to the newest rows when many are not covered (a database
// made before the index, a large import), in short transactions so that recording shells
// never wait long, with a progress line when stderr is a terminal. False when it could
// not (a read-only or busy database); the index then stays usable as it is.
bool db_update_search_index();
