// Small helpers every module may use: the user's home, data and settings directories,
// directory creation level by level, path joining, clocks and a safe text copy.
#pragma once
#include <cstdint>

// Every returned text is a new malloc'd string that the caller releases with free();
// none (nullptr) means failure. Nothing here prints.

// $HOME verbatim when set (even empty), else the user database's home; none without either.
char* get_home_dir();
// Home followed by "/.local/share/tarvik", or none.
char* get_data_dir();
// Home followed by "/.config/tarvik", or none.
char* get_config_dir();
// Creates every level of `path` with mode 0755; a name that already exists counts as
// success. False for none, the empty path, or the first level that cannot be created.
bool ensure_directory_exists(const char* path);
// `directory` + "/" + `name`, or none when either is none.
char* join_path(const char* directory, const char* name);
int64_t current_timestamp_sec();
int64_t current_timestamp_ms();
// A copy of `text`, or none for none.
char* strdup_safe(const char* text);
