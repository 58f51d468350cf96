// Inserting rows, the transactions around them, and reading back what an import stored.
//
// Rows are listed by (timestamp, order_in_second, id). A recorded row's place within its
// second comes from the time its command ended, as the hook read it, and the session's
// sequence: two records that race (the later command's committing first) keep the order
// their commands ran in, and so does a row stored later still. A row without an end time
// (one older than the column, an import, another program's insert) has 0 there, and rows
// of one second keep the order of their ids, as they always did.
#include "store/store.h"

#include <algorithm>
#include <sqlite3.h>

namespace {

// The insert of `rows` rows. Into a file that could not be migrated yet (another process
// held the lock) a row keeps its seconds, and its place within them is its id.
std::string insert_sql(bool keyed, size_t rows) {
    std::string sql = "INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session, "
                      "timestamp";
    sql += keyed ? ", order_in_second) VALUES " : ") VALUES ";
    for (size_t row = 0; row < rows; row++) {
        if (row > 0) sql += ", ";
        sql += keyed ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
    }
    return sql + ";";
}

// Rows in one insert of add_all: beyond this, a larger statement saves little more.
constexpr size_t kMostRowsPerInsert = 1000;

// A row's place within its second: the microseconds of its end time, then the session's
// sequence (of which only the last three digits tell rows of one microsecond apart).
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSequenceSpan = 1000;

struct OrderKey {
    int64_t seconds;
    int64_t in_second;
};

OrderKey order_key(const Entry& entry) {
    if (entry.ended_us == 0) return {entry.timestamp, 0};
    // Rounded down, also before 1970, so that the microseconds within the second are >= 0.
    int64_t seconds = entry.ended_us / kMicrosPerSecond;
    int64_t micros = entry.ended_us % kMicrosPerSecond;
    if (micros < 0) {
        seconds--;
        micros += kMicrosPerSecond;
    }
    int64_t sequence = (entry.seq % kSequenceSpan + kSequenceSpan) % kSequenceSpan;
    return {seconds, micros * kSequenceSpan + sequence};
}

// Binds the entry's values from parameter `first` on, in the order of insert_sql; returns
// the parameter after them. The texts are the caller's: the bindings are cleared before it
// gets control back.
int bind_entry(sqlite3_stmt* statement, int first, const Entry& entry, bool keyed) {
    int column = first;
    auto text = [&](const std::string& value, unsigned absent_bit) {
        if (entry.absent & absent_bit) {
            sqlite3_bind_null(statement, column++);
        } else {
            sqlite3_bind_text(statement, column++, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        }
    };
    text(entry.command, kAbsentCommand);
    text(entry.cwd, kAbsentCwd);
    sqlite3_bind_int(statement, column++, entry.exit_code);
    sqlite3_bind_int(statement, column++, entry.duration);
    text(entry.hostname, kAbsentHostname);
    text(entry.username, kAbsentUsername);
    text(entry.shell, kAbsentShell);
    text(entry.session, kAbsentSession);
    OrderKey key = order_key(entry);
    sqlite3_bind_int64(statement, column++, key.seconds);
    if (keyed) sqlite3_bind_int64(statement, column++, key.in_second);
    return column;
}

std::string newer_version_message(int version) {
    return "The history database is at schema version " + std::to_string(version) + ", newer than this tarvik's " +
           std::to_string(kSchemaVersion) + "; it is read but not written. Update tarvik to record into it.";
}

}  // namespace

std::string Store::refusal() const {
    if (!read_only_) return newer_version_message(version_);
    return "The history database " + std::string(sqlite3_db_filename(db_, "main")) +
           " could only be opened read-only; it is read but not written.";
}


bool Store::add(const Entry& entry, std::string* err, StoreFault* fault) {
    StoreFault ignored = StoreFault::kNone;
    if (!fault) fault = &ignored;
    *fault = StoreFault::kNone;
    if (!writable()) {
        *fault = read_only_ ? StoreFault::kOther : StoreFault::kNewer;
        *err = refusal();
        return false;
    }
    // Kept between inserts so that an import does not parse the statement once per row.
    if (!insert_) {
        std::string sql = insert_sql(has_order_key(), 1);
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr) != SQLITE_OK) {
            *fault = store_fault(db_);
            *err = *fault == StoreFault::kDamaged ? damaged_message(path_, engine_message(db_))
                                                  : std::string("Prepare failed: ") + engine_message(db_);
            insert_ = nullptr;
            return false;
        }
    }
    bind_entry(insert_, 1, entry, has_order_key());
    bool stored = sqlite3_step(insert_) == SQLITE_DONE;
    if (!stored) {
        *fault = store_fault(db_);
        *err = *fault == StoreFault::kDamaged ? damaged_message(path_, engine_message(db_))
                                              : std::string("Insert failed: ") + engine_message(db_);
    }
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    return stored;
}

