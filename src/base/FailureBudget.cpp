/*
 * Counts failed secret checks per address in a sliding one-minute window, kept as an ascending
 * list of timestamps. Both allows and recordFailure drop expired entries under the mutex before
 * comparing the count with maxFailures_. The clock is read before the lock is taken. recordFailure
 * also sweeps out quiet addresses once the map reaches sweepAt_ records.
 */
#include "base/FailureBudget.h"

#include <algorithm>
#include <iterator>

#include "base/Logger.h"

namespace Brimwell {

FailureBudget::FailureBudget(uint32_t maxFailures, MonotonicClock clock) : maxFailures_(maxFailures), clock_(clock) {}

void FailureBudget::expire(Record& record, int64_t now) {
    auto& failures = record.failures;
    const auto kept =
        std::find_if(failures.begin(), failures.end(), [&](int64_t at) { return now - at < kWindowNanos; });
    failures.erase(failures.begin(), kept);
}

bool FailureBudget::allows(const std::string& address) {
    if (maxFailures_ == 0) return true;
    const int64_t now = clock_();
    std::lock_guard lock(mutex_);
    const auto it = records_.find(address);
    if (it == records_.end()) return true;
    expire(it->second, now);
    return it->second.failures.size() < maxFailures_;
}

void FailureBudget::recordFailure(const std::string& address) {
    if (maxFailures_ == 0) return;
    const int64_t now = clock_();
    std::lock_guard lock(mutex_);
    if (records_.size() >= sweepAt_) sweepLocked(now);
    Record& record = records_[address];
    expire(record, now);
    // Checks that raced past allows() together may add a few more; the oldest go first.
    if (record.failures.size() >= maxFailures_) record.failures.erase(record.failures.begin());
    record.failures.push_back(now);
    if (record.failures.size() == maxFailures_ && !warnedRecently(record, now)) {
        record.warned = true;
        record.warnedAt = now;
        log(LogLevel::WARN,
            "[AUTH] {} failed attempts from {} within a minute; its attempts are refused for up to 60 s", maxFailures_,
            address);
    }
}

void FailureBudget::sweepLocked(int64_t now) {
    for (auto it = records_.begin(); it != records_.end();) {
        expire(it->second, now);
        // A record whose WARN is recent is kept even with no failures, so that warning is not
        // repeated within the window.
        it = it->second.failures.empty() && !warnedRecently(it->second, now) ? records_.erase(it) : std::next(it);
    }
    // The threshold follows the survivors: with 3000 records kept, the next sweep waits for 6000,
    // and it is never below 1024.
    sweepAt_ = std::max<size_t>(1024, records_.size() * 2);
}

}  // namespace Brimwell
