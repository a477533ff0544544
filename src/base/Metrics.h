// Metrics: the process-wide counters behind the panel's /metrics page, and the same counts per
// virtual server behind the panel's history. Bumped from any thread, on hot paths too, so every
// one is a relaxed atomic: no lock, no allocation. The one process-wide instance lives from
// before main until the process exits; each virtual server owns its own counters.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Brimwell {

// SlowReader: a browser whose voice backlog was full (voice is dropped, never queued up).
enum class VoiceDrop : uint8_t { Malformed, UnknownSession, WrongAddress, NotMember, OverBudget, SlowReader };
inline constexpr size_t kVoiceDropReasons = 6;

// Observations in nanoseconds, in fixed buckets (not cumulative; the renderer adds them up).
struct NanosHistogram {
    static constexpr std::array<int64_t, 10> kUpperBounds{100'000,     500'000,      1'000'000,  2'000'000,
                                                          5'000'000,   10'000'000,   50'000'000, 100'000'000,
                                                          500'000'000, 1'000'000'000};

    void observe(int64_t nanos) {
        if (nanos < 0) nanos = 0;
        size_t bucket = 0;
        while (bucket < kUpperBounds.size() && nanos > kUpperBounds[bucket]) ++bucket;
        buckets[bucket].fetch_add(1, std::memory_order_relaxed);
        sumNanos.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
    }

    std::array<std::atomic<uint64_t>, kUpperBounds.size() + 1> buckets{};  // the last one is +Inf
    std::atomic<uint64_t> sumNanos{0};
};

struct Metrics {
    using Counter = std::atomic<uint64_t>;
    static constexpr int kMaxHttpStatus = 600;

    void countPanelRequest(int status) {
        panelRequests[status > 0 && status < kMaxHttpStatus ? static_cast<size_t>(status) : 0].fetch_add(
            1, std::memory_order_relaxed);
    }

    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    Counter logins{0};
    Counter failedLogins{0};
    Counter chatMessages{0};
    Counter voiceReceived{0};
    Counter voiceRelayed{0};  // copies handed to the kernel, one per recipient
    std::array<Counter, kVoiceDropReasons> voiceDropped{};
    Counter sendQueueOverflows{0};
    Counter botSessionsOpened{0};                         // authenticated
    std::atomic<int64_t> botSessions{0};                  // authenticated and still connected
    Counter botEvents{0};                                 // one per event and receiving bot
    std::array<Counter, kMaxHttpStatus> panelRequests{};  // by status; 0 = out of range
    NanosHistogram pluginTimerLateness;
};

// One virtual server's share of the counters above, on a cache line of its own so the threads
// bumping two virtual servers do not contend.
struct alignas(64) VirtualServerCounters {
    using Counter = std::atomic<uint64_t>;
    Counter logins{0};
    Counter failedLogins{0};
    Counter chatMessages{0};
    Counter voiceRelayed{0};  // one per recipient
    Counter voiceDropped{0};  // datagrams naming this virtual server, every reason
    Counter botEvents{0};     // one per event and receiving bot
};

inline Metrics processMetrics;

inline Metrics& metrics() { return processMetrics; }

inline void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

inline void countVoiceDrop(VoiceDrop reason) { bump(processMetrics.voiceDropped[static_cast<size_t>(reason)]); }

}  // namespace Brimwell
