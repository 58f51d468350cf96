// All entries of one history file go into one transaction, and the count a reader returns
// is of the rows that stayed stored: when a refused row makes the engine roll the
// transaction back, the rows before it are gone too, and a new transaction takes the rest
// of the file. A line's text ends at its first zero byte, as a C string would. A stream
// whose reading stops short (a line longer than kImportLineLimit, a failed read) leaves
// none of its rows stored.
#include "import.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "utils.h"

namespace {

// Lines between two progress reports: often enough for a line redrawn every quarter of a
// second, rare enough that the caller's clock is read seldom.
constexpr int64_t kProgressLines = 4096;
constexpr unsigned char kZshMeta = 0x83;

std::string current_user_name() {
    struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_name ? entry->pw_name : "unknown";
}

// The fields every imported row shares; the readers fill in the rest. A history file
// holds seconds at most, never an end time: an imported row's order key is its seconds,
// and within them its id, given in the order of the file, keeps the file's order.
Entry imported_entry(const char* shell) {
    Entry entry;
    entry.cwd = "unknown";
    entry.hostname = "localhost";
    entry.username = current_user_name();
    entry.shell = shell;
    entry.session = "import";
    return entry;
}

// Lines up to kImportLineLimit bytes, without their line feed, cut at their first zero
// byte. A longer line or a failed read stops the reader, which then says why. The bytes
// of a line past its first zero are counted, never kept, so a run of zeros costs nothing.
class LineReader {
public:
    LineReader(FILE* file, const Progress& progress) : file_(file), progress_(progress), chunk_(kChunkBytes) {}

    // False at the end of the stream, or where the reader stopped (error() then says why).
    bool next(std::string& line) {
        if (!error_.empty()) return false;
        line.clear();
        size_t length = 0;
        bool cut = false;
        bool any = false;
        for (;;) {
            if (begin_ == end_ && !fill()) {
                if (!error_.empty() || !any) return false;
                break;  // a last line without its line feed
            }
            any = true;
            const char* start = chunk_.data() + begin_;
            size_t available = end_ - begin_;
            const char* feed = static_cast<const char*>(memchr(start, '\n', available));
            size_t taken = feed ? static_cast<size_t>(feed - start) : available;
            length += taken;
            if (length > kImportLineLimit) {
                error_ = "line " + std::to_string(lines_ + 1) + " is longer than 1 MiB";
                return false;
            }
            if (!cut) {
                const char* zero = static_cast<const char*>(memchr(start, '\0', taken));
                line.append(start, zero ? static_cast<size_t>(zero - start) : taken);
                cut = zero != nullptr;
            }
            begin_ += taken;
            if (feed) {
                begin_++;
                break;
            }
        }
        if (++lines_ % kProgressLines == 0 && progress_) progress_(lines_, 0);
        return true;
    }

    const std::string& error() const { return error_; }

private:
    static constexpr size_t kChunkBytes = 64 * 1024;

    // False at the end of the stream or after a failed read.
    bool fill() {
        begin_ = 0;
        end_ = fread(chunk_.data(), 1, chunk_.size(), file_);
        if (end_ > 0) return true;
        if (ferror(file_)) error_ = "reading line " + std::to_string(lines_ + 1) + " failed: " + strerror(errno);
        return false;
    }

    FILE* file_;
    const Progress& progress_;
    std::vector<char> chunk_;
    size_t begin_ = 0;
    size_t end_ = 0;
    int64_t lines_ = 0;
    std::string error_;
};

// The one transaction of a file, started again after the engine rolled it back. Rows go in
// in groups, which shortens the time a large import holds the write lock (that recording
// shells wait out) by a fifth; a group the store refuses goes in again one row at a time,
// so that each refused row is reported and the others count as they would on their own.
class FileTransaction {
public:
    FileTransaction(Store& store, const ImportEvents& events)
        : store_(store), events_(events), group_rows_(store.rows_per_insert()) {
        std::string err;
        begin(&err);
        // A file of a newer schema refuses every row alike: say so once, read nothing.
        if (!store_.writable()) {
            report(err);
            refused_ = true;
        }
    }
    ~FileTransaction() {
        if (open_ && store_.in_transaction()) store_.rollback();
    }
    FileTransaction(const FileTransaction&) = delete;
    FileTransaction& operator=(const FileTransaction&) = delete;

    // False when the store takes no rows at all.
    bool usable() const { return !refused_; }

    void add(const Entry& entry) {
        if (events_.keep_out && events_.keep_out(entry.command)) return;
        group_.push_back(entry);
        if (group_.size() == group_rows_) store_group();
    }

    // Commits the open transaction and returns the rows stored from the file.
    int32_t commit() {
        store_group();
        std::string err;
        if (open_ && store_.commit(&err)) {
            kept_ += pending_;
        } else if (open_) {
            report(err);
            store_.rollback();
        }
        open_ = false;
        pending_ = 0;
        return kept_;
    }

    // Rolls back the open transaction and returns the rows that stay stored: only those
    // that were committed on their own, where no transaction could be had.
    int32_t abandon() {
        group_.clear();
        if (open_ && store_.in_transaction()) store_.rollback();
        open_ = false;
        pending_ = 0;
        return kept_;
    }

private:
    void store_group() {
        if (group_.empty()) return;
        std::string err;
        if (store_.add_all(group_, &err)) {
            counted(static_cast<int32_t>(group_.size()));
        } else {
            // The engine may have rolled the transaction back with the group.
            after_refusal();
            for (const Entry& entry : group_) store_one(entry);
        }
        group_.clear();
    }

    void store_one(const Entry& entry) {
        std::string err;
        if (store_.add(entry, &err)) {
            counted(1);
            return;
        }
        report(err);
        after_refusal();
    }

