// Shared pieces of the fuzz targets: an in-memory store, and an argument vector made from
// the fuzz input split at its zero bytes.
#pragma once
#include <getopt.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db.h"

namespace fuzz {

inline void open_memory_store() {
    if (!db_init(":memory:")) abort();
}

inline int64_t count_rows(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_get_conn(), sql, -1, &statement, nullptr) != SQLITE_OK) abort();
    int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return value;
}

// The words of the input, each its own allocation so that a read past one is caught.
struct Arguments {
    std::vector<char*> words;

    Arguments(const char* first, const uint8_t* data, size_t size) {
        words.push_back(copy(first, strlen(first)));
        size_t start = 0;
        for (size_t i = 0; i <= size; i++) {
            if (i == size || data[i] == 0) {
                words.push_back(copy(reinterpret_cast<const char*>(data) + start, i - start));
                start = i + 1;
            }
        }
        words.push_back(nullptr);
    }
    ~Arguments() {
        for (char* word : words) free(word);
    }
    int count() const { return static_cast<int>(words.size()) - 1; }
    char** vector() { return words.data(); }

    // True when `text` is absent or points into one of the words.
    bool holds(const char* text) const {
        if (!text) return true;
        for (size_t i = 0; i + 1 < words.size(); i++) {
            if (text >= words[i] && text <= words[i] + strlen(words[i])) return true;
        }
        return false;
    }

    static char* copy(const char* text, size_t length) {
        char* word = static_cast<char*>(malloc(length + 1));
        memcpy(word, text, length);
        word[length] = '\0';
        return word;
    }
};

// glibc's parser keeps state of its own beyond optind between calls; a call with optind 0
// on an empty vector starts it afresh, as in a new process. Its diagnostics stay quiet.
inline void reset_option_parser() {
    static char name[] = "fuzz";
    static char* empty[] = {name, nullptr};
    optind = 0;
    opterr = 0;
    getopt(1, empty, "");
}

}  // namespace fuzz
