// The record of default settings. No settings file exists and no command reads these
// values yet; config_load only hands out the defaults.
#pragma once
#include <cstdint>

struct Settings {
    char* shell;   // owned
    char* scope;   // owned
    int32_t limit;
    bool enabled;
};

// A new Settings holding the defaults ("bash", "global", 10000, enabled), or none when it
// cannot be allocated. Release with config_free.
Settings* config_load();
// Releases the record and its texts; none is accepted.
void config_free(Settings* settings);
