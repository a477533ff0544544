// PanelHistory: the panel's memory of the last day. Every interval its own thread takes one
// sample per virtual server (clients online, and what its counters counted since the last
// sample) into that virtual server's ring; the panel's handler threads read the rings. Owned
// by the WebPanelDoor, which stops it after the panel and before the Server's parts go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Brimwell {

class Server;
class VirtualServer;

struct HistorySample {
    uint32_t time = 0;     // Unix seconds (memory only; good until 2106)
    uint32_t clients = 0;  // online at `time`
    // Counted during the interval that ends at `time`.
    uint32_t chatMessages = 0;
    uint32_t voiceRelayed = 0;
    uint32_t voiceDropped = 0;
    uint32_t logins = 0;
    uint32_t failedLogins = 0;
    uint32_t botEvents = 0;
};
static_assert(sizeof(HistorySample) == 32);

// The newest kCapacity samples; the oldest goes when a new one comes. Not locked: its owner is.
class HistoryRing {
public:
    static constexpr size_t kCapacity = 8640;  // 24 hours of 10-second samples

    void push(const HistorySample& sample);
    size_t size() const { return size_; }
    // The newest `count` samples (all when fewer), oldest first.
    std::vector<HistorySample> newest(size_t count) const;

private:
    std::unique_ptr<HistorySample[]> samples_;  // kCapacity, taken at the first push
    size_t next_ = 0;                           // where the next sample goes
    size_t size_ = 0;
};

class PanelHistory {
public:
    using Clock = int64_t (*)();  // Unix seconds
    static constexpr int kDefaultIntervalSeconds = 10;

    // `server` must outlive the history's thread; a null clock is the system's. The interval is
    // held to 1 s .. 1 h.
    PanelHistory(Server& server, int intervalSeconds, Clock clock = nullptr);
    ~PanelHistory();
    PanelHistory(const PanelHistory&) = delete;
    PanelHistory& operator=(const PanelHistory&) = delete;

    void start();
    // Returns once the sampling thread has ended.
    void stop();

    // One sample of every virtual server, stamped with the clock's now (what each tick does), or
    // a second after the last sample when a late tick left the clock on that second.
    void sample();
    int intervalSeconds() const { return intervalSeconds_; }
    // The samples of the virtual server `id` that cover the last `minutes` (at most the ring),
    // oldest first; nullopt when no such virtual server is hosted.
    std::optional<std::vector<HistorySample>> samples(uint16_t id, int minutes) const;

private:
    struct Totals {
        uint64_t chatMessages = 0, voiceRelayed = 0, voiceDropped = 0, logins = 0, failedLogins = 0, botEvents = 0;
    };
    struct Track {
        std::weak_ptr<VirtualServer> vs;  // a new virtual server under an old id starts afresh
        Totals last;
        HistoryRing ring;
    };

    void run();

    Server& server_;
    const int intervalSeconds_;
    const Clock clock_;

    mutable std::mutex mutex_;  // a leaf
    std::unordered_map<uint16_t, Track> tracks_;
    uint32_t lastTime_ = 0;

    std::mutex runMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Brimwell
