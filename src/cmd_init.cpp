// `tarvik init SHELL`: prints a hook script. Only the word after the name is read; any
// words after it are ignored, and the store is never opened.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "hookweave.h"

int cmd_init(int argc, char** argv) {
    const Command& command = *cli_find("init");
    if (argc < 2) {
        cli_print_usage(command, stdout);
        return 1;
    }
    // Like every command word, init answers --help and -h with its own help.
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        cli_print_command_help(command, stdout);
        return 0;
    }
    if (hookweave_init(argv[1])) return 0;
    fprintf(stderr, "Unsupported shell: %s. Supported: bash, zsh, fish\n", argv[1]);
    return 1;
}
