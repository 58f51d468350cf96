// A record's row is in the spool exactly when a file named "<end time>-<seq>-<pid>-<random>.row"
// holds it. Such a file is written whole under a temporary name (".tmp-..."), synced, and only then
// linked under its final name, which never replaces another file; so a crash leaves either
// no row or a whole one, and what spool_add reported kept is on disk. Readers list ".row"
// and ".fish" names only, and a file whose content is not one whole row as written below is
// never read as a row.
//
// Moving rows in: one transaction inserts every spooled row that the history does not hold
// yet and commits, and only then are the files removed. A row is "held" when a row equal in
// every stored field is there (command, directory, status, duration, host, user, shell,
// session, seconds and place within them). A record stores the end time to the microsecond
// and the session's sequence, which never repeat for two commands of one session, so a row
// equal in all of them is this one: a move that was stopped between its commit and the
// removals finds its rows stored and only removes their files. No row is doubled, none lost.
//
// A file, in bytes:
//   "tarvik spool 1\n"
//   "<exit_code> <duration> <timestamp> <ended_us> <seq> <absent>\n"     decimal
//   for command, cwd, hostname, username, shell, session: "<length>\n<bytes>\n"
//   "end\n"
//
// The fish hook writes its rows here too, with its builtins alone: one printf redirected
// into "<session>-<seq>.fish", a name no other command of any session has. The kernel
// creates that file under the umask, so only this directory's mode (0700) keeps it private.
// fish writes it in place, so a reader meets it half written; its fields are ended by NUL
// bytes, which no field of fish can hold, and a whole file has exactly nine:
//   "tarvik fish 1\0<exit status>\0<duration ms>\0<seq>\0<session>\0<host>\0<directory>\0<command>\0end\0"
// A prefix of that with nine NULs is the whole of it, so a file is a row only once fish has
// written every byte, and a half-written one is left as it is (one whose writer died is
// removed once it is as old as a stale temporary). Its modification time, which the kernel
// takes as fish writes it, is the command's end time, and stays the same for every reader:
// a row read twice is the same row, and a second move finds it stored.
#include "shell/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <utility>

#include "store/failure_log.h"
#include "utils.h"

