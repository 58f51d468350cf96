#include "search.h"

#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
#include <string>

#include "utils.h"

namespace {

constexpr int kDefaultLimit = 100;
constexpr int kInitialCapacity = 100;

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

char* column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return strdup_safe(text ? reinterpret_cast<const char*>(text) : "");
}

HistoryEntry* entry_from_row(sqlite3_stmt* statement) {
    auto* entry = static_cast<HistoryEntry*>(calloc(1, sizeof(HistoryEntry)));
    if (!entry) return nullptr;
    entry->id = sqlite3_column_int64(statement, 0);
    entry->command = column_text(statement, 1);
    entry->cwd = column_text(statement, 2);
    entry->exit_code = sqlite3_column_int(statement, 3);
    entry->duration = sqlite3_column_int(statement, 4);
    entry->hostname = column_text(statement, 5);
    entry->username = column_text(statement, 6);
    entry->shell = column_text(statement, 7);
    entry->session = column_text(statement, 8);
    entry->timestamp = sqlite3_column_int64(statement, 9);
    if (!entry->command || !entry->cwd || !entry->hostname || !entry->username ||
        !entry->shell || !entry->session) {
        db_free_entry(entry);
        return nullptr;
    }
    return entry;
}

}  // namespace

EntryList* search_perform(const SearchFilter* filter) {
    sqlite3* conn = db_get_conn();
    if (!filter || !conn) return nullptr;

    bool has_query = filter->query && filter->query[0] != '\0';
    std::string where = " WHERE 1=1";
    if (has_query) where += " AND command LIKE ?";
    if (filter->cwd) where += " AND cwd = ?";
    if (filter->hostname) where += " AND hostname = ?";
    if (filter->session) where += " AND session = ?";
    if (filter->exit_code != -1) where += " AND exit_code = ?";
    std::string sql = "SELECT id, command, cwd, exit_code, duration, hostname, username, shell, session, timestamp FROM history " +
                      where + " ORDER BY timestamp " + (filter->reverse ? "ASC" : "DESC") +
                      " LIMIT ? OFFSET ?;";

    Statement statement;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &statement.handle, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Search prepare failed: %s\n", sqlite3_errmsg(conn));
        return nullptr;
    }
    int index = 1;
    if (has_query) {
        std::string pattern = std::string("%") + filter->query + "%";
        sqlite3_bind_text(statement.handle, index++, pattern.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (filter->cwd) sqlite3_bind_text(statement.handle, index++, filter->cwd, -1, SQLITE_STATIC);
    if (filter->hostname) sqlite3_bind_text(statement.handle, index++, filter->hostname, -1, SQLITE_STATIC);
    if (filter->session) sqlite3_bind_text(statement.handle, index++, filter->session, -1, SQLITE_STATIC);
    if (filter->exit_code != -1) sqlite3_bind_int(statement.handle, index++, filter->exit_code);
    sqlite3_bind_int(statement.handle, index++, filter->limit < 1 ? kDefaultLimit : filter->limit);
    sqlite3_bind_int(statement.handle, index++, filter->offset);

    auto* list = static_cast<EntryList*>(calloc(1, sizeof(EntryList)));
    if (!list) return nullptr;
    int capacity = kInitialCapacity;
    list->items = static_cast<HistoryEntry**>(malloc(sizeof(HistoryEntry*) * capacity));
    if (!list->items) {
        free(list);
        return nullptr;
    }
    while (sqlite3_step(statement.handle) == SQLITE_ROW) {
        if (list->count == capacity) {
            auto* grown = static_cast<HistoryEntry**>(realloc(list->items, sizeof(HistoryEntry*) * capacity * 2));
            if (!grown) break;
            list->items = grown;
            capacity *= 2;
        }
        HistoryEntry* entry = entry_from_row(statement.handle);
        if (!entry) break;
        list->items[list->count++] = entry;
    }
    return list;
}

void search_free_result(EntryList* list) {
    if (!list) return;
    for (int32_t i = 0; i < list->count; i++) db_free_entry(list->items[i]);
    free(list->items);
    free(list);
}
