// The connection to the sync server: libpq, loaded with dlopen only when a sync runs (a
// record, which runs at every prompt, never loads it or the TLS and Kerberos libraries it
// pulls in), a statement with parameters and its result. No message of this module holds
// the URL's password.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;
struct PgLibrary;

// One parameter: text, or bytes sent as they are (a bytea); none is NULL.
struct PgParam {
    std::optional<std::string> value;
    bool binary = false;
};

// A result's rows, read by column; the values are as the server sent them (binary when
// the statement asked for binary results).
class PgResult {
public:
    PgResult() = default;
    PgResult(const PgLibrary* library, pg_result* result) : library_(library), result_(result) {}
    PgResult(PgResult&& other) noexcept;
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    ~PgResult();
    int rows() const;
    bool null(int row, int column) const;
    std::string value(int row, int column) const;
    // A binary int8 column, or a text one.
    int64_t int64(int row, int column) const;

private:
    const PgLibrary* library_ = nullptr;
    pg_result* result_ = nullptr;
};

class PgConnection {
public:
    // Connects to `url` (a postgresql:// URL or a key=value string), giving up after
    // `timeout_seconds` unless the URL sets connect_timeout itself. None with `err` set
    // when libpq cannot be loaded or the server cannot be reached (its message, the password
    // masked).
    static std::optional<PgConnection> open(const std::string& url, int timeout_seconds, std::string* err);
    PgConnection(PgConnection&& other) noexcept;
    PgConnection& operator=(PgConnection&& other) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // Runs one statement (several without parameters); false with `err` set to the
    // server's message when it fails. `binary_results` asks for the values in binary.
    bool exec(const std::string& sql, const std::vector<PgParam>& params, PgResult* result, std::string* err,
              bool binary_results = false);
    bool exec(const std::string& sql, std::string* err) { return exec(sql, {}, nullptr, err); }
    // The same in two halves, so that the server works on one statement while this process
    // does something else: send() one statement, then receive() its result. A statement sent
    // and never received is read and dropped by the next send() or exec().
    bool send(const std::string& sql, const std::vector<PgParam>& params, std::string* err,
              bool binary_results = false);
    bool receive(PgResult* result, std::string* err);
    // The server's SQLSTATE of the last failure ("" when none).
    const std::string& last_state() const { return state_; }

private:
    PgConnection(std::shared_ptr<PgLibrary> library, pg_conn* connection)
        : library_(std::move(library)), connection_(connection) {}
    void drain();
    bool finish(pg_result* raw, PgResult* result, std::string* err);
    std::shared_ptr<PgLibrary> library_;
    pg_conn* connection_ = nullptr;
    std::string state_;
    bool pending_ = false;  // a statement sent, its result not read yet
};
