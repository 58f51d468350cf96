// The record of default settings. No settings file exists and no command reads these
// values yet; config_load only hands out the defaults.
#pragma once
#include <cstdint>
#include <string>

struct Settings {
    std::string shell = "bash";
    std::string scope = "global";
    int32_t limit = 10000;
    bool enabled = true;
};

// The settings in force: the defaults, while there is no settings file.
Settings config_load();
