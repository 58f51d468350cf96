// Importing shell history files: the bash and zsh readers as stream readers that store
// each entry of one file in one transaction. The command finds the files and prints.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "store.h"

// What a reader reports while it works; either may be empty.
struct ImportEvents {
    // One message for a row or a commit the store refused ("Insert failed: ...").
    std::function<void(const std::string& message)> error;
    // Lines read so far (total 0: unknown), called often; the caller throttles drawing.
    Progress lines_read;
    // True for a command that is not to be stored (a secret, an ignored command); it is
    // then skipped and counts nowhere.
    std::function<bool(const std::string& command)> keep_out;
};

// The longest line a reader takes, line feed not counted. A longer one is no shell's
// history, and is noticed once this much of it has been read.
constexpr size_t kImportLineLimit = 1 << 20;

// Stores every entry of an open bash or zsh history stream in `store`, all in one
// transaction; returns how many rows ended up stored. A store that takes no rows at all
// (a file of a newer schema) is reported once, and the stream is left unread. A line
// longer than kImportLineLimit or a failed read ends the reading: the stream's rows are
// rolled back and `err` says why ("line 7 is longer than 1 MiB"); otherwise it is cleared.
int32_t import_bash(FILE* file, Store& store, const ImportEvents& events, std::string* err);
int32_t import_zsh(FILE* file, Store& store, const ImportEvents& events, std::string* err);
