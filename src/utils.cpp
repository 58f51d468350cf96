#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kDirectoryMode = 0755;

// Formats `home` into `format` (which holds one %s) as a new text.
char* format_with_home(const char* format) {
    char* home = get_home_dir();
    if (!home) return nullptr;
    int length = snprintf(nullptr, 0, format, home);
    char* result = length < 0 ? nullptr : static_cast<char*>(malloc(length + 1));
    if (result) snprintf(result, length + 1, format, home);
    free(home);
    return result;
}

bool make_level(const char* path) {
    return mkdir(path, kDirectoryMode) == 0 || errno == EEXIST;
}

}  // namespace

char* get_home_dir() {
    if (const char* home = getenv("HOME")) return strdup_safe(home);
    struct passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir) return nullptr;
    return strdup_safe(entry->pw_dir);
}

char* get_data_dir() { return format_with_home("%s/.local/share/tarvik"); }

char* get_config_dir() { return format_with_home("%s/.config/tarvik"); }

bool ensure_directory_exists(const char* path) {
    if (!path) return false;
    std::string copy(path);
    if (!copy.empty() && copy.back() == '/') copy.pop_back();
    // The first byte is never a separator, so a leading slash does not create "".
    for (size_t i = 1; i < copy.size(); i++) {
        if (copy[i] != '/') continue;
        copy[i] = '\0';
        bool made = make_level(copy.c_str());
        copy[i] = '/';
        if (!made) return false;
    }
    return make_level(copy.c_str());
}

char* join_path(const char* directory, const char* name) {
    if (!directory || !name) return nullptr;
    size_t size = strlen(directory) + strlen(name) + 2;
    char* result = static_cast<char*>(malloc(size));
    if (result) snprintf(result, size, "%s/%s", directory, name);
    return result;
}

int64_t current_timestamp_sec() { return static_cast<int64_t>(time(nullptr)); }

int64_t current_timestamp_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

char* strdup_safe(const char* text) { return text ? strdup(text) : nullptr; }
