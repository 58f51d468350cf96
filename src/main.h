// The command line: dispatch of the command word, help and version, opening the store
// for a command, and the handlers with their option parsing.
#pragma once
#include <cstdint>

#include "search.h"

// What the record command read from its options; texts point into the argument vector.
struct RecordOptions {
    const char* command;
    const char* cwd;
    const char* hostname;
    const char* session;
    const char* shell;
    int32_t exit_code;
    int32_t duration;
};

// What the search command read from its options and its query word.
struct SearchOptions {
    SearchFilter filter;
    bool interactive;
    bool cmd_only;
};

void print_help();
void print_version();
// Creates the data directory and opens the database in it; prints the reason and
// returns false when it cannot.
bool setup_db();

// Option parsing of record and search, from element 1 of the vector. The parser's own
// diagnostics go to stderr under argv[0]; bad options are skipped.
void parse_record_options(int argc, char** argv, RecordOptions* options);
void parse_search_options(int argc, char** argv, SearchOptions* options);

// Command handlers: each returns the process's exit status.
int cmd_search(int argc, char** argv);
int cmd_record(int argc, char** argv);
int cmd_import(int argc, char** argv);
int cmd_stats(int argc, char** argv);
int cmd_init(int argc, char** argv);
int cmd_list();
int cmd_delete();
int cmd_config();

// Chooses the handler for the first argument and returns its status.
int tarvik_main(int argc, char** argv);