    // Without a transaction every row is committed on its own.
    void counted(int32_t rows) { (open_ ? pending_ : kept_) += rows; }

    // A refusal that made the engine roll the transaction back took the rows before it along.
    void after_refusal() {
        if (open_ && !store_.in_transaction()) {
            pending_ = 0;
            std::string ignored;
            begin(&ignored);
        }
    }

    // Where no transaction can be had (one is open already), rows are stored one by one.
    void begin(std::string* err) { open_ = store_.begin(err); }
    void report(const std::string& message) {
        if (events_.error) events_.error(message);
    }

    Store& store_;
    const ImportEvents& events_;
    bool open_ = false;
    bool refused_ = false;
    int32_t kept_ = 0;     // rows already committed
    int32_t pending_ = 0;  // rows inside the open transaction
    size_t group_rows_;
    std::vector<Entry> group_;
};

// "#" followed only by digits: the time of the next command, saturating at INT64_MAX.
bool parse_bash_timestamp(const std::string& line, int64_t& value) {
    if (line.size() < 2 || line[0] != '#') return false;
    int64_t result = 0;
    for (size_t i = 1; i < line.size(); i++) {
        if (line[i] < '0' || line[i] > '9') return false;
        int digit = line[i] - '0';
        result = result > (INT64_MAX - digit) / 10 ? INT64_MAX : result * 10 + digit;
    }
    value = result;
    return true;
}

// ": " then digits and ":" opens an extended entry.
bool starts_extended_entry(const std::string& line) {
    if (line.size() < 3 || line[0] != ':' || line[1] != ' ') return false;
    size_t i = 2;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
    return i > 2 && i < line.size() && line[i] == ':';
}

// zsh writes some bytes as the marker 0x83 followed by the byte XOR 0x20.
std::string zsh_unmetafy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t in = 0; in < text.size(); in++) {
        unsigned char byte = static_cast<unsigned char>(text[in]);
        if (byte == kZshMeta && in + 1 < text.size()) byte = static_cast<unsigned char>(text[++in]) ^ 0x20;
        out.push_back(static_cast<char>(byte));
    }
    return out;
}

// The text zsh meant. Its encoder writes the byte 0x83 itself as a pair, so in text it
// wrote, no 0x83 stands for itself; but a file also holds lines zsh did not encode, where
// 0x83 is part of a UTF-8 character (Cyrillic "у" is d1 83). Decoding is taken only where
// it does not turn valid UTF-8 into invalid text.
void zsh_decode(std::string& text) {
    if (text.find(static_cast<char>(kZshMeta)) == std::string::npos) return;
    std::string decoded = zsh_unmetafy(text);
    if (utf8_valid(text) && !utf8_valid(decoded)) return;
    text = std::move(decoded);
}

bool is_blank_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits ": start:elapsed;command" into its parts; other lines stay whole with zero times.
void parse_zsh_line(const std::string& line, Entry& entry) {
    entry.timestamp = 0;
    entry.duration = 0;
    size_t start = 1;
    size_t second_colon = std::string::npos;
    size_t semicolon = std::string::npos;
    if (!line.empty() && line[0] == ':') {
        while (start < line.size() && is_blank_byte(line[start])) start++;
        second_colon = line.find(':', start);
        if (second_colon != std::string::npos) semicolon = line.find(';', second_colon + 1);
    }
    if (semicolon == std::string::npos) {
        entry.command = line;
        return;
    }
    entry.timestamp = static_cast<int64_t>(strtoll(line.c_str() + start, nullptr, 10));
    long elapsed = strtol(line.c_str() + second_colon + 1, nullptr, 10);
    // Seconds to milliseconds in 32 bits, wrapping as the column always has.
    entry.duration = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(elapsed) * 1000u));
    entry.command.assign(line, semicolon + 1);
}

// Commits what was read, unless the reader stopped short: then none of it stays.
int32_t finish(FileTransaction& transaction, const LineReader& reader, std::string* err) {
    if (reader.error().empty()) return transaction.commit();
    *err = reader.error();
    return transaction.abandon();
}

}  // namespace

int32_t import_bash(FILE* file, Store& store, const ImportEvents& events, std::string* err) {
    err->clear();
    Entry entry = imported_entry("bash");
    FileTransaction transaction(store, events);
    if (!transaction.usable()) return 0;
    LineReader reader(file, events.lines_read);
    std::string line;
    int64_t pending_timestamp = 0;
    while (reader.next(line)) {
        if (line.empty()) continue;
        if (parse_bash_timestamp(line, pending_timestamp)) continue;
        entry.command = line;
        entry.timestamp = pending_timestamp;
        pending_timestamp = 0;
        transaction.add(entry);
    }
    return finish(transaction, reader, err);
}

int32_t import_zsh(FILE* file, Store& store, const ImportEvents& events, std::string* err) {
    err->clear();
    Entry entry = imported_entry("zsh");
    FileTransaction transaction(store, events);
    if (!transaction.usable()) return 0;
    LineReader reader(file, events.lines_read);
    std::string line;
    std::string next;
    bool have_next = reader.next(next);
    while (have_next) {
        line.swap(next);
        have_next = reader.next(next);
        // A newline inside a command is written as a backslash ending the line.
        while (!line.empty() && line.back() == '\\' && have_next && !starts_extended_entry(next)) {
            line.back() = '\n';
            line += next;
            have_next = reader.next(next);
        }
        zsh_decode(line);
        // A decoded zero byte ends the text, as it does in a line as read.
        line.resize(strnlen(line.c_str(), line.size()));
        parse_zsh_line(line, entry);
        transaction.add(entry);
    }
    return finish(transaction, reader, err);
}
