// ClientSession: one client's control connection: frame parser, ordered non-blocking send
// path with an output queue, disconnect, and the dispatcher of received requests.
// onReceive runs on one worker at a time; send/disconnect from any thread. Shared by the
// network core and the admitting virtual server; the socket closes with the last holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/TokenBucket.h"
#include "platform/Socket.h"
#include "vserver/ClientLink.h"

namespace Brimwell {

class ClientSession;
class CompletionPort;
class PacketReader;
class Server;
class VirtualServer;

enum class SessionState : uint8_t { Connected = 0, Greeting = 1, AwaitingAuth = 2, Authenticated = 3, Closed = 4 };

// One worker's turn: while it lives on a thread, frames sent from that thread are queued in
// their sessions, and its end writes each listed session once, so everything a turn sends to
// one client leaves in one system call. Only the network core's workers open turns.
class OutputTurn {
public:
    OutputTurn();
    ~OutputTurn();  // flushes
    OutputTurn(const OutputTurn&) = delete;
    OutputTurn& operator=(const OutputTurn&) = delete;

    void flush();
    static OutputTurn* current();
    void list(std::shared_ptr<ClientSession> session) { sessions_.push_back(std::move(session)); }

private:
    OutputTurn* previous_;
    std::vector<std::shared_ptr<ClientSession>> sessions_;
};

class ClientSession final : public ClientLink, public std::enable_shared_from_this<ClientSession> {
public:
    // Past this many queued bytes a client that does not read is disconnected.
    static constexpr size_t kSendQueueCap = 8u << 20;
    // Largest payload accepted before login: room for the largest valid Auth, far below the
    // frame limit, so connections that never log in cannot pin much memory.
    static constexpr uint32_t kMaxPayloadBeforeLogin = 512u << 10;

    ClientSession(Socket socket, uint32_t clientId, std::string remoteAddress);
    ~ClientSession() override;
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    void setServer(Server* server) { server_ = server; }
    // The hosting server; null for a session driven without one.
    Server* server() const { return server_; }
    // With a port, output the kernel does not take is flushed when the socket turns writable.
    void attachPort(std::shared_ptr<CompletionPort> port);

    void onReceive(const uint8_t* bytes, size_t count);
    void handlePacket(uint16_t type, const uint8_t* payload, uint32_t length);

    // Never blocks: what the kernel does not take now is queued in order. On a worker inside
    // an OutputTurn the frame is only queued, and the turn writes everything at its end.
    void send(std::span<const uint8_t> frame) override;
    // Writes what this session queued during the turn that listed it.
    void flushTurn();
    void disconnect(std::string_view reason) override;
    // The writable completion of the network core.
    void onWritable();

    uint32_t clientId() const override { return clientId_; }
    const std::string& remoteAddress() const override { return remoteAddress_; }
    int fd() const { return socket_.fd(); }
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

    size_t queuedBytesForTest() const;
    // Every later frame goes to `sink` (in order, one call per send) instead of the socket,
    // so a session can be driven in-process without one.
    using SendSink = std::function<void(std::span<const uint8_t>)>;
    void captureSendsForTest(SendSink sink);

    // Whether the session still counts as not logged in for its address (see Server).
    void setLoginPending() { loginPending_.store(true, std::memory_order_relaxed); }
    bool clearLoginPending() { return loginPending_.exchange(false, std::memory_order_acq_rel); }

private:
    void changeInfo(const std::function<void(ClientInfo&)>& change) override;

    // Flood control of chat-like requests: false when this one is over the budget and dropped.
    bool withinFloodBudget(uint16_t type, bool chatLike);

    size_t queuedLocked() const { return out_.size() - outSent_; }
    // Appends `frame`; false (and the session closed) when that passes the queue cap.
    bool queueLocked(std::span<const uint8_t> frame);
    bool flushLocked();
    void armWritableLocked();
    // The close steps: state Closed once, the INFO line, the socket shut down (its fd stays
    // reserved until the session dies so a stale sender can never hit a reused descriptor).
    bool markClosed(std::string_view reason);
    void shutdownLocked();
    size_t parseFrames(const uint8_t* data, size_t size);

    Socket socket_;
    const uint32_t clientId_;
    const std::string remoteAddress_;
    Server* server_ = nullptr;

    std::vector<uint8_t> receiveBuffer_;
    bool framingFailed_ = false;
    std::atomic<bool> loginPending_{false};
    // Touched only by the worker running onReceive.
    TokenBucket floodBudget_;
    bool floodBudgetSet_ = false;
    int64_t floodErrorAllowedAt_ = INT64_MIN;
    std::atomic<SessionState> state_{SessionState::Connected};

    mutable std::mutex sendMutex_;
    // Bytes not yet taken by the kernel, in order; the first outSent_ of them are already sent.
    std::vector<uint8_t> out_;
    size_t outSent_ = 0;
    bool shutDown_ = false;
    bool writeArmed_ = false;
    bool inTurn_ = false;  // listed by some worker's OutputTurn, which will flush it
    std::shared_ptr<CompletionPort> port_;
    Socket writeHandle_;  // dup of the socket: its own one-shot write registration
    SendSink sendSink_;

    mutable std::mutex infoMutex_;
    ClientInfo info_;
    std::string identity_;
    std::weak_ptr<VirtualServer> virtualServer_;
};

}  // namespace Brimwell
