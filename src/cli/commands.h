// The table of commands: every entry, each defined beside its handler in its cmd_*.cpp, in
// the order the help lists them. The table holds nothing of its own; a command is added by
// its entry, its line here and its line in commands.cpp.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"

extern const Command kSearchCommand;   // cmd_search.cpp
extern const Command kImportCommand;   // cmd_import.cpp
extern const Command kListCommand;     // cmd_list.cpp
extern const Command kStatsCommand;    // cmd_stats.cpp
extern const Command kLogCommand;      // cmd_log.cpp
extern const Command kDeleteCommand;   // cmd_delete.cpp
extern const Command kInitCommand;     // cmd_init.cpp
extern const Command kConfigCommand;   // cmd_config.cpp
extern const Command kSyncCommand;     // cmd_sync.cpp
extern const Command kRecordCommand;   // cmd_record.cpp
extern const Command kHelpCommand;     // cmd_help.cpp
extern const Command kVersionCommand;  // cmd_help.cpp

// The table, in the order the help lists it.
const std::vector<std::reference_wrapper<const Command>>& cli_commands();
// The entry named `name` or with the alias `name`; null when there is none.
const Command* cli_find(const std::string& name);
