// Shared pieces of the fuzz targets: an in-memory store, and an argument vector made from
// the fuzz input split at its zero bytes.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace fuzz {

// The one store of the process, made by the first call.
inline Store& memory_store() {
    static std::optional<Store> store = [] {
        std::string err;
        std::optional<Store> opened = Store::open(":memory:", Store::Migrate::kIfLockFree, &err);
        if (!opened) abort();
        return opened;
    }();
    return *store;
}

inline int64_t count_rows(const char* sql) {
    std::optional<int64_t> value = query_int(memory_store().connection(), sql);
    if (!value) abort();
    return *value;
}

// Empties the history table again after an input.
inline void forget_rows() {
    if (sqlite3_exec(memory_store().connection(), "DELETE FROM history;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        abort();
    }
}

// The words of the input, each its own allocation so that a read past one is caught.
struct Arguments {
    std::vector<char*> words;
    std::vector<std::string> copies;  // the words as given, before the parser permutes them

    Arguments(const char* first, const uint8_t* data, size_t size) {
        words.push_back(copy(first, strlen(first)));
        size_t start = 0;
        for (size_t i = 0; i <= size; i++) {
            if (i == size || data[i] == 0) {
                words.push_back(copy(reinterpret_cast<const char*>(data) + start, i - start));
                start = i + 1;
            }
        }
        for (char* word : words) copies.emplace_back(word);
        words.push_back(nullptr);
    }
    ~Arguments() {
        for (char* word : words) free(word);
    }
    int count() const { return static_cast<int>(words.size()) - 1; }
    char** vector() { return words.data(); }

    // True when `text` is absent or found inside one of the words (a value after "=" is).
    bool holds(const std::optional<std::string>& text) const {
        if (!text) return true;
        for (const std::string& word : copies) {
            if (word.find(*text) != std::string::npos) return true;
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

}  // namespace fuzz
