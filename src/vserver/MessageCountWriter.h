// MessageCountWriter: the channel message counts a virtual server has raised in memory but not
// stored yet. A thread of its own stores them in one transaction at most once per window, so
// no chat message waits for the disk; a crash loses at most the last window's counts.
// Any thread adds and forgets; flush runs on the caller's thread. Owned by its VirtualServer;
// destruction stores what is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "db/IDatabase.h"

namespace Brimwell {

class MessageCountWriter {
public:
    static constexpr std::chrono::milliseconds kWindow{250};

    MessageCountWriter(uint16_t virtualServerId, std::shared_ptr<DB::IDatabase> database,
                       std::chrono::milliseconds window = kWindow);
    ~MessageCountWriter();
    MessageCountWriter(const MessageCountWriter&) = delete;
    MessageCountWriter& operator=(const MessageCountWriter&) = delete;

    // One more message in the channel.
    void add(uint16_t channelId);
    // The channel is gone: its pending messages are dropped, never written.
    void forget(uint16_t channelId);
    // Stores everything added so far before it returns (a store already under way included).
    void flush();

private:
    void run();
    void store();

    const uint16_t virtualServerId_;
    const std::shared_ptr<DB::IDatabase> database_;
    const std::chrono::milliseconds window_;

    std::mutex mutex_;  // guards the fields below; innermost but for the database's own lock
    std::condition_variable wake_;
    std::unordered_map<uint16_t, int64_t> pending_;  // channel id -> messages not stored yet
    bool stopping_ = false;

    // Held across taking the pending increments and writing them, so flush() waits for a
    // store the thread has begun. Taken before mutex_.
    std::mutex storeMutex_;
    bool failing_ = false;  // the last store failed: WARN once per failure streak

    std::thread thread_;
};

}  // namespace Brimwell
