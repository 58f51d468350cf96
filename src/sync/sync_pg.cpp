// libpq is reached through a table of its functions filled by dlsym: the types come from
// its header, the code from libpq.so.5 at run time. The table lives as long as a
// connection or result made with it.
#include "sync/sync_pg.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

#include "config.h"

// Connects to a PostgreSQL server through libpq functions looked up at run time, runs statements
// and hands out their results. Opening a connection fills this table first, and connections and
// results then make their libpq calls through its pointers. A statement goes out in one call or in
// the two halves send and receive; either way its answer ends in finish(), which takes charge of
// the raw result and sets the error text and state. pending_ records that an answer is still
// unread, and a new statement reads it off before it goes out.
struct PgLibrary {
    void* handle = nullptr;
    // decltype does not evaluate its operand, so naming the function gives the pointer its exact
    // type without making the program link against libpq.
    decltype(&PQconnectdbParams) connectdb_params = nullptr;
    decltype(&PQstatus) status = nullptr;
    decltype(&PQerrorMessage) error_message = nullptr;
    decltype(&PQfinish) finish = nullptr;
    decltype(&PQexec) exec = nullptr;
    decltype(&PQexecParams) exec_params = nullptr;
    decltype(&PQsendQueryParams) send_query_params = nullptr;
    decltype(&PQgetResult) get_result = nullptr;
    decltype(&PQresultStatus) result_status = nullptr;
    decltype(&PQresultErrorMessage) result_error_message = nullptr;
    decltype(&PQresultErrorField) result_error_field = nullptr;
    decltype(&PQclear) clear = nullptr;
    decltype(&PQntuples) ntuples = nullptr;
    decltype(&PQgetvalue) getvalue = nullptr;
    decltype(&PQgetlength) getlength = nullptr;
    decltype(&PQgetisnull) getisnull = nullptr;
    decltype(&PQfformat) fformat = nullptr;
    decltype(&PQsetNoticeProcessor) set_notice_processor = nullptr;

    // handle is null when dlopen failed. Otherwise dlclose gives back one reference, while
    // RTLD_NODELETE keeps the library's code mapped.
    ~PgLibrary() {
        if (handle) dlclose(handle);
    }
};

namespace {

// T is deduced from the slot, so the cast follows the field's declared type; the name string has
// to match that field, as the compiler cannot check it.
template <typename T>
bool bind(void* handle, const char* name, T* slot) {
    *slot = reinterpret_cast<T>(dlsym(handle, name));
    return *slot != nullptr;
}

std::shared_ptr<PgLibrary> load(std::string* err) {
    auto library = std::make_shared<PgLibrary>();
    // Never unloaded: the TLS library it brings registers handlers that run at exit.
    library->handle = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library->handle) {
        // dlerror hands out its message once and may return null, so it is called a single time
        // and kept.
        const char* why = dlerror();
        *err = std::string("Cannot load the PostgreSQL client library libpq.so.5 (install libpq5): ") +
               (why ? why : "not found");
        return nullptr;
    }
    void* h = library->handle;
    // The chain stops at the first function not found. A table is returned just when it is
    // complete, which is why the calls elsewhere test no pointer for null.
    bool ok = bind(h, "PQconnectdbParams", &library->connectdb_params) && bind(h, "PQstatus", &library->status) &&
              bind(h, "PQerrorMessage", &library->error_message) && bind(h, "PQfinish", &library->finish) &&
              bind(h, "PQexec", &library->exec) && bind(h, "PQexecParams", &library->exec_params) &&
              bind(h, "PQsendQueryParams", &library->send_query_params) &&
              bind(h, "PQgetResult", &library->get_result) &&
              bind(h, "PQresultStatus", &library->result_status) &&
              bind(h, "PQresultErrorMessage", &library->result_error_message) &&
              bind(h, "PQresultErrorField", &library->result_error_field) && bind(h, "PQclear", &library->clear) &&
              bind(h, "PQntuples", &library->ntuples) && bind(h, "PQgetvalue", &library->getvalue) &&
              bind(h, "PQgetlength", &library->getlength) && bind(h, "PQgetisnull", &library->getisnull) &&
              bind(h, "PQfformat", &library->fformat) &&
              bind(h, "PQsetNoticeProcessor", &library->set_notice_processor);
    if (!ok) {
        *err = "The PostgreSQL client library libpq.so.5 lacks a function tarvik needs";
        return nullptr;
    }
    return library;
}

