#include "config.h"

Settings config_load() { return Settings{}; }
