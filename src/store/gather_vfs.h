// The VFS the history's writable connections open through: the system's own, except that
// while a connection asks for it, its database's and log's consecutive writes (a log's
// frames, a checkpoint's run of pages) are gathered into a few large ones instead of two
// small writes a page.
#pragma once

struct sqlite3;

// The name to pass to sqlite3_open_v2; registered (not as the default) on the first call.
// Null when it cannot be registered: the system's VFS then serves.
const char* gather_vfs_name();

// Starts or stops gathering the writes of `db`'s main database and its log (stopping
// flushes them). Only with synchronous FULL or above, whose syncs flush what is gathered
// before SQLite publishes it. SQLITE_OK; SQLITE_NOTFOUND for a connection opened through
// another VFS; SQLITE_MISUSE below FULL; or the error of the flush.
int gather_writes(sqlite3* db, bool on);