// libpq's message on one line, the password of the URL masked wherever it might be echoed.
std::string tidy(const char* message) {
    // A message "a\nb\n" becomes "a b": the end is trimmed first, so that the last newline does
    // not turn into a trailing space.
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return config_mask_url(text);
}

// Takes the place of libpq's default processor, which prints the server's notices to stderr.
void ignore_notice(void*, const char*) {}

}  // namespace

// The source gives up its pointer, so that the result is cleared once.
PgResult::PgResult(PgResult&& other) noexcept : library_(other.library_), result_(other.result_) {
    other.result_ = nullptr;
}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        // The old result is cleared through the old table, so this comes before library_ is
        // replaced.
        if (result_) library_->clear(result_);
        library_ = other.library_;
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

PgResult::~PgResult() {
    if (result_) library_->clear(result_);
}

int PgResult::rows() const { return result_ ? library_->ntuples(result_) : 0; }

// Like value() and int64(), this uses the table without a check: call it on a result that holds
// rows, with row below rows().
bool PgResult::null(int row, int column) const { return library_->getisnull(result_, row, column) != 0; }

// The length is passed explicitly because binary values may contain zero bytes. A NULL reads as
// "", which null() tells apart from an empty value.
std::string PgResult::value(int row, int column) const {
    return std::string(library_->getvalue(result_, row, column),
                       static_cast<size_t>(library_->getlength(result_, row, column)));
}

int64_t PgResult::int64(int row, int column) const {
    std::string bytes = value(row, column);
    if (library_->fformat(result_, column) == 0) return strtoll(bytes.c_str(), nullptr, 10);
    uint64_t number = 0;
    // Binary integers arrive with the highest byte first: a value ending in 01 02 after zeros
    // gives 1 * 256 + 2 = 258, and eight FF bytes give -1 through the cast. Nothing extends the
    // sign of a shorter value, so the column must be an int8.
    for (unsigned char c : bytes) number = (number << 8) | c;
    return static_cast<int64_t>(number);
}

std::optional<PgConnection> PgConnection::open(const std::string& url, int timeout_seconds, std::string* err) {
    std::shared_ptr<PgLibrary> library = load(err);
    if (!library) return std::nullopt;
    // The URL first, expanded in place (expand_dbname); the time-out applies unless it sets one.
    std::string timeout = std::to_string(timeout_seconds);
    // When a keyword comes twice, libpq keeps the later one. So connect_timeout stands before the
    // URL, which may override it, and application_name after it, where it wins over one in the
    // URL.
    const char* keys[] = {"connect_timeout", "dbname", "application_name", nullptr};
    const char* values[] = {timeout.c_str(), url.c_str(), "tarvik", nullptr};
    pg_conn* connection = library->connectdb_params(keys, values, 1);
    if (!connection) {
        *err = "Cannot reach the sync server: out of memory";
        return std::nullopt;
    }
    // A failed attempt still returns a connection object. It owns the error message, so the
    // message is copied before finish frees both.
    if (library->status(connection) != CONNECTION_OK) {
        *err = "Cannot reach the sync server " + config_mask_url(url) + ": " + tidy(library->error_message(connection));
        library->finish(connection);
        return std::nullopt;
    }
    library->set_notice_processor(connection, ignore_notice, nullptr);
    return PgConnection(std::move(library), connection);
}

