/*
 * Turns progress counts into a percentage on stderr; the destructor erases the line only if the
 * callback drew one.
 */
#include "cli/progress_line.h"

#include <unistd.h>

#include <cstdio>

#include "utils.h"

namespace {

constexpr int64_t kProgressIntervalMs = 100;

}  // namespace

ProgressLine::ProgressLine(const char* format) : format_(format), terminal_(isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
    if (drawn_) fputs("\r\033[K", stderr);
}

Progress ProgressLine::callback() {
    return [this](int64_t done, int64_t total) {
        if (!terminal_) return;
        int64_t now = monotonic_ms();
        // The first call draws at once; later ones inside the interval are dropped, even a final
        // 100%.
        if (drawn_ && now - drawn_ms_ < kProgressIntervalMs) return;
        drawn_ = true;
        drawn_ms_ = now;
        // Multiplying first keeps the integer percentage: 1 of 3 gives 33, not 0.
        fprintf(stderr, format_, static_cast<int>(total > 0 ? done * 100 / total : 0));
        fflush(stderr);
    };
}
