// The commands not built yet: each parses its options like the others (so a usage error
// or --help answers as it will), then prints a notice. delete opens the store first, as
// it will need it.
#include <cstdio>

#include "cli.h"

namespace {

int placeholder(const char* name, const char* notice, int argc, char** argv,
                Store::Access access = Store::Access::kWrite) {
    const Command& command = *cli_find(name);
    ParsedArgs parsed;
    if (std::optional<int> status = cli_parse(command, argc, argv, &parsed)) return *status;
    if (command.opens_store && !cli_open_store(Store::Migrate::kIfLockFree, access)) return 1;
    printf("%s\n", notice);
    return 0;
}

}  // namespace

int cmd_delete(int argc, char** argv) {
    return placeholder("delete", "Delete command not implemented yet.", argc, argv);
}
