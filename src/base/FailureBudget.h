// FailureBudget: failed secret checks per remote address over the last minute, one budget
// for every door (server password and key, privilege keys, account logins, channel passwords,
// bot tokens, the panel login). An address that has failed `maxFailures` times within the
// window is refused unchecked until its oldest failure leaves it. Any thread; one mutex, taken
// only around a secret check, never on the chat or voice paths.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/TokenBucket.h"

namespace Brimwell {

class FailureBudget {
public:
    static constexpr int64_t kWindowNanos = 60'000'000'000;

    // 0 = no limit.
    explicit FailureBudget(uint32_t maxFailures = 10, MonotonicClock clock = monotonicNanos);

    // Whether a secret from `address` may be checked now.
    bool allows(const std::string& address);
    // A check from `address` failed. The failure that uses the budget up logs one WARN naming
    // the address, at most once per window.
    void recordFailure(const std::string& address);

private:
    struct Record {
        std::vector<int64_t> failures;  // ascending, all within the window
        bool warned = false;
        int64_t warnedAt = 0;
    };
    // Drops the record's failures that have left the window.
    static void expire(Record& record, int64_t now);
    static bool warnedRecently(const Record& record, int64_t now) {
        return record.warned && now - record.warnedAt < kWindowNanos;
    }
    void sweepLocked(int64_t now);

    const uint32_t maxFailures_;
    const MonotonicClock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
    size_t sweepAt_ = 1024;  // records kept before the next sweep of quiet addresses
};

}  // namespace Brimwell
