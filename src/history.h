// History capture: storing one finished command, importing the bash and zsh history
// files, and the most frequent commands.
#pragma once
#include <cstdint>
#include <cstdio>

// Stores one command reported by a hook, adding the user name and the time of recording.
// A blank command (empty, or only whitespace bytes) is dropped silently; the store prints
// its own message for a refused row.
bool history_record(const char* command, const char* cwd, int32_t exit_code, int32_t duration,
                    const char* hostname, const char* session, const char* shell);
// Imports "bash", "zsh" or "auto" (both) from the home directory, printing the progress
// and counts on stdout. False when no reader ran to the end of its file.
bool history_import(const char* source);
// Stores every entry of an open bash or zsh history stream on the open store, all in one
// transaction; returns how many rows were stored. Prints "Commit failed" when the
// transaction cannot be committed (its rows are then not stored).
int32_t history_read_bash(FILE* file);
int32_t history_read_zsh(FILE* file);
// Prints the `top` most frequent commands as a table on stdout (below 1 means 10).
void history_stats(int32_t top);
