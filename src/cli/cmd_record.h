// What the record command reads from its vector, as the hooks hand it over. How the row is
// then stored, spooled or logged is cmd_record.cpp's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// An absent text stays absent.
struct RecordArgs {
    std::optional<std::string> command, cwd, hostname, session, shell;
    int32_t exit_code = 0, duration = 0;
    // --stdin: the directory and the command come on standard input.
    bool from_stdin = false;
    // --background: the shell does not wait; failures go to the failure log.
    bool background = false;
    // --ended in microseconds (0: not given) and --seq (0: none).
    int64_t ended_us = 0, seq = 0;
    // --watch: the fish shell whose rows this process moves in while it runs (0: none).
    int64_t watch = 0;
};
// The record command's lenient parsing: never fails, numbers are read like strtol and
// kept to the 32-bit range.
RecordArgs record_parse(int argc, char** argv);
