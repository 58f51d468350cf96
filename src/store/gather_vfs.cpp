// A gathered write is in the file before any other call on that file, or on its database's
// shared memory, goes on to the system's VFS: so no connection, in this process or another,
// reads a frame or a page that is only in the buffer, and the order of the writes that reach
// the file is the order SQLite made them in. A connection gathers only while it asks to
// (gather_writes) and its synchronous setting is FULL or above: then a commit syncs its log
// (flushing it) before it publishes the frames in the shared memory, a checkpoint syncs the
// database before it records its progress there, and a write that fails when flushed fails
// the call that flushed it, the commit's sync or the checkpoint's.
//
// While a connection asks for it (scrub_log_on_truncate), the part of its log that a
// truncation gives back is overwritten with zeros and synced first: SQLite truncates the
// log only once no reader needs what is cut off (a TRUNCATE checkpoint that got every
// reader out), so nothing of another connection's is overwritten.
#include "store/gather_vfs.h"

#include <algorithm>
#include <new>
#include <sqlite3.h>
#include <vector>

namespace {

// Enough for a few hundred pages a write, few enough to cost nothing to keep.
constexpr size_t kGatherBytes = size_t{1} << 20;
// The most one write of the system's VFS takes: it keeps the low 17 bits of a write's size.
constexpr size_t kWriteBytes = 31 * 4096;
// The file control that turns gathering on and off; a number no VFS of SQLite's uses.
constexpr int kGatherWritesControl = 0x74617276;
// The file control that turns the log's scrubbing on truncation on and off.
constexpr int kScrubLogControl = 0x74617277;

struct GatherFile;

struct Gathered {
    bool on = false;
    bool scrub_log = false;  // of a database: its log is overwritten before it is truncated
    std::vector<char> bytes;
    sqlite3_int64 start = 0;
    GatherFile* log = nullptr;       // of a database: its write-ahead log while open
    GatherFile* database = nullptr;  // of a log: its database
};

struct GatherFile {
    sqlite3_file base;
    sqlite3_file* real;
    Gathered* gathered;  // null for files other than a database and its log
};

sqlite3_vfs* system_vfs = nullptr;

const sqlite3_io_methods* real_methods(GatherFile* file) { return file->real->pMethods; }

int flush(GatherFile* file) {
    if (!file || !file->gathered || file->gathered->bytes.empty()) return SQLITE_OK;
    Gathered& g = *file->gathered;
    int status = SQLITE_OK;
    for (size_t done = 0; done < g.bytes.size() && status == SQLITE_OK; done += kWriteBytes) {
        size_t piece = std::min(kWriteBytes, g.bytes.size() - done);
        status = real_methods(file)->xWrite(file->real, g.bytes.data() + done, static_cast<int>(piece),
                                            g.start + static_cast<sqlite3_int64>(done));
    }
    g.bytes.clear();
    return status;
}

// The file's own writes, and a database's log's: what its shared memory may publish.
int flush_with_log(GatherFile* file) {
    int status = flush(file);
    int logged = file->gathered ? flush(file->gathered->log) : SQLITE_OK;
    return status != SQLITE_OK ? status : logged;
}

GatherFile* outer(sqlite3_file* file) { return reinterpret_cast<GatherFile*>(file); }

int gather_close(sqlite3_file* f) {
    GatherFile* file = outer(f);
    int status = flush(file);
    if (Gathered* g = file->gathered) {
        if (g->log) g->log->gathered->database = nullptr;
        if (g->database) g->database->gathered->log = nullptr;
        delete g;
        file->gathered = nullptr;
    }
    int closed = real_methods(file)->xClose(file->real);
    return status != SQLITE_OK ? status : closed;
}

int gather_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    GatherFile* file = outer(f);
    if (int status = flush(file); status != SQLITE_OK) return status;
    return real_methods(file)->xRead(file->real, buffer, amount, offset);
}

int gather_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    GatherFile* file = outer(f);
    Gathered* g = file->gathered;
    if (!g || !g->on) return real_methods(file)->xWrite(file->real, buffer, amount, offset);
    size_t size = static_cast<size_t>(amount);
    bool follows = !g->bytes.empty() && offset == g->start + static_cast<sqlite3_int64>(g->bytes.size());
    if (!follows || g->bytes.size() + size > kGatherBytes) {
        if (int status = flush(file); status != SQLITE_OK) return status;
        if (size >= kGatherBytes) return real_methods(file)->xWrite(file->real, buffer, amount, offset);
        g->start = offset;
    }
    const char* bytes = static_cast<const char*>(buffer);
    g->bytes.insert(g->bytes.end(), bytes, bytes + size);
    return SQLITE_OK;
}