bool Store::add_unless_present(const Entry& entry, std::string* err) {
    // Every stored field, NULL for a text left out; the session leads an index, so the look
    // walks the few rows of one session and second.
    std::string sql = "SELECT EXISTS (SELECT 1 FROM history WHERE session IS ?8 AND timestamp = ?9";
    sql += has_order_key() ? " AND order_in_second = ?10" : "";
    sql += " AND command IS ?1 AND cwd IS ?2 AND exit_code = ?3 AND duration = ?4 AND hostname IS ?5"
           " AND username IS ?6 AND shell IS ?7);";
    Statement look(db_, sql.c_str());
    if (!look.ok()) {
        *err = std::string("Prepare failed: ") + sqlite3_errmsg(db_);
        return false;
    }
    bind_entry(look.get(), 1, entry, has_order_key());
    if (sqlite3_step(look.get()) != SQLITE_ROW) {
        *err = damage(sqlite3_errmsg(db_)).value_or(std::string("Insert failed: ") + sqlite3_errmsg(db_));
        return false;
    }
    if (sqlite3_column_int(look.get(), 0) != 0) return true;
    return add(entry, err);
}

bool Store::add_all(const std::vector<Entry>& entries, std::string* err) {
    if (!writable()) {
        *err = refusal();
        return false;
    }
    if (entries.empty()) return true;
    if (insert_many_rows_ != entries.size()) {
        sqlite3_finalize(insert_many_);
        insert_many_rows_ = 0;
        std::string sql = insert_sql(has_order_key(), entries.size());
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_many_, nullptr) != SQLITE_OK) {
            *err = std::string("Prepare failed: ") + engine_message(db_);
            sqlite3_finalize(insert_many_);
            insert_many_ = nullptr;
            return false;
        }
        insert_many_rows_ = entries.size();
    }
    int parameter = 1;
    for (const Entry& entry : entries) parameter = bind_entry(insert_many_, parameter, entry, has_order_key());
    bool stored = sqlite3_step(insert_many_) == SQLITE_DONE;
    if (!stored) *err = std::string("Insert failed: ") + engine_message(db_);
    sqlite3_reset(insert_many_);
    sqlite3_clear_bindings(insert_many_);
    return stored;
}

size_t Store::rows_per_insert() const {
    size_t columns = has_order_key() ? 10 : 9;
    size_t parameters = static_cast<size_t>(std::max(sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 1));
    return std::clamp(parameters / columns, size_t{1}, kMostRowsPerInsert);
}

bool Store::begin(std::string* err) {
    if (!writable()) {
        *err = refusal();
        return false;
    }
    std::string reason;
    if (exec(db_, "BEGIN IMMEDIATE;", &reason)) return true;
    *err = "Begin failed: " + reason;
    return false;
}

bool Store::commit(std::string* err) {
    if (!writable()) {
        *err = refusal();
        return false;
    }
    if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    *err = std::string("Commit failed: ") + engine_message(db_);
    rollback();
    return false;
}

bool Store::begin_at_once(std::string* err) {
    if (!writable()) {
        *err = newer_version_message(version_);
        return false;
    }
    sqlite3_busy_timeout(db_, 0);
    std::string reason;
    bool locked = exec(db_, "BEGIN IMMEDIATE;", &reason);
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    if (!locked) *err = "Begin failed: " + reason;
    return locked;
}

void Store::rollback() {
    if (in_transaction()) exec(db_, "ROLLBACK;", nullptr);
}

bool Store::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

bool Store::imported_rows(const std::string& shell, const std::string& host,
                          const std::function<void(int64_t timestamp, std::string_view command)>& each,
                          std::string* err) const {
    // The session's index leads; "+" keeps the planner off the host's index, which would
    // walk every recorded row of this host.
    Statement statement(db_,
                        "SELECT timestamp, command FROM history WHERE session = 'import' AND shell = ?1"
                        " AND +hostname IN (?2, 'localhost');");
    auto failed = [&] {
        *err = std::string("Reading the imported rows failed: ") + engine_message(db_);
        return false;
    };
    if (!statement.ok()) return failed();
    sqlite3_bind_text(statement.get(), 1, shell.data(), static_cast<int>(shell.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, host.data(), static_cast<int>(host.size()), SQLITE_TRANSIENT);
    int status;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
        int bytes = sqlite3_column_bytes(statement.get(), 1);
        each(sqlite3_column_int64(statement.get(), 0), std::string_view(text ? text : "", text ? bytes : 0));
    }
    return status == SQLITE_DONE || failed();
}

bool Store::recorded_runs(const std::string& shell, const std::string& host, int64_t since,
                          const std::function<void(std::string_view command)>& each, std::string* err) const {
    Statement statement(db_,
                        "SELECT command FROM history WHERE hostname = ?1 AND timestamp >= ?3 AND shell = ?2"
                        " AND session <> 'import' ORDER BY timestamp, id;");
    auto failed = [&] {
        *err = std::string("Reading the recorded rows failed: ") + engine_message(db_);
        return false;
    };
    if (!statement.ok()) return failed();
    sqlite3_bind_text(statement.get(), 1, host.data(), static_cast<int>(host.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, shell.data(), static_cast<int>(shell.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement.get(), 3, since);
    int status;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        int bytes = sqlite3_column_bytes(statement.get(), 0);
        each(std::string_view(text ? text : "", text ? bytes : 0));
    }
    return status == SQLITE_DONE || failed();
}
