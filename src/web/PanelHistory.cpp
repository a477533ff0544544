/*
 * Keeps a rolling per-virtual-server history of client counts and counter activity. start() runs a
 * thread that calls sample() once per interval; each call reads every hosted virtual server's
 * counters and client count, then under mutex_ turns the running totals into per-interval
 * differences and pushes them into that server's HistoryRing. samples() reads the newest entries
 * under the same mutex for the panel's handler threads. stop() raises stopping_ under runMutex_,
 * wakes the thread and joins it, and the destructor calls stop(), so the thread has ended before
 * any member is destroyed.
 */
#include "web/PanelHistory.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "base/Metrics.h"
#include "server/Server.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

int64_t systemSeconds() { return static_cast<int64_t>(::time(nullptr)); }

uint32_t narrow(uint64_t value) {
    // Saturates instead of wrapping: a difference of 5000000000 is stored as 4294967295.
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void HistoryRing::push(const HistorySample& sample) {
    // The buffer is allocated on the first push, so a track that never gets a sample never takes
    // its 8640 × 32 = 276480 bytes.
    if (!samples_) samples_.reset(new HistorySample[kCapacity]);
    samples_[next_] = sample;
    next_ = (next_ + 1) % kCapacity;
    // Once size_ reaches kCapacity, next_ always points at the oldest sample, and each push
    // overwrites it.
    size_ = std::min(size_ + 1, kCapacity);
}

std::vector<HistorySample> HistoryRing::newest(size_t count) const {
    count = std::min(count, size_);
    std::vector<HistorySample> out;
    out.reserve(count);
    // The oldest wanted sample sits count slots behind next_, and adding kCapacity keeps the
    // unsigned index from going below zero. With next_ = 2 and count = 5, reading starts at (2 +
    // 8640 − 5) % 8640 = 8637 and takes 8637, 8638, 8639, 0 and 1.
    for (size_t i = 0; i < count; ++i) out.push_back(samples_[(next_ + kCapacity - count + i) % kCapacity]);
    return out;
}

PanelHistory::PanelHistory(Server& server, int intervalSeconds, Clock clock)
    : server_(server), intervalSeconds_(std::clamp(intervalSeconds, 1, 3600)), clock_(clock ? clock : systemSeconds) {}

PanelHistory::~PanelHistory() { stop(); }

void PanelHistory::start() {
    {
        std::lock_guard lock(runMutex_);
        stopping_ = false;
    }
    // Must not be called while a previous thread is still joinable, because assigning to a
    // joinable std::thread terminates the program.
    thread_ = std::thread([this] { run(); });
}

void PanelHistory::stop() {
    {
        std::lock_guard lock(runMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The joinable check lets stop() run when start() never ran, or a second time from the
    // destructor.
    if (thread_.joinable()) thread_.join();
}

void PanelHistory::run() {
    const std::chrono::seconds interval(intervalSeconds_);
    auto due = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(runMutex_);
    // The predicate returns true as soon as stopping_ is set, which ends the loop. A timeout
    // returns false and takes a sample. The lock is released during sample() so that stop() can
    // set the flag, and join() then waits for that sample to finish.
    while (!wake_.wait_until(lock, due, [this] { return stopping_; })) {
        lock.unlock();
        sample();
        lock.lock();
        // On the beat, without drift; after a stall the next sample is one interval away.
        due += interval;
        if (const auto now = std::chrono::steady_clock::now(); due <= now) due = now + interval;
    }
}

void PanelHistory::sample() {
    struct Reading {
        std::shared_ptr<VirtualServer> vs;
        uint32_t clients;
        Totals totals;
    };
    // A negative clock reading is stamped as 0.
    const auto second = static_cast<uint32_t>(std::max<int64_t>(0, clock_()));
    std::vector<Reading> readings;
    // Everything is read before mutex_ is taken, so no call into a virtual server ever runs while
    // that lock is held.
    for (auto& vs : server_.listVirtualServers()) {
        const VirtualServerCounters& c = vs->counters();
        const auto load = [](const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
        const Totals totals{load(c.chatMessages), load(c.voiceRelayed), load(c.voiceDropped),
                            load(c.logins),       load(c.failedLogins), load(c.botEvents)};
        const uint32_t clients = vs->clientCount();
        // Holding the shared_ptr keeps each virtual server alive until its track is updated and
        // lets tracks compare identity.
        readings.push_back({std::move(vs), clients, totals});
    }

    std::lock_guard lock(mutex_);
    // A tick that woke late and the next one on time can read the same second; a chart places
    // samples by their time, so no two may share one.
    const uint32_t time = std::max(second, lastTime_ + 1);
    lastTime_ = time;
    // Drops the track of any id that no virtual server in this snapshot has.
    std::erase_if(tracks_, [&](const auto& entry) {
        return std::none_of(readings.begin(), readings.end(),
                            [&](const Reading& r) { return r.vs->id() == entry.first; });
    });
    for (const Reading& r : readings) {
        Track& track = tracks_[r.vs->id()];
        // An expired weak_ptr, or a different object under the same id, resets the track with zero
        // totals. Its first sample therefore holds the full counter totals: a chatMessages total
        // of 500 is recorded as 500.
        if (track.vs.lock() != r.vs) track = Track{r.vs, {}, {}};
        const Totals& was = track.last;
        const Totals& now = r.totals;
        track.ring.push({time, r.clients, narrow(now.chatMessages - was.chatMessages),
                         narrow(now.voiceRelayed - was.voiceRelayed), narrow(now.voiceDropped - was.voiceDropped),
                         narrow(now.logins - was.logins), narrow(now.failedLogins - was.failedLogins),
                         narrow(now.botEvents - was.botEvents)});
        track.last = now;
    }
}

std::optional<std::vector<HistorySample>> PanelHistory::samples(uint16_t id, int minutes) const {
    const std::shared_ptr<VirtualServer> vs = server_.findVirtualServer(id);
    if (!vs) return std::nullopt;
    // Minutes below 1 count as 1, and count rounds up: 1 minute at a 7-second interval gives (60 +
    // 6) / 7 = 9 samples.
    const int64_t seconds = static_cast<int64_t>(std::max(minutes, 1)) * 60;
    const auto count = static_cast<size_t>((seconds + intervalSeconds_ - 1) / intervalSeconds_);
    std::lock_guard lock(mutex_);
    const auto it = tracks_.find(id);
    // A hosted server with no track yet, or whose track belongs to an earlier server under the
    // same id, yields an empty list rather than nullopt.
    if (it == tracks_.end() || it->second.vs.lock() != vs) return std::vector<HistorySample>();
    return it->second.ring.newest(count);
}

}  // namespace Brimwell