// Overwrites with zeros, and syncs, what a truncation to `size` would give back of the file.
int overwrite_beyond(GatherFile* file, sqlite3_int64 size) {
    sqlite3_int64 old_size = 0;
    if (int status = real_methods(file)->xFileSize(file->real, &old_size); status != SQLITE_OK) return status;
    size = std::max<sqlite3_int64>(size, 0);
    if (old_size <= size) return SQLITE_OK;
    const std::vector<char> zeros(static_cast<size_t>(std::min<sqlite3_int64>(kWriteBytes, old_size - size)));
    for (sqlite3_int64 at = size; at < old_size;) {
        int piece = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(zeros.size()), old_size - at));
        if (int status = real_methods(file)->xWrite(file->real, zeros.data(), piece, at); status != SQLITE_OK) {
            return status;
        }
        at += piece;
    }
    return real_methods(file)->xSync(file->real, SQLITE_SYNC_NORMAL);
}

int gather_truncate(sqlite3_file* f, sqlite3_int64 size) {
    GatherFile* file = outer(f);
    if (int status = flush(file); status != SQLITE_OK) return status;
    Gathered* g = file->gathered;
    if (g && g->database && g->database->gathered->scrub_log) {
        // A failure fails the truncation: the checkpoint then says the log was not emptied.
        if (int status = overwrite_beyond(file, size); status != SQLITE_OK) return status;
    }
    return real_methods(file)->xTruncate(file->real, size);
}

int gather_sync(sqlite3_file* f, int flags) {
    GatherFile* file = outer(f);
    if (int status = flush(file); status != SQLITE_OK) return status;
    return real_methods(file)->xSync(file->real, flags);
}

int gather_file_size(sqlite3_file* f, sqlite3_int64* size) {
    GatherFile* file = outer(f);
    if (int status = flush(file); status != SQLITE_OK) return status;
    return real_methods(file)->xFileSize(file->real, size);
}

int gather_lock(sqlite3_file* f, int level) {
    GatherFile* file = outer(f);
    if (int status = flush_with_log(file); status != SQLITE_OK) return status;
    return real_methods(file)->xLock(file->real, level);
}

int gather_unlock(sqlite3_file* f, int level) {
    GatherFile* file = outer(f);
    if (int status = flush_with_log(file); status != SQLITE_OK) return status;
    return real_methods(file)->xUnlock(file->real, level);
}

int gather_check_reserved(sqlite3_file* f, int* reserved) {
    GatherFile* file = outer(f);
    return real_methods(file)->xCheckReservedLock(file->real, reserved);
}

// Turns gathering on (arg: an int, nonzero) or off for the database and its log; off flushes.
int set_gathering(GatherFile* file, bool on) {
    Gathered* g = file->gathered;
    if (!g || g->database) return SQLITE_NOTFOUND;
    int status = on ? SQLITE_OK : flush_with_log(file);
    g->on = on;
    if (g->log) g->log->gathered->on = on;
    return status;
}

int gather_file_control(sqlite3_file* f, int op, void* arg) {
    GatherFile* file = outer(f);
    if (op == kGatherWritesControl) return set_gathering(file, *static_cast<int*>(arg) != 0);
    if (op == kScrubLogControl) {
        if (!file->gathered || file->gathered->database) return SQLITE_NOTFOUND;
        file->gathered->scrub_log = *static_cast<int*>(arg) != 0;
        return SQLITE_OK;
    }
    if (int status = flush_with_log(file); status != SQLITE_OK) return status;
    return real_methods(file)->xFileControl(file->real, op, arg);
}

int gather_sector_size(sqlite3_file* f) {
    GatherFile* file = outer(f);
    return real_methods(file)->xSectorSize(file->real);
}

int gather_device_characteristics(sqlite3_file* f) {
    GatherFile* file = outer(f);
    return real_methods(file)->xDeviceCharacteristics(file->real);
}

int gather_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** memory) {
    GatherFile* file = outer(f);
    if (real_methods(file)->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    if (int status = flush_with_log(file); status != SQLITE_OK) return status;
    return real_methods(file)->xShmMap(file->real, region, size, extend, memory);
}

int gather_shm_lock(sqlite3_file* f, int offset, int count, int flags) {
    GatherFile* file = outer(f);
    if (real_methods(file)->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    if (int status = flush_with_log(file); status != SQLITE_OK) return status;
    return real_methods(file)->xShmLock(file->real, offset, count, flags);
}

// It returns nothing: a failed flush here is met again, and reported, by the next call that
// flushes (with FULL sync a commit's xSync has flushed before its frames are published).
void gather_shm_barrier(sqlite3_file* f) {
    GatherFile* file = outer(f);
    if (real_methods(file)->iVersion < 2) return;
    flush_with_log(file);
    real_methods(file)->xShmBarrier(file->real);
}

int gather_shm_unmap(sqlite3_file* f, int remove) {
    GatherFile* file = outer(f);
    if (real_methods(file)->iVersion < 2) return SQLITE_OK;
    return real_methods(file)->xShmUnmap(file->real, remove);
}

int gather_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** pointer) {
    GatherFile* file = outer(f);
    *pointer = nullptr;
    if (real_methods(file)->iVersion < 3) return SQLITE_OK;
    if (int status = flush(file); status != SQLITE_OK) return status;
    return real_methods(file)->xFetch(file->real, offset, amount, pointer);
}

int gather_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* pointer) {
    GatherFile* file = outer(f);
    if (real_methods(file)->iVersion < 3) return SQLITE_OK;
    return real_methods(file)->xUnfetch(file->real, offset, pointer);
}

