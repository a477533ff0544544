// UdpVoiceServer: the one UDP voice socket shared by all virtual servers, its receive thread,
// the registry of virtual servers and the learned client endpoints; relays voice datagrams
// to the other members of the sender's channel, whether they take voice by UDP or on their
// control connection (browsers: VoiceSink), and sends audio on behalf of the server.
// start/stop from the owner's thread; registration from any thread; sendServerAudio from
// plug-in threads; relayStream from the workers. The receive thread takes no lock a network worker holds: it reads the
// registry and channel membership from snapshots, knows the clients it admitted, and hears of
// departed ones through a list it only ever tries to lock.
// Held by value by the Server, stopped by Server::stop or its destruction.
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
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Snapshot.h"
#include "base/TokenBucket.h"
#include "voice/DatagramSocket.h"
#include "voice/VoiceGate.h"
#include "voice/VoiceSink.h"

namespace Brimwell {

class ClientLink;
class VirtualServer;
struct VirtualServerCounters;

class UdpVoiceServer {
public:
    static constexpr size_t kHeaderSize = 20;
    static constexpr size_t kBufferSize = 2048;
    static constexpr uint32_t kServerClientId = 0xFFFF0000;
    static constexpr uint16_t kPcmFormat = 2;
    // Holds about a second of datagrams at 400 speakers, so a relay thread the scheduler keeps
    // waiting drops nothing.
    static constexpr int kDefaultReceiveBufferBytes = 4 << 20;

    // `clock` drives the per-client budgets.
    explicit UdpVoiceServer(MonotonicClock clock = monotonicNanos);
    ~UdpVoiceServer();
    UdpVoiceServer(const UdpVoiceServer&) = delete;
    UdpVoiceServer& operator=(const UdpVoiceServer&) = delete;

    // Port 0 binds an ephemeral port; port() tells which. A receive buffer smaller than asked
    // for (the kernel caps it at net.core.rmem_max) is logged as a WARN.
    bool start(uint16_t port, int receiveBufferBytes = kDefaultReceiveBufferBytes);
    // Relays on a socket the caller opened (port() stays 0): the same receive thread and checks.
    bool start(std::unique_ptr<DatagramSocket> socket);
    void stop();
    uint16_t port() const { return port_.load(); }
    // The receive buffer the kernel granted (in the units of the request), 0 before start.
    int receiveBufferBytes() const { return receiveBufferBytes_.load(); }
    bool running() const { return running_.load(); }

    void registerServer(uint16_t id, const std::shared_ptr<VirtualServer>& vs);
    void unregisterServer(uint16_t id);

    // Drops what was learned about a client whose session has closed (after its removal from
    // its virtual server). Never waits for the receive thread: the relay forgets it after the
    // batch it is working on.
    void forgetClient(uint32_t clientId);

    // From now on `sink` takes the voice of `clientId`, which sends its own on its control
    // connection (relayStream) and never by UDP.
    void attachStream(uint32_t clientId, std::weak_ptr<VoiceSink> sink);
    // A voice datagram `sender` sent on its control connection: the checks, budget, counters
    // and delivery of a UDP datagram, with the sender's own connection in place of an address.
    void relayStream(const ClientLink& sender, std::span<const uint8_t> datagram);

    void sendServerAudio(uint16_t virtualServerId, uint16_t channelId, const int16_t* samples, int32_t sampleCount);

    // Datagrams per second and burst allowed to each client (set before start).
    void setBudget(uint32_t perSecond, uint32_t burst);

    std::optional<VoiceEndpoint> endpointForTest(uint32_t clientId) const;
    // Datagrams dropped over a client's budget, and for another port than its recorded one.
    uint64_t overBudgetForTest() const;
    uint64_t heldForTest() const;
    size_t knownClientsForTest() const;

private:
    // A receive takes what a burst left queued (up to 64 datagrams); the sends it produces go
    // out in calls of up to 1,024 (the kernel's limit per call).
    static constexpr unsigned kReceiveBatch = 64;
    static constexpr unsigned kSendBatch = 1024;
    // Departures queued while the relay is idle; more are forgotten by the departing thread.
    static constexpr size_t kMaxQueuedDepartures = 1024;

    // Where one datagram goes; reused, so a relay allocates nothing once the largest channel
    // was seen.
    struct Recipients {
        std::vector<sockaddr_in> udp;
        std::vector<std::shared_ptr<VoiceSink>> sinks;
        void clear() {
            udp.clear();
            sinks.clear();
        }
    };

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
        Recipients recipients;
        std::vector<uint32_t> departed;
    };

    using Servers = std::unordered_map<uint16_t, std::weak_ptr<VirtualServer>>;

    void receiveLoop();
    void relay(Batch& batch, unsigned index, size_t length);
    std::shared_ptr<VirtualServer> findServer(uint16_t id) const;
    void flush(Batch& batch);
    // The members other than `except` and where each takes voice; endpointsMutex_ held.
    void collectLocked(const std::vector<uint32_t>& members, uint32_t except, Recipients& out) const;
    // Sends to every recipient now (the UDP ones in calls of up to kSendBatch), counted.
    void sendNow(Recipients& recipients, std::span<const uint8_t> datagram, VirtualServerCounters& counters);
    // Hands the datagram to each sink, counting those that dropped it as slow; returns how many
    // took it.
    static uint64_t deliver(std::vector<std::shared_ptr<VoiceSink>>& sinks, std::span<const uint8_t> datagram,
                            VirtualServerCounters& counters);
    // The receive thread's turn: forgets the departed clients unless a worker is adding one.
    void forgetDeparted();

    std::unique_ptr<DatagramSocket> socket_;
    // Held shared by senders outside the receive thread, exclusively to close the socket.
    mutable std::shared_mutex socketMutex_;
    std::thread receiveThread_;
    std::atomic<bool> running_{false};
    std::atomic<uint16_t> port_{0};

    // Serialises registrations; readers load the snapshot without it.
    mutable std::mutex serversMutex_;
    // Non-owning: a removed virtual server dies with its last owner, never inside a relay.
    Snapshot<Servers> servers_;

    // Taken by the receive thread, plug-in threads (server audio), workers relaying a browser's
    // voice and, only when the relay has left departures queued for long, the thread of a
    // departing client.
    mutable std::mutex endpointsMutex_;
    VoiceGate gate_;
    std::atomic<int> receiveBufferBytes_{0};

    std::mutex departedMutex_;  // the receive thread only tries it
    std::vector<uint32_t> departed_;
    std::atomic<bool> anyDeparted_{false};
    const MonotonicClock clock_;  // for the budgets

    std::unique_ptr<Batch> batch_;

    static std::atomic<uint32_t> sequence_;
};

}  // namespace Brimwell
