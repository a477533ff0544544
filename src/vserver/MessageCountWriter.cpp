#include "vserver/MessageCountWriter.h"

#include "base/Logger.h"

namespace Brimwell {

MessageCountWriter::MessageCountWriter(uint16_t virtualServerId, std::shared_ptr<DB::IDatabase> database,
                                       std::chrono::milliseconds window)
    : virtualServerId_(virtualServerId), database_(std::move(database)), window_(window) {
    thread_ = std::thread([this] { run(); });
}

MessageCountWriter::~MessageCountWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    store();
}

void MessageCountWriter::add(uint16_t channelId) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = pending_.empty();
        ++pending_[channelId];
    }
    if (first) wake_.notify_one();
}

void MessageCountWriter::forget(uint16_t channelId) {
    std::lock_guard lock(mutex_);
    pending_.erase(channelId);
}

void MessageCountWriter::flush() { store(); }

// Stores as soon as something is pending and a window has passed since the last store began
// (or the start): at most one transaction per window, and no count waits longer than a window.
void MessageCountWriter::run() {
    std::unique_lock lock(mutex_);
    auto lastStore = std::chrono::steady_clock::now();
    while (!stopping_) {
        if (pending_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = lastStore + window_;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        lastStore = std::chrono::steady_clock::now();
        lock.unlock();
        store();
        lock.lock();
    }
}

void MessageCountWriter::store() {
    std::lock_guard turn(storeMutex_);
    std::vector<DB::MessageCountIncrement> taken;
    {
        std::lock_guard lock(mutex_);
        taken.reserve(pending_.size());
        for (const auto& [channel, added] : pending_) taken.push_back({channel, added});
        pending_.clear();
    }
    if (taken.empty()) return;
    try {
        database_->AddChannelMessageCounts(taken);
        failing_ = false;
        return;
    } catch (const std::exception& e) {
        if (!failing_) {
            for (const DB::MessageCountIncrement& p : taken) {
                log(LogLevel::WARN, "[VServer {}] message-count persist failed for channel {}: {}", virtualServerId_,
                    p.channel_id, e.what());
            }
        }
        failing_ = true;
    }
    // Nothing was written (the transaction rolled back): the increments wait for the next store.
    std::lock_guard lock(mutex_);
    for (const DB::MessageCountIncrement& p : taken) pending_[static_cast<uint16_t>(p.channel_id)] += p.added;
}

}  // namespace Brimwell
