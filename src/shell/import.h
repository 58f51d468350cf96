// Importing shell history files: the bash, zsh and fish readers as stream readers that
// store each new entry of one file in one transaction, leaving out the entries an earlier
// import of the same file stored already. The command finds the files and prints.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "admission/admission.h"
#include "store/store.h"

// Where a stream stands against earlier imports of its file.
struct ImportPlan {
    // The stream's first bytes that the last import of its file read, unchanged since (-1:
    // none known). Their entries are there already and counted as such; the rest were
    // appended since, and the rows imported before are not looked at for them.
    int64_t known_bytes = -1;
    // Entries that a run the hook recorded on this host at `runs_since` or later stands for
    // are there already: matched one to one and in order, the first run of the same text
    // from the last one matched on, so that a repeat beyond the runs is stored. A run of
    // several lines (a here-document) stands for the lines bash wrote of it.
    bool match_runs = false;
    int64_t runs_since = 0;
};

// What a reader reports while it works; either may be empty.
struct ImportEvents {
    // One message for a row or a commit the store refused ("Insert failed: ...").
    std::function<void(const std::string& message)> error;
    // Lines read so far (total 0: unknown), called often; the caller throttles drawing.
    Progress lines_read;
    // The rules every entry goes through before it is stored; none: the built-in rules
    // alone (blank lines, sync keys, built-in secrets, the size bound). An entry kept out is
    // skipped and counted as such.
    Admission* admission = nullptr;
    // How the stream stands against earlier imports; by default, all of it is read against
    // the rows imported before.
    ImportPlan plan;
};

// The longest line a reader takes, line feed not counted. A longer one is no shell's
// history, and is noticed once this much of it has been read.
constexpr size_t kImportLineLimit = 1 << 20;

// What a reader did with a stream's entries: `added` rows stored, `present` entries left
// out because an earlier import stored them already, `kept_out` entries admission refused,
// `cut` lines that held a zero byte and were read only up to it.
struct ImportCounts {
    int32_t added = 0;
    int32_t present = 0;
    int32_t kept_out = 0;
    int32_t cut = 0;
};

// Stores every new entry of an open bash, zsh or fish history stream in `store`, all in one
// transaction, with this machine's host name; returns how many rows ended up stored and
// how many entries were there already. An entry is there already when a row imported from
// the same shell (on this host, or as `localhost` by a release that did not know the host)
// has its text and time, and the file has no more earlier entries of that text and time
// than the store has such rows: a file read twice adds nothing, while repeats within a
// file without times stay. A store that takes no rows at all
// (a file of a newer schema) is reported once, and the stream is left unread. A line
// longer than kImportLineLimit or a failed read ends the reading: the stream's rows are
// rolled back and `err` says why ("line 7 is longer than 1 MiB"); otherwise it is cleared.
ImportCounts import_bash(FILE* file, Store& store, const ImportEvents& events, std::string* err);
ImportCounts import_zsh(FILE* file, Store& store, const ImportEvents& events, std::string* err);
// fish's history file: its "- cmd:" entries (a backslash and "n" in them is a newline, two
// backslashes one backslash) and their "when:" times, at any indentation.
ImportCounts import_fish(FILE* file, Store& store, const ImportEvents& events, std::string* err);
