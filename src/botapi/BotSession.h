// BotSession: one bot connection: frame parsing, authentication by bot token, the commands,
// and an ordered non-blocking send path (events from any thread, results from its own).
// Its thread (run) owns receiving and flushing; send/requestStop from any thread. Shared by
// the BotAPI's session table and whoever is broadcasting to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/FailureBudget.h"
#include "db/IDatabase.h"
#include "platform/OutputQueue.h"
#include "platform/Socket.h"
#include "protocol/FrameDecoder.h"

namespace Brimwell {

class PacketReader;
class VirtualServer;

enum class BotCommandCode : uint8_t {
    SendText = 1,
    Kick = 2,
    Move = 3,
    ListClients = 4,
    ListChannels = 5,
    Ban = 6,
};

// What a command came to: the status and JSON text of its BotCommandResult.
struct BotResult {
    uint16_t status;
    std::string json;
};

class BotSession {
public:
    // Before authentication only a token is worth reading; larger frames end the session.
    static constexpr uint32_t kMaxUnauthenticatedPayload = 0x10002;

    // `socket` may be invalid (tests and fuzzing feed bytes through onReceive). Wrong tokens
    // count against `failures` (when given) for `remoteAddress`.
    BotSession(Socket socket, uint64_t sessionId, std::weak_ptr<VirtualServer> vs,
               std::shared_ptr<DB::IDatabase> database, std::string remoteAddress = {},
               std::shared_ptr<FailureBudget> failures = nullptr);
    ~BotSession();
    BotSession(const BotSession&) = delete;
    BotSession& operator=(const BotSession&) = delete;

    // The session thread: receives, dispatches and flushes until the peer leaves, the framing
    // fails, the queue overflows or requestStop; then removes the phantom user and closes.
    void run();
    void requestStop();

    // Parses and dispatches every complete frame; false once the framing failed.
    bool onReceive(const uint8_t* bytes, size_t count);

    // Never blocks: what the kernel does not take now is queued in order.
    void send(std::span<const uint8_t> frame);

    uint64_t sessionId() const { return sessionId_; }
    bool authenticated() const { return authenticated_.load(std::memory_order_acquire); }
    // The token's id and bot name; set before authenticated() turns true.
    int64_t botId() const { return botId_; }
    const std::string& botName() const { return botName_; }

private:
    void handleFrame(const FrameView& frame);
    void handleAuth(PacketReader& reader);
    void handleCommand(PacketReader& reader);
    BotResult runCommand(VirtualServer& vs, uint8_t command, std::string_view args);

    void wake();
    void close();

    Socket socket_;
    UniqueFd wakeFd_;  // eventfd: queued output or a stop request
    const uint64_t sessionId_;
    const std::weak_ptr<VirtualServer> virtualServer_;
    const std::shared_ptr<DB::IDatabase> database_;
    const std::string remoteAddress_;
    const std::shared_ptr<FailureBudget> failures_;

    // Written by the session thread before `authenticated_` is published.
    int64_t botId_ = 0;
    std::string botName_;
    std::string botDescription_;
    int32_t permissions_ = 0;  // stored; no command consults it
    std::atomic<bool> authenticated_{false};
    std::atomic<bool> running_{true};

    FrameDecoder decoder_;  // the session thread's

    mutable std::mutex sendMutex_;
    OutputQueue queue_;  // past its cap a bot that does not read is disconnected
    bool closed_ = false;
};

}  // namespace Brimwell
