// History search: one SearchFilter becomes one parameterised SELECT on the history table,
// and the matching rows come back as an owned EntryList.
#pragma once
#include <cstdint>

#include "db.h"

// The parameters of one search. Texts are borrowed and must outlive search_perform.
struct SearchFilter {
    const char* query;     // substring of the command (LIKE); absent or empty: any
    const char* cwd;       // exact; absent: any
    const char* hostname;  // exact; absent: any
    const char* session;   // exact; absent: any
    int32_t exit_code;     // exact; -1: any
    int32_t limit;         // below 1 means 100
    int32_t offset;
    bool reverse;          // oldest first
};

// The result of one search; owns its entries. Release with search_free_result.
struct EntryList {
    HistoryEntry** items;
    int32_t count;
};

// Runs the search on the open connection, newest first unless `reverse`. None when there
// is no filter or connection, or the statement cannot be prepared ("Search prepare
// failed" is printed). A failed step ends the result quietly.
EntryList* search_perform(const SearchFilter* filter);
// Releases the list and every entry in it; none is accepted.
void search_free_result(EntryList* list);

// The ways to the same result: the plain statement along the timestamp index, or the
// candidates of the substring index (when the query has a run of three plain characters).
// search_perform picks the cheaper one; the others exist so that tests can compare them.
enum class SearchPath { kAuto, kPlain, kIndex };
// search_perform along the given way.
EntryList* search_perform_path(const SearchFilter* filter, SearchPath path);
