// All entries of one history file go into one transaction, and the count a reader returns
// is of the rows that stayed stored: when a refused row makes the engine roll the
// transaction back, the rows before it are gone too, and a new transaction takes the rest
// of the file. A line's text ends at its first zero byte, as a C string would. A stream
// whose reading stops short (a line longer than kImportLineLimit, a failed read) leaves
// none of its rows stored.
//
// An entry the store holds already is left out without a ledger of imports: the rows
// imported before from the same shell are counted per (time, text) when a file's
// transaction begins, and each entry of the file uses one of those up. So the k-th entry
// of a file with a given time and text is there already exactly when the store holds more
// than k such rows, which makes reading a file again add only what was appended to it.
// Where the command knows how much of the file an earlier import read unchanged, the
// entries that begin there are counted as there, and the rest are matched to the runs the
// hook recorded since: bash writes those to its file when the shell exits.
#include "shell/import.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "utils.h"

namespace {

// Lines between two progress reports: often enough for a line redrawn every quarter of a
// second, rare enough that the caller's clock is read seldom.
constexpr int64_t kProgressLines = 4096;
constexpr unsigned char kZshMeta = 0x83;
// A line of one command that a reader takes is one that admission takes: an import keeps no
// bound of its own.
static_assert(kImportLineLimit == kMostCommandBytes);

std::string current_user_name() {
    struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_name ? entry->pw_name : "unknown";
}

// This machine's name as gethostname gives it (as $HOSTNAME holds it), so that the host
// scope finds imported rows; "localhost" where the system names none.
std::string this_host_name() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    return host;
}

// The fields every imported row shares; the readers fill in the rest. A history file
// holds seconds at most, never an end time: an imported row's order key is its seconds,
// and within them its id, given in the order of the file, keeps the file's order.
Entry imported_entry(const char* shell) {
    Entry entry;
    entry.cwd = "unknown";
    entry.hostname = this_host_name();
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
        line_start_ = offset_;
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
            offset_ += static_cast<int64_t>(taken);
            if (feed) {
                begin_++;
                offset_++;
                break;
            }
        }
        if (cut) cut_lines_++;
        if (++lines_ % kProgressLines == 0 && progress_) progress_(lines_, 0);
        return true;
    }

    const std::string& error() const { return error_; }
    // Lines read so far that held a zero byte, and were cut there.
    int32_t cut_lines() const { return cut_lines_; }
    // Where in the stream the line next() gave last began.
    int64_t line_start() const { return line_start_; }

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
    int32_t cut_lines_ = 0;
    int64_t offset_ = 0;
    int64_t line_start_ = 0;
    std::string error_;
};