namespace {

constexpr mode_t kFileMode = 0600;
constexpr const char* kHeader = "tarvik spool 1\n";
constexpr const char* kTrailer = "end\n";
constexpr const char* kRowSuffix = ".row";
constexpr const char* kPromptSuffix = kSpoolPromptSuffix;
constexpr const char* kPromptHeader = "tarvik fish 1";
constexpr const char* kPromptTrailer = "end";
// The header, the seven fields and the trailer, each ended by a NUL.
constexpr size_t kPromptParts = 9;
// While a mover waits for the write lock, it looks again after this pause, which doubles
// up to the longest one: a lock held for minutes costs a few looks a second.
constexpr int64_t kLockLookMs = 10;
constexpr int64_t kLongestLockLookMs = 250;
constexpr const char* kTempPrefix = ".tmp-";
// A row's file larger than this is no row tarvik wrote (a command of many megabytes is
// still far below it).
constexpr off_t kMostRowBytes = 256 << 20;
// A temporary file this old belongs to a writer that died: no writer takes this long.
constexpr int64_t kStaleTempSeconds = 600;

std::string system_error(const std::string& what, const std::string& path) {
    return what + path + ": " + strerror(errno);
}

std::string current_user_name() {
    struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_name ? entry->pw_name : "unknown";
}

bool ends_with(const std::string& text, const char* suffix) {
    size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Makes `path` a directory of ours, mode 0700 (ensure_directory_exists), when it is missing;
// an existing one must be a directory (not a link) of this user.
bool private_directory(const std::string& path, std::string* err) {
    if (!ensure_directory_exists(path)) {
        *err = system_error("Failed to create the spool directory: ", path);
        return false;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        *err = "The spool directory is not a directory of this user: " + path;
        return false;
    }
    return true;
}

// An open directory that closes itself.
class DirectoryHandle {
public:
    explicit DirectoryHandle(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~DirectoryHandle() {
        if (fd_ >= 0) close(fd_);
    }
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void put_text(std::string* out, const std::string& text) {
    *out += std::to_string(text.size());
    *out += '\n';
    *out += text;
    *out += '\n';
}

std::string encode(const Entry& entry) {
    std::string out = kHeader;
    char numbers[160];
    snprintf(numbers, sizeof numbers, "%" PRId32 " %" PRId32 " %" PRId64 " %" PRId64 " %" PRId64 " %u\n",
             entry.exit_code, entry.duration, entry.timestamp, entry.ended_us, entry.seq, entry.absent);
    out += numbers;
    for (const std::string* text :
         {&entry.command, &entry.cwd, &entry.hostname, &entry.username, &entry.shell, &entry.session}) {
        put_text(&out, *text);
    }
    return out + kTrailer;
}

// Reads what encode() wrote, and nothing else: every part in its place, to the last byte.
class Decoder {
public:
    explicit Decoder(const std::string& data) : data_(data) {}

    bool literal(const char* text) {
        size_t length = strlen(text);
        if (data_.compare(at_, length, text) != 0) return false;
        at_ += length;
        return true;
    }

    // A decimal number (a minus sign first when `sign`) ended by `end`.
    bool number(int64_t* value, char end, bool sign = true) {
        bool negative = sign && at_ < data_.size() && data_[at_] == '-';
        if (negative) at_++;
        size_t start = at_;
        uint64_t magnitude = 0;
        while (at_ < data_.size() && data_[at_] >= '0' && data_[at_] <= '9') {
            if (magnitude > (UINT64_MAX - 9) / 10) return false;
            magnitude = magnitude * 10 + static_cast<uint64_t>(data_[at_++] - '0');
        }
        if (at_ == start || at_ - start > 19 || at_ >= data_.size() || data_[at_] != end) return false;
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
        at_++;
        *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

    bool int32(int32_t* value, char end) {
        int64_t wide = 0;
        if (!number(&wide, end) || wide < INT32_MIN || wide > INT32_MAX) return false;
        *value = static_cast<int32_t>(wide);
        return true;
    }

    bool text(std::string* value) {
        int64_t length = 0;
        if (!number(&length, '\n', false)) return false;
        if (static_cast<uint64_t>(length) + 1 > data_.size() - at_) return false;
        size_t size = static_cast<size_t>(length);
        if (data_[at_ + size] != '\n') return false;
        value->assign(data_, at_, size);
        at_ += size + 1;
        return true;
    }

    bool at_end() const { return at_ == data_.size(); }

private:
    const std::string& data_;
    size_t at_ = 0;
};

bool decode(const std::string& data, Entry* entry) {
    Decoder in(data);
    int64_t absent = 0;
    bool whole = in.literal(kHeader) && in.int32(&entry->exit_code, ' ') && in.int32(&entry->duration, ' ') &&
                 in.number(&entry->timestamp, ' ') && in.number(&entry->ended_us, ' ') &&
                 in.number(&entry->seq, ' ') && in.number(&absent, '\n', false);
    for (std::string* text :
         {&entry->command, &entry->cwd, &entry->hostname, &entry->username, &entry->shell, &entry->session}) {
        whole = whole && in.text(text);
    }
    whole = whole && in.literal(kTrailer) && in.at_end() && absent <= 0xff;
    entry->absent = static_cast<unsigned>(absent);
    return whole;
}

// What reading a file in the spool found.
enum class FileRead {
    kRead,     // its bytes, whole
    kNone,     // gone meanwhile, or no plain file of ours: nothing to judge
    kTooLarge  // a plain file larger than any row
};

// The whole file `name` in the directory, and when it was last written (microseconds since
// the epoch).
FileRead read_file(int directory_fd, const std::string& name, std::string* out, int64_t* modified_us) {
    // Not blocking: a FIFO under a row's name must not hold the mover.
    int fd = openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FileRead::kNone;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return FileRead::kNone;
    }
    if (info.st_size > kMostRowBytes) {
        close(fd);
        return FileRead::kTooLarge;
    }
    bool fine = true;
    out->reserve(static_cast<size_t>(info.st_size));
    *modified_us = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000;
    char buffer[65536];
    while (fine) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            fine = got == 0;
            break;
        }
        out->append(buffer, static_cast<size_t>(got));
        if (out->size() > static_cast<size_t>(kMostRowBytes)) {
            close(fd);
            return FileRead::kTooLarge;
        }
    }
    close(fd);
    return fine ? FileRead::kRead : FileRead::kNone;
}

// True while `data` can still become a whole fish file: it is the start of one, as fish
// leaves it while it writes (fewer than nine NULs, the header and the trailer as far as
// they go). A file that is not is damaged, however young.
bool prompt_in_progress(const std::string& data) {
    size_t nuls = static_cast<size_t>(std::count(data.begin(), data.end(), '\0'));
    if (nuls >= kPromptParts) return false;
    std::string header = std::string(kPromptHeader) + '\0';
    size_t head = std::min(data.size(), header.size());
    if (data.compare(0, head, header, 0, head) != 0) return false;
    if (nuls == kPromptParts - 1) {
        std::string tail = data.substr(data.rfind('\0') + 1);
        if (std::string(kPromptTrailer).compare(0, tail.size(), tail) != 0) return false;
    }
    return true;
}

// Reads what the fish hook wrote, and nothing else: false for a file that is not whole.
// The numbers are read as a record reads its options (leniently).
bool decode_prompt(const std::string& data, int64_t modified_us, SpooledRow* row) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; parts.size() < kPromptParts && (end = data.find('\0', start)) != std::string::npos;
         start = end + 1) {
        parts.push_back(data.substr(start, end - start));
    }
    if (parts.size() != kPromptParts || start != data.size() || parts[0] != kPromptHeader ||
        parts[kPromptParts - 1] != kPromptTrailer) {
        return false;
    }
    Entry& entry = row->entry;
    entry.exit_code = parse_int32_lenient(parts[1].c_str());
    entry.duration = parse_int32_lenient(parts[2].c_str());
    long long seq = strtoll(parts[3].c_str(), nullptr, 10);
    entry.seq = seq > 0 ? seq : 0;
    entry.session = parts[4];
    entry.hostname = parts[5];
    entry.cwd = parts[6];
    entry.command = parts[7];
    entry.shell = "fish";
    entry.username = current_user_name();
    entry.ended_us = modified_us;
    entry.timestamp = modified_us >= 0 ? modified_us / 1000000 : (modified_us + 1) / 1000000 - 1;
    return true;
}