// The source is left without a connection and with nothing pending, so its destructor closes
// nothing.
PgConnection::PgConnection(PgConnection&& other) noexcept
    : library_(std::move(other.library_)), connection_(other.connection_), state_(std::move(other.state_)),
      pending_(other.pending_) {
    other.connection_ = nullptr;
    other.pending_ = false;
}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
    if (this != &other) {
        // Closing needs the old table, so it comes before library_ is overwritten, which may
        // release that table.
        if (connection_) library_->finish(connection_);
        library_ = std::move(other.library_);
        connection_ = other.connection_;
        state_ = std::move(other.state_);
        pending_ = other.pending_;
        other.connection_ = nullptr;
        other.pending_ = false;
    }
    return *this;
}

PgConnection::~PgConnection() {
    if (connection_) library_->finish(connection_);
}

bool PgConnection::exec(const std::string& sql, const std::vector<PgParam>& params, PgResult* result, std::string* err,
                        bool binary_results) {
    // PQexec accepts several statements in one string but takes no parameters and returns text, so
    // either need leads to the send and receive path, which runs a single statement.
    if (params.empty() && !binary_results) {
        drain();
        state_.clear();
        return finish(library_->exec(connection_, sql.c_str()), result, err);
    }
    return send(sql, params, err, binary_results) && receive(result, err);
}

bool PgConnection::send(const std::string& sql, const std::vector<PgParam>& params, std::string* err,
                        bool binary_results) {
    // An unread answer has to go first, or libpq would refuse the new statement. Clearing state_
    // keeps an older failure's code from being taken for this one's.
    drain();
    state_.clear();
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const PgParam& param : params) {
        // The arrays point into params without copying. A null pointer means NULL, while an empty
        // string has a non-null data() and stays an empty value.
        values.push_back(param.value ? param.value->data() : nullptr);
        lengths.push_back(param.value ? static_cast<int>(param.value->size()) : 0);
        formats.push_back(param.binary ? 1 : 0);
    }
    // The null in place of the parameter types leaves it to the server to infer them from the
    // statement.
    if (!library_->send_query_params(connection_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), lengths.data(), formats.data(), binary_results ? 1 : 0)) {
        *err = tidy(library_->error_message(connection_));
        return false;
    }
    pending_ = true;
    return true;
}

bool PgConnection::receive(PgResult* result, std::string* err) {
    if (!pending_) {
        *err = "no statement was sent";
        return false;
    }
    pending_ = false;
    // Waits for the server's answer. The first result is the one passed on; a null one is treated
    // as a failure by finish().
    pg_result* raw = library_->get_result(connection_);
    // The statement's end: libpq takes no other statement until it has been read.
    for (pg_result* more = raw ? library_->get_result(connection_) : nullptr; more;
         more = library_->get_result(connection_)) {
        library_->clear(more);
    }
    return finish(raw, result, err);
}

void PgConnection::drain() {
    // Reads until libpq returns null, its sign that the statement is over. The dropped answer is
    // not reported, even if it was an error.
    if (!pending_) return;
    pending_ = false;
    while (pg_result* left = library_->get_result(connection_)) library_->clear(left);
}

bool PgConnection::finish(pg_result* raw, PgResult* result, std::string* err) {
    // Owning raw from the start clears it on each way out. The error text belongs to raw, and
    // tidy() copies it before owned goes away.
    PgResult owned(library_.get(), raw);
    ExecStatusType status = raw ? library_->result_status(raw) : PGRES_FATAL_ERROR;
    // Just a finished command or a set of rows counts as success; other statuses, such as the
    // start of a COPY, end as errors.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const char* code = raw ? library_->result_error_field(raw, PG_DIAG_SQLSTATE) : nullptr;
        state_ = code ? code : "";
        *err = tidy(raw ? library_->result_error_message(raw) : library_->error_message(connection_));
        // A result may carry no text of its own, in which case the connection's message is used.
        if (err->empty()) *err = tidy(library_->error_message(connection_));
        return false;
    }
    // A caller may pass null to ignore the rows; owned then clears them on return.
    if (result) *result = std::move(owned);
    return true;
}
