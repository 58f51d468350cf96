// The one list of the entries. Each is read here at the first call, after every entry of
// the program has been built, so the order the files' entries are built in does not matter.
#include "cli/commands.h"

const std::vector<std::reference_wrapper<const Command>>& cli_commands() {
    static const std::vector<std::reference_wrapper<const Command>> commands = {
        kSearchCommand, kImportCommand, kListCommand, kStatsCommand, kLogCommand, kDeleteCommand,
        kInitCommand,   kConfigCommand, kSyncCommand, kRecordCommand, kHelpCommand, kVersionCommand,
    };
    return commands;
}

const Command* cli_find(const std::string& name) {
    for (const Command& command : cli_commands()) {
        if (name == command.name) return &command;
        for (const char* alias : command.aliases) {
            if (name == alias) return &command;
        }
    }
    return nullptr;
}