uint64_t random_word() {
    uint64_t word = 0;
    if (getrandom(&word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) {
        word = static_cast<uint64_t>(wall_clock_us()) ^ (static_cast<uint64_t>(getpid()) << 32);
    }
    return word;
}

// A name that sorts by end time (the order the rows are moved in), then sequence.
std::string row_name(const Entry& entry) {
    char name[128];
    snprintf(name, sizeof name, "%020" PRId64 "-%012" PRId64 "-%d-%016" PRIx64 "%s",
             std::max<int64_t>(entry.ended_us, 0), std::max<int64_t>(entry.seq, 0), static_cast<int>(getpid()),
             random_word(), kRowSuffix);
    return name;
}

// Temporary files left by writers that died: they hold no row anyone was told was kept.
void remove_stale_temporaries(int directory_fd, const std::vector<std::string>& names) {
    int64_t now = wall_clock_sec();
    for (const std::string& name : names) {
        struct stat info {};
        if (fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (now - static_cast<int64_t>(info.st_mtime) > kStaleTempSeconds) unlinkat(directory_fd, name.c_str(), 0);
    }
}

std::string spool_path(const std::string& state_directory) { return join_path(state_directory, kSpoolName); }

// Removes the file `name` after overwriting its bytes with zeros on the disk: it held a text
// that must leave no copy, and a file only unlinked leaves its blocks as they were. The name
// goes first and the blocks are zeroed through the open file: a mover that reads it meanwhile
// finds no name to move aside, so it never takes half-zeroed bytes for a damaged file. False
// when the name could not be removed (gone already counts as removed).
bool wipe_file(int directory_fd, const std::string& name) {
    int fd = openat(directory_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool removed = unlinkat(directory_fd, name.c_str(), 0) == 0 || errno == ENOENT;
    int why = errno;
    if (fd >= 0) {
        overwrite_with_zeros(fd);
        close(fd);
    }
    errno = why;
    return removed;
}

}  // namespace

std::optional<std::string> spool_prepare(const std::string& state_directory, std::string* err) {
    size_t slash = state_directory.rfind('/');
    if (slash != std::string::npos && slash > 0 && !ensure_directory_exists(state_directory.substr(0, slash))) {
        *err = system_error("Failed to create the state directory: ", state_directory);
        return std::nullopt;
    }
    std::string path = spool_path(state_directory);
    if (!private_directory(state_directory, err) || !private_directory(path, err)) return std::nullopt;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)) {
        *err = system_error("Failed to make the spool private: ", path);
        return std::nullopt;
    }
    return path;
}

