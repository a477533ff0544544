// The 20 ms send schedule of the music tick: which queued frames are due now. Guarded by
// the frame queue's mutex.
#pragma once

#include <cstdint>

namespace Jukebird {

struct Pacer {
    static constexpr int64_t kFrameNs = 20'000'000;
    static constexpr int kMaxPerTick = 3;  // a late timer catches up without flooding

    bool started = false;
    int64_t nextDue = 0;  // monotonic ns

    // Whether a queued frame may go out at `now`. The schedule starts with the first frame
    // actually queued, so a slow resolve is not "caught up" in a burst afterwards.
    bool due(int64_t now) {
        if (!started) {
            started = true;
            nextDue = now;
        }
        return nextDue <= now;
    }
    void sent() { nextDue += kFrameNs; }
    void reset() { started = false; }
};

}  // namespace Jukebird