const sqlite3_io_methods kGatherMethods = {
    3,
    gather_close,
    gather_read,
    gather_write,
    gather_truncate,
    gather_sync,
    gather_file_size,
    gather_lock,
    gather_unlock,
    gather_check_reserved,
    gather_file_control,
    gather_sector_size,
    gather_device_characteristics,
    gather_shm_map,
    gather_shm_lock,
    gather_shm_barrier,
    gather_shm_unmap,
    gather_fetch,
    gather_unfetch,
};

constexpr int kRealOffset = static_cast<int>((sizeof(GatherFile) + 15) & ~size_t{15});

int gather_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    GatherFile* file = outer(f);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
    file->gathered = nullptr;
    int status = system_vfs->xOpen(system_vfs, name, file->real, flags, out_flags);
    if (status != SQLITE_OK) {
        if (file->real->pMethods) file->real->pMethods->xClose(file->real);
        return status;
    }
    if (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) file->gathered = new (std::nothrow) Gathered();
    if (file->gathered && (flags & SQLITE_OPEN_WAL) && name) {
        // The log's name is one SQLite made from its database's, which leads back to that file.
        sqlite3_file* database = sqlite3_database_file_object(name);
        if (database && database->pMethods == &kGatherMethods && outer(database)->gathered) {
            GatherFile* owner = outer(database);
            owner->gathered->log = file;
            file->gathered->database = owner;
            file->gathered->on = owner->gathered->on;
        }
    }
    file->base.pMethods = &kGatherMethods;
    return SQLITE_OK;
}

int gather_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return system_vfs->xDelete(system_vfs, name, sync_dir);
}
int gather_access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return system_vfs->xAccess(system_vfs, name, flags, result);
}
int gather_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return system_vfs->xFullPathname(system_vfs, name, size, out);
}
void* gather_dl_open(sqlite3_vfs*, const char* name) { return system_vfs->xDlOpen(system_vfs, name); }
void gather_dl_error(sqlite3_vfs*, int size, char* out) { system_vfs->xDlError(system_vfs, size, out); }
void (*gather_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return system_vfs->xDlSym(system_vfs, handle, symbol);
}
void gather_dl_close(sqlite3_vfs*, void* handle) { system_vfs->xDlClose(system_vfs, handle); }
int gather_randomness(sqlite3_vfs*, int size, char* out) { return system_vfs->xRandomness(system_vfs, size, out); }
int gather_sleep(sqlite3_vfs*, int microseconds) { return system_vfs->xSleep(system_vfs, microseconds); }
int gather_current_time(sqlite3_vfs*, double* now) { return system_vfs->xCurrentTime(system_vfs, now); }
int gather_last_error(sqlite3_vfs*, int size, char* out) {
    return system_vfs->xGetLastError ? system_vfs->xGetLastError(system_vfs, size, out) : 0;
}
int gather_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
    return system_vfs->xCurrentTimeInt64(system_vfs, now);
}

const char* registered() {
    static sqlite3_vfs vfs;
    system_vfs = sqlite3_vfs_find(nullptr);
    if (!system_vfs || system_vfs->iVersion < 2) return nullptr;
    vfs = sqlite3_vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = kRealOffset + system_vfs->szOsFile;
    vfs.mxPathname = system_vfs->mxPathname;
    vfs.zName = "tarvik-gather";
    vfs.xOpen = gather_open;
    vfs.xDelete = gather_delete;
    vfs.xAccess = gather_access;
    vfs.xFullPathname = gather_full_pathname;
    vfs.xDlOpen = gather_dl_open;
    vfs.xDlError = gather_dl_error;
    vfs.xDlSym = gather_dl_sym;
    vfs.xDlClose = gather_dl_close;
    vfs.xRandomness = gather_randomness;
    vfs.xSleep = gather_sleep;
    vfs.xCurrentTime = gather_current_time;
    vfs.xGetLastError = gather_last_error;
    vfs.xCurrentTimeInt64 = gather_current_time_int64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
}

}  // namespace

const char* gather_vfs_name() {
    static const char* name = registered();
    return name;
}

int gather_writes(sqlite3* db, bool on) {
    if (on) {
        sqlite3_stmt* statement = nullptr;
        int synchronous = 0;
        if (sqlite3_prepare_v2(db, "PRAGMA synchronous;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            synchronous = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
        if (synchronous < 2) return SQLITE_MISUSE;
    }
    int asked = on ? 1 : 0;
    return sqlite3_file_control(db, "main", kGatherWritesControl, &asked);
}

int scrub_log_on_truncate(sqlite3* db, bool on) {
    int asked = on ? 1 : 0;
    return sqlite3_file_control(db, "main", kScrubLogControl, &asked);
}
