// TokenBucket: a rate limit of `perSecond` events with bursts of up to `burst`, kept as one
// theoretical arrival time (no floating point, no allocation). Not thread-safe: its owner
// serialises take(). MonotonicClock: nanoseconds of CLOCK_MONOTONIC, swappable in tests.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace Brimwell {

using MonotonicClock = int64_t (*)();  // nanoseconds

inline int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class TokenBucket {
public:
    TokenBucket() = default;
    // Rates and bursts below 1 count as 1.
    TokenBucket(uint32_t perSecond, uint32_t burst)
        : interval_(1'000'000'000 / std::max<int64_t>(perSecond, 1)),
          tolerance_(interval_ * (std::max<int64_t>(burst, 1) - 1)) {}

    // Spends one token at `now`; false when none is left (nothing is spent then).
    bool take(int64_t now) {
        const int64_t start = std::max(next_, now);
        if (start - now > tolerance_) return false;
        next_ = start + interval_;
        return true;
    }

private:
    int64_t interval_ = 0;   // nanoseconds one token takes to come back
    int64_t tolerance_ = 0;  // how far ahead of `now` the bucket may run: burst - 1 intervals
    int64_t next_ = INT64_MIN;
};

}  // namespace Brimwell
