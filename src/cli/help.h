// The help texts and the listing, all drawn from the table's entries (commands.h): one
// command's help, the top-level help, and the hidden listing that the completions and the
// manual page are checked against. It knows no command by name.
#pragma once
#include <cstdio>

#include "cli/command.h"

// The help of one command (usage, summary, options), and the top-level help.
void cli_print_command_help(const Command& command, FILE* stream);
void cli_print_help(FILE* stream);
// The table as tab-separated lines, for the completions' and the manual page's checks:
// "command NAME SUMMARY USAGE FLAGS", "option NAME -S --LONG ARGUMENT HELP",
// "word NAME WORD", "alias NAME ALIAS" (FLAGS: listed, store, strict, comma-separated).
void cli_print_listing(FILE* stream);
