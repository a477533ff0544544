// UdpVoiceServer: the one UDP voice socket shared by all virtual servers, its receive thread,
// the registry of virtual servers and the learned client endpoints; relays voice datagrams
// to the other members of the sender's channel and sends audio on behalf of the server.
// start/stop from the owner's thread; registration from any thread; sendServerAudio from
// plug-in threads. Held by value by the Server, stopped by Server::stop or its destruction.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/TokenBucket.h"
#include "platform/Socket.h"
#include "voice/VoiceGate.h"

namespace Brimwell {

class VirtualServer;

class UdpVoiceServer {
public:
    static constexpr size_t kHeaderSize = 20;
    static constexpr size_t kBufferSize = 2048;
    static constexpr uint32_t kServerClientId = 0xFFFF0000;
    static constexpr uint16_t kPcmFormat = 2;

    // `clock` drives the per-client budgets.
    explicit UdpVoiceServer(MonotonicClock clock = monotonicNanos);
    ~UdpVoiceServer();
    UdpVoiceServer(const UdpVoiceServer&) = delete;
    UdpVoiceServer& operator=(const UdpVoiceServer&) = delete;

    // Port 0 binds an ephemeral port; port() tells which.
    bool start(uint16_t port);
    void stop();
    uint16_t port() const { return port_.load(); }
    bool running() const { return running_.load(); }

    void registerServer(uint16_t id, const std::shared_ptr<VirtualServer>& vs);
    void unregisterServer(uint16_t id);

    // Drops what was learned about a client whose session has closed.
    void forgetClient(uint32_t clientId);

    void sendServerAudio(uint16_t virtualServerId, uint16_t channelId, const int16_t* samples, int32_t sampleCount);

    // Datagrams per second and burst allowed to each client (set before start).
    void setBudget(uint32_t perSecond, uint32_t burst);

    std::optional<VoiceEndpoint> endpointForTest(uint32_t clientId) const;
    // Datagrams dropped over a client's budget, and for another port than its recorded one.
    uint64_t overBudgetForTest() const;
    uint64_t heldForTest() const;
    size_t knownClientsForTest() const;

private:
    static constexpr unsigned kReceiveBatch = 32;
    static constexpr unsigned kSendBatch = 256;

    // One received batch and the sends it produces; owned by the receive thread, reused.
    struct Batch {
        std::array<std::array<uint8_t, kBufferSize>, kReceiveBatch> buffers;
        std::array<sockaddr_in, kReceiveBatch> sources;
        std::array<iovec, kReceiveBatch> receiveIov;
        std::array<mmsghdr, kReceiveBatch> receiveMsgs;
        std::array<sockaddr_in, kSendBatch> targets;
        std::array<iovec, kSendBatch> sendIov;
        std::array<mmsghdr, kSendBatch> sendMsgs;
        unsigned pending = 0;
        std::vector<sockaddr_in> recipients;
    };

    void receiveLoop();
    void relay(Batch& batch, unsigned index, size_t length);
    std::shared_ptr<VirtualServer> findServer(uint16_t id) const;
    void flush(Batch& batch);

    Socket socket_;
    // Held shared by senders outside the receive thread, exclusively to close the socket.
    mutable std::shared_mutex socketMutex_;
    std::thread receiveThread_;
    std::atomic<bool> running_{false};
    std::atomic<uint16_t> port_{0};

    mutable std::mutex serversMutex_;
    // Non-owning: a removed virtual server dies with its last owner, never inside a relay.
    std::unordered_map<uint16_t, std::weak_ptr<VirtualServer>> servers_;

    mutable std::mutex endpointsMutex_;
    VoiceGate gate_;
    const MonotonicClock clock_;  // for the budgets

    std::unique_ptr<Batch> batch_;

    static std::atomic<uint32_t> sequence_;
};

}  // namespace Brimwell