// The one transaction of a file, started again after the engine rolled it back. Rows go in
// in groups, which shortens the time a large import holds the write lock (that recording
// shells wait out) by a fifth; a group the store refuses goes in again one row at a time,
// so that each refused row is reported and the others count as they would on their own.
class FileTransaction {
public:
    FileTransaction(Store& store, const ImportEvents& events)
        : store_(store),
          events_(events),
          admission_(events.admission ? *events.admission : builtin_),
          group_rows_(store.rows_per_insert()) {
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
    // Entries admission kept out.
    int32_t kept_out() const { return kept_out_; }

    void add(const Entry& entry) {
        if (!admission_.admits(entry.command)) {
            kept_out_++;
            return;
        }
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
    Admission builtin_;
    Admission& admission_;
    bool open_ = false;
    bool refused_ = false;
    int32_t kept_ = 0;     // rows already committed
    int32_t pending_ = 0;  // rows inside the open transaction
    size_t group_rows_;
    int32_t kept_out_ = 0;
    std::vector<Entry> group_;
};

// A 128-bit digest of a row's time and text. Two different rows share one with a chance
// far below one in 10^20 even among millions of rows, and the digests of a large history
// take a fraction of the memory of its texts.
struct RowKey {
    uint64_t high = 0, low = 0;
    auto operator<=>(const RowKey&) const = default;
};

uint64_t mix64(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

RowKey row_key(int64_t timestamp, std::string_view text) {
    RowKey key{mix64(static_cast<uint64_t>(timestamp) ^ 0x9e3779b97f4a7c15ULL),
               mix64(static_cast<uint64_t>(timestamp) + 0x632be59bd9b4e019ULL)};
    for (size_t at = 0; at < text.size(); at += 8) {
        uint64_t word = 0;
        memcpy(&word, text.data() + at, std::min<size_t>(8, text.size() - at));
        key.high = mix64(key.high ^ word) + 0x165667b19e3779f9ULL;
        key.low = mix64(key.low + word * 0x27d4eb2f165667c5ULL) ^ 0x85ebca77c2b2ae63ULL;
    }
    key.high = mix64(key.high ^ text.size());
    key.low = mix64(key.low + text.size() * 0x9e3779b97f4a7c15ULL);
    return key;
}

// The rows imported before from one shell on this host, as how many there are of each
// time and text, sorted for look-ups.
class PresentRows {
public:
    bool load(const Store& store, const std::string& shell, const std::string& host, std::string* err) {
        std::vector<RowKey> keys;
        bool loaded = store.imported_rows(
            shell, host, [&](int64_t timestamp, std::string_view text) { keys.push_back(row_key(timestamp, text)); },
            err);
        if (!loaded) return false;
        std::sort(keys.begin(), keys.end());
        for (const RowKey& key : keys) {
            if (!counts_.empty() && counts_.back().first == key) {
                counts_.back().second++;
            } else {
                counts_.emplace_back(key, 1);
            }
        }
        return true;
    }

    // True when the store holds a row for this entry that no earlier entry used up.
    bool take(const Entry& entry) {
        if (counts_.empty()) return false;
        RowKey key = row_key(entry.timestamp, entry.command);
        auto found = std::lower_bound(counts_.begin(), counts_.end(), key,
                                      [](const auto& count, const RowKey& wanted) { return count.first < wanted; });
        if (found == counts_.end() || found->first != key || found->second == 0) return false;
        found->second--;
        return true;
    }

private:
    std::vector<std::pair<RowKey, uint32_t>> counts_;
};

// The runs the hook recorded, in their order, with the next one an entry may stand for.
// An entry takes the first run of its text from there on, and the runs it passes over stay
// for no later entry: the file and the hook saw the same commands in the same order.
class RecordedRuns {
public:
    bool load(const Store& store, const std::string& shell, const std::string& host, int64_t since,
              std::string* err) {
        return store.recorded_runs(
            shell, host, since,
            [&](std::string_view command) {
                size_t at = runs_.size();
                runs_.emplace_back(command);
                size_t feed = command.find('\n');
                if (feed == std::string_view::npos) {
                    single_[runs_.back()].push_back(at);
                } else {
                    several_[std::string(command.substr(0, feed))].push_back(at);
                }
            },
            err);
    }

    // The run of one line that `text` stands for, if any: taken.
    bool take(const std::string& text) {
        size_t at = next_of(single_, text);
        if (at == kNone) return false;
        next_ = at + 1;
        return true;
    }

    // The next run of several lines whose first line is `line`, and where it stands; null
    // when a run of one line `line` comes first or there is none.
    const std::string* several_from(const std::string& line, size_t* at) const {
        *at = next_of(several_, line);
        if (*at == kNone || next_of(single_, line) < *at) return nullptr;
        return &runs_[*at];
    }
    void take_at(size_t at) { next_ = at + 1; }

private:
    static constexpr size_t kNone = SIZE_MAX;
    using Index = std::unordered_map<std::string, std::vector<size_t>>;

    size_t next_of(const Index& index, const std::string& text) const {
        auto found = index.find(text);
        if (found == index.end()) return kNone;
        auto at = std::lower_bound(found->second.begin(), found->second.end(), next_);
        return at == found->second.end() ? kNone : *at;
    }

    std::vector<std::string> runs_;
    Index single_;
    Index several_;
    size_t next_ = 0;
};

// Where a reader hands each entry of its file, in the file's order: what the store holds
// already is counted and left out, the rest goes into the file's transaction.
class ImportSink {
public:
    ImportSink(Store& store, const ImportEvents& events, const Entry& shared)
        : transaction_(store, events), plan_(events.plan) {
        if (!transaction_.usable()) return;
        // Without the rows that are there, every entry could be doubled: nothing is stored.
        std::string err;
        if ((plan_.known_bytes < 0 && !present_.load(store, shared.shell, shared.hostname, &err)) ||
            (plan_.match_runs && !runs_.load(store, shared.shell, shared.hostname, plan_.runs_since, &err))) {
            if (events.error) events.error(err);
            loaded_ = false;
        }
    }

    // False when the store takes no rows at all.
    bool usable() const { return transaction_.usable() && loaded_; }

    // `start`: where the entry begins in the stream.
    void take(const Entry& entry, int64_t start) {
        if (start < plan_.known_bytes || (plan_.known_bytes < 0 && present_.take(entry)) ||
            (plan_.match_runs && runs_.take(entry.command))) {
            present_count_++;
            return;
        }
        transaction_.add(entry);
    }

    // A run of several lines whose first line is `line`, that the lines from here on may be.
    const std::string* several_from(const std::string& line, int64_t start, size_t* at) const {
        return plan_.match_runs && start >= plan_.known_bytes ? runs_.several_from(line, at) : nullptr;
    }
    // The lines were that run: there already.
    void take_run(size_t at) {
        runs_.take_at(at);
        present_count_++;
    }

    // Commits what was read, unless the reader stopped short: then none of it stays.
    ImportCounts finish(const LineReader& reader, std::string* err) {
        if (!reader.error().empty()) {
            *err = reader.error();
            return {transaction_.abandon(), 0, 0, reader.cut_lines()};
        }
        int32_t added = transaction_.commit();
        return {added, present_count_, transaction_.kept_out(), reader.cut_lines()};
    }

private:
    FileTransaction transaction_;
    ImportPlan plan_;
    PresentRows present_;
    RecordedRuns runs_;
    bool loaded_ = true;
    int32_t present_count_ = 0;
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

// The lines of fish's history file that matter: "- cmd: TEXT" opens an entry, "when: N"
// gives its time; "paths:" and the paths under it are left. fish has indented the keys
// differently over its releases, and reads them at any indentation: so is this.
enum class FishLine { kCommand, kWhen, kOther };

FishLine fish_line_kind(const std::string& line, std::string_view* value) {
    std::string_view text(line);
    constexpr std::string_view kCommandKey = "- cmd:", kWhenKey = "when:";
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return FishLine::kOther;
    text.remove_prefix(start);
    FishLine kind = FishLine::kOther;
    if (text.starts_with(kCommandKey)) {
        text.remove_prefix(kCommandKey.size());
        kind = FishLine::kCommand;
    } else if (text.starts_with(kWhenKey)) {
        text.remove_prefix(kWhenKey.size());
        kind = FishLine::kWhen;
    } else {
        return FishLine::kOther;
    }
    // One space separates the key from its value; a command keeps any further blanks.
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    *value = text;
    return kind;
}

// fish writes a newline inside a command as a backslash and "n", and a backslash as two;
// any other backslash stands for itself, as fish reads it.
std::string fish_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); at++) {
        if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '\\' || text[at + 1] == 'n')) {
            out.push_back(text[++at] == 'n' ? '\n' : '\\');
        } else {
            out.push_back(text[at]);
        }
    }
    return out;
}

