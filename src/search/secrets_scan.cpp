// The scan reads every row once, by id, on the connection the store lends: a secret in any
// row, however old or imported, is found. Each row costs the filter's anchor searches, so
// that a long history is scanned in about the time it takes to read it.
#include "search/secrets_scan.h"

#include <sqlite3.h>

#include <optional>
#include <string_view>

namespace {

// Rows between two progress reports.
constexpr int64_t kProgressRows = 8192;

}  // namespace

bool secrets_scan(const Store& store, SecretFilter& filter, std::vector<SecretRow>* rows, std::string* err,
                  const Progress& progress) {
    rows->clear();
    sqlite3* db = store.connection();
    std::optional<int64_t> total = query_int(db, "SELECT count(*) FROM history");
    Statement statement(db, "SELECT id, command FROM history ORDER BY id");
    if (!statement.ok() || !total) {
        *err = "Secret scan failed: " + engine_message(db);
        return false;
    }
    int64_t read = 0;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 1);
        std::string_view command(reinterpret_cast<const char*>(text ? text : reinterpret_cast<const unsigned char*>("")),
                                 static_cast<size_t>(sqlite3_column_bytes(statement.get(), 1)));
        std::vector<SecretSpan> spans = filter.find(command);
        if (!spans.empty()) {
            rows->push_back({sqlite3_column_int64(statement.get(), 0), secrets_mask(command, spans), spans[0].rule});
        }
        if (++read % kProgressRows == 0 && progress) progress(read, *total);
    }
    if (step != SQLITE_DONE) {
        *err = "Secret scan failed: " + engine_message(db);
        return false;
    }
    if (progress) progress(read, *total);
    return true;
}
