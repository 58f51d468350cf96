// The VFS the history's writable connections open through: the system's own, except that
// while a connection asks for it, its database's and log's consecutive writes (a log's
// frames, a checkpoint's run of pages) are gathered into a few large ones instead of two
// small writes a page; and while a connection asks for it, the part of its log that SQLite
// cuts off is overwritten before it is given back to the file system.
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

// Starts or stops overwriting with zeros (and syncing) the part of `db`'s log that SQLite
// truncates, before it goes back to the file system: best effort on a file system that
// writes in place, nothing on one that writes elsewhere. SQLITE_OK, or SQLITE_NOTFOUND for
// a connection opened through another VFS.
int scrub_log_on_truncate(sqlite3* db, bool on);
