#include "sync/sync_schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "config.h"
#include "utils.h"

namespace {

constexpr const char* kStampName = "sync.next";
// "Never": far enough ahead to outlive the machine, near enough for every time_t.
constexpr int64_t kNeverSeconds = 20LL * 365 * 86400;

}  // namespace

void sync_schedule_next() {
    std::optional<std::string> directory = state_dir();
    if (!directory || !ensure_directory_exists(*directory)) return;
    std::vector<std::string> messages;
    Settings settings = config_load(&messages);
    std::optional<int64_t> interval = config_parse_duration(settings.sync.interval);
    int64_t due = wall_clock_sec() + (interval && !settings.sync.url.empty() ? *interval : kNeverSeconds);
    std::string path = join_path(*directory, kStampName);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    struct timespec times[2] = {{static_cast<time_t>(due), 0}, {static_cast<time_t>(due), 0}};
    futimens(fd, times);
    close(fd);
}

bool sync_schedule_due() {
    std::string config = config_path();
    std::optional<std::string> directory = state_dir();
    struct stat settings {}, stamp {};
    if (config.empty() || !directory || stat(config.c_str(), &settings) != 0) return false;
    if (stat(join_path(*directory, kStampName).c_str(), &stamp) == 0) {
        // The stamp's change time is when it was last set.
        bool changed = settings.st_mtim.tv_sec > stamp.st_ctim.tv_sec ||
                       (settings.st_mtim.tv_sec == stamp.st_ctim.tv_sec && settings.st_mtim.tv_nsec > stamp.st_ctim.tv_nsec);
        if (!changed) return stamp.st_mtim.tv_sec <= wall_clock_sec();
    }
    // Settings not seen yet are read once: they make a sync due only with an interval, a
    // server and a key to sync with; else the stamp is set from them, and the next record
    // looks only at the stamp again.
    if (sync_schedule_wanted()) return true;
    sync_schedule_next();
    return false;
}

bool sync_schedule_wanted() {
    std::vector<std::string> messages;
    Settings settings = config_load(&messages);
    std::optional<std::string> data = data_dir();
    struct stat key {};
    return !settings.sync.url.empty() && config_parse_duration(settings.sync.interval) && data &&
           lstat(join_path(*data, kSyncKeyFileName).c_str(), &key) == 0;
}

void sync_schedule_start() {
    char self[] = "/proc/self/exe";
    char name[] = "tarvik", word[] = "sync", flag[] = "--background";
    char* arguments[] = {name, word, flag, nullptr};
    execv(self, arguments);
}
