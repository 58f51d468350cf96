// Every command word, option and help line comes from the entries the table lists: dispatch,
// the parsers, --help and the hidden listing that the completions and the manual page are
// checked against all read them, so a command is described in one place.
#include "cli/cli.h"

#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/help.h"
#include "ui/output.h"

namespace {

constexpr const char* kListingWord = "__commands";

int dispatch(int argc, char** argv) {
    if (argc < 2) return kSearchCommand.handler(argc, argv);
    const char* word = argv[1];
    if (strcmp(word, kListingWord) == 0) {
        cli_print_listing(stdout);
        return 0;
    }
    if (const Command* command = cli_find(word)) return command->handler(argc - 1, argv + 1);
    // Options in place of the command word are a search's, with the program's name first.
    if (word[0] == '-') return kSearchCommand.handler(argc, argv);
    print_message("Unknown command: %s\n", word);
    cli_print_help(stdout);
    return 1;
}

}  // namespace

int cli_main(int argc, char** argv) {
    output_guard_streams();
    // Every command's output is checked here, once, whatever printed it.
    return output_finish(dispatch(argc, argv));
}