bool spool_add(const std::string& state_directory, const Entry& entry, std::string* err) {
    std::optional<std::string> prepared = spool_prepare(state_directory, err);
    if (!prepared) return false;
    const std::string& path = *prepared;
    DirectoryHandle directory(path);
    if (directory.fd() < 0) {
        *err = system_error("Failed to open the spool: ", path);
        return false;
    }
    std::string name = row_name(entry);
    std::string temporary = kTempPrefix + name;
    int fd = openat(directory.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kFileMode);
    if (fd < 0) {
        *err = system_error("Failed to write the spool: ", path);
        return false;
    }
    bool written = fchmod(fd, kFileMode) == 0 && write_all(fd, encode(entry)) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    // link() never replaces a file: a row already under that name stays as it is.
    written = written && linkat(directory.fd(), temporary.c_str(), directory.fd(), name.c_str(), 0) == 0;
    if (!written) *err = system_error("Failed to write the spool: ", path);
    unlinkat(directory.fd(), temporary.c_str(), 0);
    // The new name must reach the disk before the row counts as kept.
    if (written && fsync(directory.fd()) != 0) {
        *err = system_error("Failed to write the spool: ", path);
        unlinkat(directory.fd(), name.c_str(), 0);
        written = false;
    }
    return written;
}

namespace {

// The names in the spool: rows (the records' and the fish hook's), and temporary files.
bool list_names(int directory_fd, std::vector<std::string>* rows, std::vector<std::string>* temporaries) {
    int fd = dup(directory_fd);
    if (fd < 0) return false;
    DIR* listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return false;
    }
    while (struct dirent* item = readdir(listing)) {
        std::string name = item->d_name;
        if (name.rfind(kTempPrefix, 0) == 0) {
            temporaries->push_back(name);
        } else if (name[0] != '.' && (ends_with(name, kRowSuffix) || ends_with(name, kPromptSuffix))) {
            rows->push_back(name);
        }
    }
    closedir(listing);
    return true;
}

// The whole rows in the spool, oldest end time first; the fish hook's files that are not
// whole yet go to `unfinished`, with their modification times in seconds, and the files that
// can never be read as a row to `damaged`.
bool read_rows(int directory_fd, const std::string& path, std::vector<SpooledRow>* rows,
               std::vector<std::string>* temporaries, std::string* err,
               std::vector<std::pair<std::string, int64_t>>* unfinished = nullptr,
               std::vector<std::string>* damaged = nullptr) {
    std::vector<std::string> names;
    if (!list_names(directory_fd, &names, temporaries)) {
        *err = system_error("Failed to read the spool: ", path);
        return false;
    }
    for (const std::string& name : names) {
        std::string data;
        SpooledRow row;
        int64_t modified_us = 0;
        FileRead read = read_file(directory_fd, name, &data, &modified_us);
        // Gone meanwhile (another command moved it in) or not one of ours: not a row.
        if (read == FileRead::kNone) continue;
        bool prompt = ends_with(name, kPromptSuffix);
        if (read == FileRead::kTooLarge) {
            if (damaged) damaged->push_back(name);
            continue;
        }
        // A record's file is linked under its name only once it is whole, so one that does
        // not read is damaged; a fish file is written in place and may be on its way.
        if (prompt ? !decode_prompt(data, modified_us, &row) : !decode(data, &row.entry)) {
            if (prompt && prompt_in_progress(data)) {
                if (unfinished) unfinished->emplace_back(name, modified_us / 1000000);
            } else if (damaged) {
                damaged->push_back(name);
            }
            continue;
        }
        row.name = name;
        rows->push_back(std::move(row));
    }
    // A record's name starts with its end time and sequence; the fish hook's rows have them
    // in their files.
    std::stable_sort(rows->begin(), rows->end(), [](const SpooledRow& a, const SpooledRow& b) {
        return std::pair(a.entry.ended_us, a.entry.seq) < std::pair(b.entry.ended_us, b.entry.seq) ||
               (std::pair(a.entry.ended_us, a.entry.seq) == std::pair(b.entry.ended_us, b.entry.seq) &&
                a.name < b.name);
    });
    return true;
}