// The seconds of a "when:" value, 0 for anything that is not digits alone, saturating at
// INT64_MAX as bash's time lines do.
int64_t fish_time(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return 0;
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        int digit = c - '0';
        result = result > (INT64_MAX - digit) / 10 ? INT64_MAX : result * 10 + digit;
    }
    return result;
}

}  // namespace

ImportCounts import_bash(FILE* file, Store& store, const ImportEvents& events, std::string* err) {
    err->clear();
    Entry entry = imported_entry("bash");
    ImportSink sink(store, events, entry);
    if (!sink.usable()) return {};
    LineReader reader(file, events.lines_read);
    std::string line;
    int64_t pending_timestamp = 0;
    // bash writes a command of several lines (a here-document) as that many lines: where the
    // hook recorded such a run, the lines that spell it are one entry. Lines read ahead that
    // do not spell it are read again one by one.
    std::vector<std::pair<std::string, int64_t>> ahead;
    int64_t start = 0;
    auto next_line = [&](std::string& out) {
        if (ahead.empty()) {
            bool read = reader.next(out);
            start = reader.line_start();
            return read;
        }
        out = std::move(ahead.front().first);
        start = ahead.front().second;
        ahead.erase(ahead.begin());
        return true;
    };
    while (next_line(line)) {
        if (line.empty()) continue;
        if (parse_bash_timestamp(line, pending_timestamp)) continue;
        const int64_t line_start = start;
        size_t run = 0;
        if (const std::string* several = sink.several_from(line, line_start, &run)) {
            std::vector<std::pair<std::string, int64_t>> spelled;
            size_t from = line.size() + 1;
            bool same = true;
            while (same && from <= several->size()) {
                size_t feed = several->find('\n', from);
                std::string_view wanted = std::string_view(*several).substr(
                    from, feed == std::string::npos ? std::string::npos : feed - from);
                std::string got;
                if (!next_line(got)) {
                    same = false;
                    break;
                }
                same = got == wanted;
                spelled.emplace_back(std::move(got), start);
                from = feed == std::string::npos ? several->size() + 1 : feed + 1;
            }
            if (same) {
                sink.take_run(run);
                pending_timestamp = 0;
                continue;
            }
            ahead.insert(ahead.begin(), std::make_move_iterator(spelled.begin()), std::make_move_iterator(spelled.end()));
        }
        entry.command = line;
        entry.timestamp = pending_timestamp;
        pending_timestamp = 0;
        sink.take(entry, line_start);
    }
    return sink.finish(reader, err);
}

