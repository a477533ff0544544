// BotAPI: the Bot API service: its listener and accept thread, the table of bot sessions
// (one thread each), and the events it pushes to every authenticated bot. The accept thread
// also closes connections that do not authenticate in time and sessions of revoked tokens.
// Created, started and stopped by its BotApiDoor; virtual servers hold it as their BotEventSink
// and call the event entry points from any thread. stop() joins every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/FailureBudget.h"
#include "db/IDatabase.h"
#include "platform/Socket.h"
#include "vserver/BotEventSink.h"

namespace Brimwell {

class BotSession;
class VirtualServer;

// What one address may cost the Bot API before it authenticates.
struct BotApiLimits {
    std::chrono::milliseconds authTimeout{5000};  // then an unauthenticated connection is closed
    size_t maxUnauthenticatedPerAddress = 8;      // more from one address are closed at accept
    std::shared_ptr<FailureBudget> failures;      // the server's failed-secret budget, or none
};

enum class BotEventCode : uint8_t {
    ClientEnteredChannel = 1,
    ClientLeft = 2,
    ChatMessage = 3,
    ChannelCreated = 4,
    ChannelDeleted = 5,
};

class BotAPI final : public BotEventSink {
public:
    // Connections beyond this many are closed at once: each session costs a thread.
    static constexpr size_t kMaxSessions = 256;

    // A revoked (deleted or deactivated) token's sessions are closed within this long.
    static constexpr std::chrono::milliseconds kRevocationCheck{1000};

    BotAPI(uint16_t port, std::shared_ptr<DB::IDatabase> database, BotApiLimits limits = {});
    ~BotAPI() override;
    BotAPI(const BotAPI&) = delete;
    BotAPI& operator=(const BotAPI&) = delete;

    // The virtual server new sessions act in; set before start.
    void setVirtualServer(std::weak_ptr<VirtualServer> vs) { virtualServer_ = std::move(vs); }

    bool start();
    void stop();
    // The bound port (the configured one, or the ephemeral one when configured as 0).
    uint16_t port() const { return port_; }

    // Sends the event to every authenticated bot, whichever virtual server it came from;
    // answers how many bots it went to.
    size_t broadcastEvent(BotEventCode code, std::string_view json);

    size_t onClientEnteredChannel(uint32_t clientId, const std::string& nickname, uint16_t channelId) override;
    size_t onClientLeft(uint32_t clientId, const std::string& nickname) override;
    size_t onChatMessage(uint32_t clientId, uint16_t channelId, const std::string& nickname,
                         const std::string& text) override;
    size_t onChannelCreated(uint16_t channelId, const std::string& name, uint16_t parentId) override;
    size_t onChannelDeleted(uint16_t channelId) override;

    // Sessions in the table, authenticated or not.
    size_t sessionCount() const;

private:
    using SessionList = std::vector<std::shared_ptr<BotSession>>;
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<BotSession> session;
        std::thread thread;
        std::string address;
        Clock::time_point authDeadline;
        bool closing = false;  // asked to stop by a sweep
    };

    void acceptLoop();
    // Closes sessions past their authentication deadline and those whose token is no longer
    // active; the time until the next sweep is due (nullopt: none is).
    std::optional<Clock::duration> sweep();
    // Whether a connection from `address` may be served; refusals are logged at most once a second.
    bool admitLocked(const std::string& address, uint16_t port);
    // The session's thread is done: out of the table at once, its thread left for reaping.
    void sessionEnded(uint64_t sessionId);
    void reapFinished();
    void publishLocked();
    bool anySessions() const { return sessionCount_.load(std::memory_order_acquire) != 0; }

    uint16_t port_;
    std::weak_ptr<VirtualServer> virtualServer_;
    std::shared_ptr<DB::IDatabase> database_;
    const BotApiLimits limits_;
    // Touched by the accept thread only.
    Clock::time_point nextRevocationCheck_{};
    Clock::time_point refusalLoggedAt_{};
    Socket listenSocket_;
    std::atomic<bool> running_{false};
    std::thread acceptThread_;

    mutable std::mutex sessionMutex_;
    std::unordered_map<uint64_t, Entry> sessions_;
    std::vector<std::thread> finished_;
    // The table's sessions as one immutable list, replaced on every change, so a broadcast
    // holds the lock only to copy a pointer.
    std::shared_ptr<const SessionList> published_ = std::make_shared<const SessionList>();
    std::atomic<size_t> sessionCount_{0};
    std::atomic<uint64_t> nextSessionId_{1};
};

}  // namespace Brimwell
