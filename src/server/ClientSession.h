// ClientSession: one client's session: state, identity, the dispatch of its requests through
// the request table and its budgets, over a ClientTransport that carries its frames.
// onReceive/onMessage run on one receiving thread at a time; send/disconnect from any thread.
// Shared by the network core and the admitting virtual server; the transport ends with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/TokenBucket.h"
#include "protocol/FrameDecoder.h"
#include "server/ClientTransport.h"
#include "vserver/ClientLink.h"

namespace Brimwell {

class Server;
class VirtualServer;

enum class SessionState : uint8_t { Connected = 0, Greeting = 1, AwaitingAuth = 2, Authenticated = 3, Closed = 4 };

class ClientSession final : public ClientLink, public std::enable_shared_from_this<ClientSession> {
public:
    // Largest payload accepted before login: room for the largest valid Auth, far below the
    // frame limit, so connections that never log in cannot pin much memory.
    static constexpr uint32_t kMaxPayloadBeforeLogin = 512u << 10;

    ClientSession(std::shared_ptr<ClientTransport> transport, uint32_t clientId);
    ~ClientSession() override;
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    void setServer(Server* server) { server_ = server; }
    // The hosting server; null for a session driven without one.
    Server* server() const { return server_; }
    // One chunk of the client's byte stream (frames may span chunks).
    void onReceive(const uint8_t* bytes, size_t count);
    // One message of a transport that carries whole frames only (none may span messages).
    void onMessage(const uint8_t* bytes, size_t count);
    // Bytes held of a frame not yet complete (the receiving thread's view).
    size_t unfinishedFrameBytes() const { return decoder_.pendingBytes(); }
    // What this session adds to the server's count of unfinished-frame memory, and since when
    // (server clock; 0 while no frame is unfinished). Any thread.
    int64_t countedUnfinishedBytes() const { return countedUnfinished_.load(std::memory_order_relaxed); }
    int64_t unfinishedSince() const { return unfinishedSince_.load(std::memory_order_relaxed); }
    // Takes this session's part out of the server's count (returned); the receiving thread
    // counts only later changes from then on.
    int64_t takeCountedUnfinished() { return countedUnfinished_.exchange(0, std::memory_order_relaxed); }
    // The connection's last receive completion: the unfinished frame is freed and uncounted.
    void receiveEnded();
    // `held` bytes of memory are kept now for a frame not yet whole (by the decoder, or by a
    // transport whose messages carry whole frames); `newOne` when it began in this chunk.
    // The receiving thread's.
    void countUnfinished(size_t held, bool newOne);

    // Never blocks; frames keep their order. Past the transport's cap the client is
    // disconnected with "Send queue overflow".
    void send(std::span<const uint8_t> frame) override;
    void disconnect(std::string_view reason) override;

    uint32_t clientId() const override { return clientId_; }
    const std::string& remoteAddress() const override { return remoteAddress_; }
    SessionState state() const { return state_.load(std::memory_order_acquire); }
    void setState(SessionState state) { state_.store(state, std::memory_order_release); }
    bool closed() const override { return state() == SessionState::Closed; }

    ClientInfo info() const override;
    std::shared_ptr<VirtualServer> virtualServer() const override;
    void setVirtualServer(const std::shared_ptr<VirtualServer>& vs) override;
    std::string identity() const override;
    // The strings a login brings, stored together so readers never see half a login.
    void setLoginStrings(std::string identity, std::string authExtra1, std::string authExtra2);

    // Error (code 4, request refused) with a text for the user.
    void sendError(std::string_view text);

    // Whether the session still counts as not logged in for its address (see Server).
    void setLoginPending() { loginPending_.store(true, std::memory_order_relaxed); }
    bool clearLoginPending() { return loginPending_.exchange(false, std::memory_order_acq_rel); }

private:
    void changeInfo(const std::function<void(ClientInfo&)>& change) override;

    // Flood control of chat-like requests: false when this one is over the budget and dropped.
    bool withinFloodBudget(uint16_t type, bool chatLike);

    void handleFrame(const FrameView& frame);
    // Logs a framing fault and disconnects with its reason.
    void framingFailed(FrameFault fault);
    uint32_t maxPayload() const;
    // State Closed once, and the INFO line; false when the session was closed already.
    bool markClosed(std::string_view reason);

    const std::shared_ptr<ClientTransport> transport_;
    const uint32_t clientId_;
    const std::string remoteAddress_;
    Server* server_ = nullptr;

    // Touched only by the thread receiving for this session.
    FrameDecoder decoder_;
    TokenBucket floodBudget_;
    bool floodBudgetSet_ = false;
    int64_t floodErrorAllowedAt_ = INT64_MIN;
    size_t heldUnfinished_ = 0;  // unfinished-frame memory as last counted

    std::atomic<int64_t> countedUnfinished_{0};
    std::atomic<int64_t> unfinishedSince_{0};

    std::atomic<bool> loginPending_{false};
    std::atomic<SessionState> state_{SessionState::Connected};

    mutable std::mutex infoMutex_;
    ClientInfo info_;
    std::string identity_;
    std::weak_ptr<VirtualServer> virtualServer_;
};

}  // namespace Brimwell