std::string quarantine_path(const std::string& state_directory) {
    return join_path(state_directory, kQuarantineName);
}

// Moves the files `names` out of the spool into the quarantine (made 0700, each file 0600:
// they may hold any text), under their own names or, where one is taken, with a random
// suffix; a link never replaces a file, so nothing there is lost. Returns the names they
// have there; a file gone meanwhile is not among them.
std::vector<std::string> quarantine(int spool_fd, const std::string& state_directory,
                                    const std::vector<std::string>& names, std::string* err) {
    std::vector<std::string> moved;
    std::string path = quarantine_path(state_directory);
    if (!private_directory(path, err)) {
        *err = "Damaged spool files cannot be moved aside: " + *err;
        return moved;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)) {
        *err = system_error("Failed to make the quarantine private: ", path);
        return moved;
    }
    DirectoryHandle directory(path);
    if (directory.fd() < 0) {
        *err = system_error("Failed to open the quarantine: ", path);
        return moved;
    }
    for (const std::string& name : names) {
        std::string target = name;
        int linked = -1;
        for (int attempt = 0; attempt < 8; attempt++) {
            linked = linkat(spool_fd, name.c_str(), directory.fd(), target.c_str(), 0);
            if (linked == 0 || errno != EEXIST) break;
            char suffix[32];
            snprintf(suffix, sizeof suffix, ".%016" PRIx64, random_word());
            target = name + suffix;
        }
        if (linked != 0) continue;
        fchmodat(directory.fd(), target.c_str(), kFileMode, 0);
        unlinkat(spool_fd, name.c_str(), 0);
        moved.push_back(target);
    }
    if (!moved.empty()) {
        fsync(directory.fd());
        fsync(spool_fd);
    }
    return moved;
}

}  // namespace

bool spool_read(const std::string& state_directory, std::vector<SpooledRow>* rows, std::string* err) {
    rows->clear();
    std::string path = spool_path(state_directory);
    DirectoryHandle directory(path);
    if (directory.fd() < 0) {
        if (errno == ENOENT) return true;
        *err = system_error("Failed to read the spool: ", path);
        return false;
    }
    std::vector<std::string> temporaries;
    return read_rows(directory.fd(), path, rows, &temporaries, err);
}

int spool_move_in(const std::string& state_directory, Store& store, Admission& admission, std::string* err,
                  int wait_ms) {
    if (!store.writable()) return 0;
    std::string path = spool_path(state_directory);
    DirectoryHandle directory(path);
    // The usual case, and the cheap one: no spool, or nothing in it.
    if (directory.fd() < 0) return 0;
    std::vector<SpooledRow> rows;
    std::vector<std::string> temporaries;
    std::vector<std::pair<std::string, int64_t>> unfinished;
    std::vector<std::string> damaged;
    if (!read_rows(directory.fd(), path, &rows, &temporaries, err, &unfinished, &damaged)) return -1;
    remove_stale_temporaries(directory.fd(), temporaries);
    // A file the fish hook never finished: its shell died while writing it, or the file was
    // cut. It can no longer become a row.
    int64_t now = wall_clock_sec();
    for (const auto& [name, modified] : unfinished) {
        if (now - modified > kStaleTempSeconds) damaged.push_back(name);
    }
    // Left where they are, such files would be passed over by every mover and never
    // mentioned; moved aside and named once, they are the user's to look at.
    if (!damaged.empty()) {
        std::string why;
        std::vector<std::string> moved = quarantine(directory.fd(), state_directory, damaged, &why);
        if (!moved.empty()) {
            why = std::to_string(moved.size()) + (moved.size() == 1 ? " file" : " files") +
                  " in the spool could not be read as a row and moved aside into " +
                  quarantine_path(state_directory) + ":";
            for (const std::string& name : moved) why += " " + name;
        }
        // A quarantine that cannot be made is met by every mover: said once, not by each.
        std::string unlogged;
        if (!moved.empty()) failure_log_add(state_directory, why, now, &unlogged);
        else if (!why.empty()) failure_log_add_once(state_directory, why, now, &unlogged);
    }
    // A row kept out needs no lock to go, and goes before any wait.
    size_t kept_out = 0;
    std::erase_if(rows, [&](const SpooledRow& row) {
        if (admission.admits(row.entry.command)) return false;
        wipe_file(directory.fd(), row.name);
        kept_out++;
        return true;
    });
    if (kept_out > 0) fsync(directory.fd());
    if (rows.empty()) return 0;
    // Looked for again and again rather than with the engine's busy wait, which would take
    // the lock only for a transaction that reads first and may then fail to write.
    int64_t deadline = monotonic_ms() + std::max(wait_ms, 0);
    std::string reason;
    for (int64_t look = kLockLookMs; !store.begin_at_once(&reason); look = std::min(look * 2, kLongestLockLookMs)) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return 0;
        struct timespec pause {0, static_cast<long>(std::min(look, left) * 1000000)};
        nanosleep(&pause, nullptr);
    }
    for (const SpooledRow& row : rows) {
        if (!store.add_unless_present(row.entry, err)) {
            store.rollback();
            return -1;
        }
    }
    if (!store.commit(err)) return -1;
    // Stored for good: only now may the files go, and their text with them.
    for (const SpooledRow& row : rows) wipe_file(directory.fd(), row.name);
    fsync(directory.fd());
    return static_cast<int>(rows.size());
}