ImportCounts import_zsh(FILE* file, Store& store, const ImportEvents& events, std::string* err) {
    err->clear();
    Entry entry = imported_entry("zsh");
    ImportSink sink(store, events, entry);
    if (!sink.usable()) return {};
    LineReader reader(file, events.lines_read);
    std::string line;
    std::string next;
    bool have_next = reader.next(next);
    int64_t next_start = reader.line_start();
    while (have_next) {
        line.swap(next);
        const int64_t start = next_start;
        have_next = reader.next(next);
        next_start = reader.line_start();
        // A newline inside a command is written as a backslash ending the line.
        while (!line.empty() && line.back() == '\\' && have_next && !starts_extended_entry(next)) {
            line.back() = '\n';
            line += next;
            have_next = reader.next(next);
            next_start = reader.line_start();
        }
        zsh_decode(line);
        // A decoded zero byte ends the text, as it does in a line as read.
        line.resize(strnlen(line.c_str(), line.size()));
        parse_zsh_line(line, entry);
        sink.take(entry, start);
    }
    return sink.finish(reader, err);
}

ImportCounts import_fish(FILE* file, Store& store, const ImportEvents& events, std::string* err) {
    err->clear();
    Entry entry = imported_entry("fish");
    ImportSink sink(store, events, entry);
    if (!sink.usable()) return {};
    LineReader reader(file, events.lines_read);
    std::string line;
    bool have_entry = false;
    int64_t start = 0;
    while (reader.next(line)) {
        std::string_view value;
        switch (fish_line_kind(line, &value)) {
        case FishLine::kCommand:
            if (have_entry) sink.take(entry, start);
            start = reader.line_start();
            entry.command = fish_unescape(value);
            entry.timestamp = 0;
            have_entry = true;
            break;
        case FishLine::kWhen:
            if (have_entry) entry.timestamp = fish_time(value);
            break;
        case FishLine::kOther:
            break;
        }
    }
    if (have_entry && reader.error().empty()) sink.take(entry, start);
    return sink.finish(reader, err);
}
