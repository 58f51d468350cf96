#include "config.h"

#include <cstdlib>

#include "utils.h"

Settings* config_load() {
    auto* settings = static_cast<Settings*>(calloc(1, sizeof(Settings)));
    if (!settings) return nullptr;
    settings->shell = strdup_safe("bash");
    settings->scope = strdup_safe("global");
    settings->limit = 10000;
    settings->enabled = true;
    return settings;
}

void config_free(Settings* settings) {
    if (!settings) return;
    free(settings->shell);
    free(settings->scope);
    free(settings);
}