int spool_forget(const std::string& state_directory, const std::vector<std::string>& texts, std::string* err) {
    std::string path = spool_path(state_directory);
    DirectoryHandle directory(path);
    if (directory.fd() < 0) return 0;
    std::vector<SpooledRow> rows;
    std::vector<std::string> temporaries;
    if (!read_rows(directory.fd(), path, &rows, &temporaries, err)) return -1;
    int removed = 0;
    for (const SpooledRow& row : rows) {
        if (std::find(texts.begin(), texts.end(), row.entry.command) == texts.end()) continue;
        if (!wipe_file(directory.fd(), row.name)) {
            *err = system_error("Failed to remove a row from the spool: ", path);
            return -1;
        }
        removed++;
    }
    if (removed > 0) fsync(directory.fd());
    return removed;
}

int spool_quarantined(const std::string& state_directory) {
    DirectoryHandle directory(quarantine_path(state_directory));
    if (directory.fd() < 0) return 0;
    int fd = dup(directory.fd());
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!listing) {
        if (fd >= 0) close(fd);
        return 0;
    }
    int count = 0;
    while (struct dirent* item = readdir(listing)) count += item->d_name[0] != '.';
    closedir(listing);
    return count;
}

namespace {

// True when the file `name` holds one of `texts` anywhere in its bytes: a damaged file has
// no fields to look in, and a text that leaves no copy is better found once too often. Read
// in pieces, each beginning with the end of the one before, so a text across two is found.
bool file_quotes(int directory_fd, const std::string& name, const std::vector<std::string>& texts, bool* quotes) {
    *quotes = false;
    int fd = openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return true;
    }
    size_t longest = 0;
    for (const std::string& text : texts) longest = std::max(longest, text.size());
    std::string window;
    char buffer[65536];
    bool fine = true;
    while (!*quotes) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            fine = got == 0;
            break;
        }
        window.append(buffer, static_cast<size_t>(got));
        *quotes = std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return !text.empty() && window.find(text) != std::string::npos;
        });
        if (longest > 0 && window.size() > longest) window.erase(0, window.size() - (longest - 1));
    }
    close(fd);
    return fine;
}

}  // namespace

int quarantine_forget(const std::string& state_directory, const std::vector<std::string>& texts, std::string* err) {
    std::string path = quarantine_path(state_directory);
    DirectoryHandle directory(path);
    if (directory.fd() < 0) return 0;
    std::vector<std::string> names;
    int fd = dup(directory.fd());
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!listing) {
        if (fd >= 0) close(fd);
        *err = system_error("Failed to read the quarantine: ", path);
        return -1;
    }
    while (struct dirent* item = readdir(listing)) {
        if (item->d_name[0] != '.') names.emplace_back(item->d_name);
    }
    closedir(listing);
    int removed = 0;
    for (const std::string& name : names) {
        bool quotes = false;
        if (!file_quotes(directory.fd(), name, texts, &quotes)) {
            *err = system_error("Failed to read the quarantine: ", join_path(path, name));
            return -1;
        }
        if (!quotes) continue;
        if (!wipe_file(directory.fd(), name)) {
            *err = system_error("Failed to remove a file from the quarantine: ", path);
            return -1;
        }
        removed++;
    }
    if (removed > 0) fsync(directory.fd());
    return removed;
}
