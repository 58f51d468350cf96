// A progress line on stderr for a command's long step (indexing, numbering, a secrets
// scan, a sync's pull and push): drawn in place, only when stderr is a terminal, so that
// redirected output stays exactly the results. It knows nothing of what is being counted.
#pragma once
#include <cstdint>

#include "store/store.h"

// Cleared when the object goes away. `format` holds one %d for the percentage.
class ProgressLine {
public:
    explicit ProgressLine(const char* format);
    ~ProgressLine();
    // The callback points at this object, which therefore stays where it is.
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // A Progress callback that redraws at most every 100 ms.
    Progress callback();

private:
    const char* format_;
    bool terminal_;
    bool drawn_ = false;
    int64_t drawn_ms_ = 0;
};
