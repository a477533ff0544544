/*
 * Relays voice datagrams between the clients of registered virtual servers. A receive thread reads
 * batches from a DatagramSocket, checks each datagram's header, its sender's address and its rate
 * budget through the VoiceGate, and sends it to the other members of its channel: over UDP to
 * known endpoints, or else through VoiceSink connections. relayStream does the same for datagrams
 * that arrive on a client's connection, and sendServerAudio builds PCM datagrams from the server
 * itself. The server map is copy-on-write behind an atomic pointer, gate_ is guarded by
 * endpointsMutex_ and socket_ by socketMutex_, while departures queue under departedMutex_ and are
 * applied by the receive thread between batches.
 */
#include "voice/UdpVoiceServer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Logger.h"
#include "base/Metrics.h"
#include "platform/OutputQueue.h"
#include "platform/Socket.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

// Shared by all instances; fetch_add gives each server-audio datagram a distinct number, wrapping
// after 2^32.
std::atomic<uint32_t> UdpVoiceServer::sequence_{0};

namespace {

// The send buffer asked for: 2 MiB.
constexpr int kSendBufferBytes = 0x200000;

// Asks for `bytes` and returns what the kernel took. The FORCE option passes the system's cap
// when the process may (CAP_NET_ADMIN), as for the operator who configured the size; otherwise
// the cap stands. The kernel reports twice the size it took (its bookkeeping share).
int setBufferSize(int fd, int option, int forceOption, int bytes) {
    // The FORCE option is tried first, and the capped option is used if it is refused. Example:
    // asking for 4 MiB under a 1 MiB cap, the kernel reports 2 MiB and this returns 1 MiB. It
    // returns 0 if the size cannot be read back.
    if (::setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    }
    int reported = 0;
    socklen_t length = sizeof reported;
    if (::getsockopt(fd, SOL_SOCKET, option, &reported, &length) != 0) return 0;
    return reported / 2;
}

// Header fields are little-endian, low byte first. Example: the bytes 0x34 0x12 read as 0x1234.
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Writes the low 16 bits first, then the high 16 bits.
void putU32(uint8_t* p, uint32_t v) {
    putU16(p, static_cast<uint16_t>(v));
    putU16(p + 2, static_cast<uint16_t>(v >> 16));
}

// False when the text is not a dotted IPv4 address, so such a control address never matches.
bool sameAddress(const std::string& text, in_addr address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 && parsed.s_addr == address.s_addr;
}

// VoiceEndpoint holds the address and port in host order; they are converted to network order
// here.
sockaddr_in toSockaddr(const VoiceEndpoint& endpoint) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(endpoint.address);
    addr.sin_port = htons(endpoint.port);
    return addr;
}

// The message points at the caller's buffer and target without copying them, so both must outlive
// the send. Zeroing msg leaves the flags and control fields empty.
void fillSend(mmsghdr& msg, iovec& iov, sockaddr_in& target, const uint8_t* data, size_t length) {
    iov.iov_base = const_cast<uint8_t*>(data);
    iov.iov_len = length;
    msg = {};
    msg.msg_hdr.msg_name = &target;
    msg.msg_hdr.msg_namelen = sizeof target;
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
}

// Wraps the bound kernel socket; the descriptor lives as long as socket_.
class UdpSocket final : public DatagramSocket {
public:
    explicit UdpSocket(Socket socket) : socket_(std::move(socket)) {}
    int receive(mmsghdr* msgs, unsigned count) override {
        return ::recvmmsg(socket_.fd(), msgs, count, MSG_WAITFORONE, nullptr);
    }
    int send(mmsghdr* msgs, unsigned count) override { return ::sendmmsg(socket_.fd(), msgs, count, MSG_NOSIGNAL); }
    void shutdown() override { ::shutdown(socket_.fd(), SHUT_RDWR); }

private:
    Socket socket_;
};

// A recipient the kernel refuses is skipped; the others are still served.
void sendAll(DatagramSocket& socket, mmsghdr* msgs, unsigned count) {
    unsigned done = 0;
    while (done < count) {
        const int sent = socket.send(msgs + done, count - done);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            ++done;
        }
    }
}

// Errors that say the socket itself is gone; anything else (ICMP reports, memory pressure,
// signals) passes and relaying goes on.
bool fatalReceiveError(int error) { return error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL; }

}  // namespace

// clock_ gives the timestamps the gate uses for rate budgets.
UdpVoiceServer::UdpVoiceServer(MonotonicClock clock) : clock_(clock) {}

UdpVoiceServer::~UdpVoiceServer() { stop(); }

bool UdpVoiceServer::start(uint16_t port, int receiveBufferBytes) {
    // Refuses to start while running, or while a stopped thread still has to be joined.
    if (running_.load() || receiveThread_.joinable()) return false;
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        log(LogLevel::ERROR, "UDP: failed to create socket");
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        log(LogLevel::ERROR, "UDP: bind failed on port {}", port);
        return false;
    }
    // A smaller grant is kept and only warned about; receiveBufferBytes_ records the size actually
    // granted.
    const int granted = setBufferSize(socket.fd(), SO_RCVBUF, SO_RCVBUFFORCE, receiveBufferBytes);
    if (granted < receiveBufferBytes) {
        log(LogLevel::WARN, "UDP: receive buffer is {} bytes, not the {} configured; raise net.core.rmem_max", granted,
            receiveBufferBytes);
    }
    receiveBufferBytes_.store(granted);
    setBufferSize(socket.fd(), SO_SNDBUF, SO_SNDBUFFORCE, kSendBufferBytes);
    // Reads the port back, since asking for port 0 lets the kernel pick one.
    const uint16_t bound = localPort(socket.fd());
    port_.store(bound);
    // running_ is still false here, so this second start succeeds.
    start(std::make_unique<UdpSocket>(std::move(socket)));
    log(LogLevel::INFO, "UDP voice server listening on port {}", bound);
    return true;
}

bool UdpVoiceServer::start(std::unique_ptr<DatagramSocket> socket) {
    if (running_.load() || receiveThread_.joinable()) return false;
    {
        // The exclusive lock keeps relayStream and sendServerAudio, which hold it shared, from
        // seeing the pointer change under them.
        std::unique_lock lock(socketMutex_);
        socket_ = std::move(socket);
    }
    // The Batch is allocated once and reused across restarts.
    if (!batch_) batch_ = std::make_unique<Batch>();
    running_.store(true);
    // A normal return from receiveLoop ends the thread; an exception is logged and the loop is
    // entered again while running_ holds.
    receiveThread_ = std::thread([this] {
        // An error on one datagram must not end voice for everyone: log it and receive on.
        while (running_.load()) {
            try {
                receiveLoop();
                return;
            } catch (const std::exception& e) {
                log(LogLevel::ERROR, "UDP: relay error: {}", e.what());
            }
        }
    });
    return true;
}

void UdpVoiceServer::stop() {
    // exchange lets only the first caller stop, so a stop after stop, or from the destructor, does
    // nothing.
    if (!running_.exchange(false)) return;
    // Shutting the socket down wakes the blocked receive; the descriptor closes only after
    // the receive thread has left it, so no other thread's descriptor can be hit.
    socket_->shutdown();
    if (receiveThread_.joinable()) receiveThread_.join();
    std::unique_lock lock(socketMutex_);
    socket_.reset();
}

// The writer copies the whole map, changes the copy and publishes it, so findServer never locks.
// serversMutex_ only orders writers, so none loses another's change.
void UdpVoiceServer::registerServer(uint16_t id, const std::shared_ptr<VirtualServer>& vs) {
    std::lock_guard lock(serversMutex_);
    auto next = std::make_shared<Servers>(*servers_.load());
    (*next)[id] = vs;
    servers_.store(std::move(next));
}

void UdpVoiceServer::unregisterServer(uint16_t id) {
    std::lock_guard lock(serversMutex_);
    auto next = std::make_shared<Servers>(*servers_.load());
    next->erase(id);
    servers_.store(std::move(next));
}

std::shared_ptr<VirtualServer> UdpVoiceServer::findServer(uint16_t id) const {
    const std::shared_ptr<const Servers> servers = servers_.load();
    const auto it = servers->find(id);
    // Entries are weak, so a server that was destroyed but never unregistered reads as unknown.
    return it == servers->end() ? nullptr : it->second.lock();
}

// Like every access to gate_, this runs under endpointsMutex_.
void UdpVoiceServer::setBudget(uint32_t perSecond, uint32_t burst) {
    std::lock_guard lock(endpointsMutex_);
    gate_.setBudget(perSecond, burst);
}

// The test accessors read gate_ under the same lock the relay takes.
std::optional<VoiceEndpoint> UdpVoiceServer::endpointForTest(uint32_t clientId) const {
    std::lock_guard lock(endpointsMutex_);
    const VoiceEndpoint* endpoint = gate_.endpoint(clientId);
    if (endpoint == nullptr) return std::nullopt;
    return *endpoint;
}

uint64_t UdpVoiceServer::overBudgetForTest() const {
    std::lock_guard lock(endpointsMutex_);
    return gate_.overBudget();
}

uint64_t UdpVoiceServer::heldForTest() const {
    std::lock_guard lock(endpointsMutex_);
    return gate_.held();
}

size_t UdpVoiceServer::knownClientsForTest() const {
    std::lock_guard lock(endpointsMutex_);
    return gate_.size();
}

// Queues the departure for the receive thread, so a worker closing a session normally takes only
// departedMutex_. The flag lets receiveLoop check for work without locking.
void UdpVoiceServer::forgetClient(uint32_t clientId) {
    std::vector<uint32_t> overdue;
    {
        std::lock_guard lock(departedMutex_);
        departed_.push_back(clientId);
        anyDeparted_.store(true, std::memory_order_relaxed);
        if (departed_.size() < kMaxQueuedDepartures) return;
        overdue.swap(departed_);
        anyDeparted_.store(false, std::memory_order_relaxed);
    }
    // The relay has not taken the list for a thousand departures: it is idle, nothing waits here.
    std::lock_guard lock(endpointsMutex_);
    for (uint32_t id : overdue) gate_.forget(id);
}

// Runs only on the receive thread, because it uses batch_. Swapping the vectors keeps the capacity
// of both.
void UdpVoiceServer::forgetDeparted() {
    std::vector<uint32_t>& departed = batch_->departed;
    departed.clear();
    {
        std::unique_lock lock(departedMutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;  // a worker is adding one: the next batch takes them
        departed.swap(departed_);
        anyDeparted_.store(false, std::memory_order_relaxed);
    }
    std::lock_guard lock(endpointsMutex_);
    for (uint32_t id : departed) gate_.forget(id);
}

// A sink is used for this client only while it has no UDP endpoint.
void UdpVoiceServer::attachStream(uint32_t clientId, std::weak_ptr<VoiceSink> sink) {
    std::lock_guard lock(endpointsMutex_);
    gate_.attachSink(clientId, std::move(sink));
}

// The caller must hold endpointsMutex_. A member with a UDP endpoint is reached over UDP only, one
// without gets its sink, and one with neither is skipped.
void UdpVoiceServer::collectLocked(const std::vector<uint32_t>& members, uint32_t except, Recipients& out) const {
    for (uint32_t id : members) {
        if (id == except) continue;
        if (const VoiceEndpoint* endpoint = gate_.endpoint(id)) {
            out.udp.push_back(toSockaddr(*endpoint));
        } else if (auto sink = gate_.sink(id)) {
            out.sinks.push_back(std::move(sink));
        }
    }
}

// A false return from deliverVoice counts as a slow-reader drop; the result counts only the
// deliveries that were accepted.
uint64_t UdpVoiceServer::deliver(std::vector<std::shared_ptr<VoiceSink>>& sinks, std::span<const uint8_t> datagram,
                                 VirtualServerCounters& counters) {
    uint64_t delivered = 0;
    for (const auto& sink : sinks) {
        if (sink->deliverVoice(datagram)) {
            ++delivered;
        } else {
            countVoiceDrop(VoiceDrop::SlowReader);
            bump(counters.voiceDropped);
        }
    }
    sinks.clear();  // no connection is kept alive by the relay between datagrams
    return delivered;
}

// The caller holds socketMutex_ shared. Recipients go in chunks of at most kSendBatch, the last
// one holding the remainder. With udp empty the loop never touches socket_, so a null socket is
// never used.
void UdpVoiceServer::sendNow(Recipients& recipients, std::span<const uint8_t> datagram, VirtualServerCounters& counters) {
    std::array<iovec, kSendBatch> iov;
    std::array<mmsghdr, kSendBatch> msgs;
    for (size_t at = 0; at < recipients.udp.size(); at += kSendBatch) {
        const unsigned count = static_cast<unsigned>(std::min<size_t>(kSendBatch, recipients.udp.size() - at));
        for (unsigned i = 0; i < count; ++i)
            fillSend(msgs[i], iov[i], recipients.udp[at + i], datagram.data(), datagram.size());
        sendAll(*socket_, msgs.data(), count);
    }
    // Every UDP recipient counts as relayed whether or not its send went through; sinks count only
    // when they accepted the datagram.
    const uint64_t relayed = recipients.udp.size() + deliver(recipients.sinks, datagram, counters);
    bump(metrics().voiceRelayed, relayed);
    bump(counters.voiceRelayed, relayed);
}

void UdpVoiceServer::relayStream(const ClientLink& sender, std::span<const uint8_t> datagram) {
    bump(metrics().voiceReceived);
    const uint8_t* data = datagram.data();
    const size_t length = datagram.size();
    // As on UDP, where a datagram longer than the buffer arrives cut short and is dropped.
    if (length < kHeaderSize || length > kBufferSize || readU16(data + 18) > length - kHeaderSize)
        return countVoiceDrop(VoiceDrop::Malformed);
    const uint32_t clientId = readU32(data);
    const uint16_t virtualServerId = readU16(data + 4);
    const uint16_t channelId = readU16(data + 6);
    // The connection is the sender's proof of who it is: it speaks for itself only.
    if (clientId != sender.clientId()) {
        log(LogLevel::TRACE, "UDP: dropped datagram of client {} claiming client {}", sender.clientId(), clientId);
        return countVoiceDrop(VoiceDrop::WrongAddress);
    }
    const std::shared_ptr<VirtualServer> vs = findServer(virtualServerId);
    if (!vs) return countVoiceDrop(VoiceDrop::UnknownSession);
    const auto drop = [&vs](VoiceDrop reason) {
        countVoiceDrop(reason);
        bump(vs->counters().voiceDropped);
    };
    // The sender must be the very ClientLink registered under that id, not merely one with the
    // same id.
    if (vs->findClient(clientId).get() != &sender) return drop(VoiceDrop::UnknownSession);
    const auto members = vs->channels().memberSnapshot(channelId);
    // Membership comes from a snapshot taken before the lock, and the same snapshot supplies the
    // recipients.
    const bool member = members && std::find(members->begin(), members->end(), clientId) != members->end();

    // thread_local reuse keeps the vectors' capacity between calls.
    thread_local Recipients recipients;
    recipients.clear();
    {
        std::lock_guard lock(endpointsMutex_);
        if (sender.closed()) return drop(VoiceDrop::UnknownSession);
        // The budget is charged before membership is checked, so a non-member's datagrams still
        // use it up.
        if (gate_.admitStream(clientId, clock_()) == VoiceGate::Verdict::OverBudget)
            return drop(VoiceDrop::OverBudget);
        if (!member) return drop(VoiceDrop::NotMember);
        collectLocked(*members, clientId, recipients);
    }
    std::shared_lock socketLock(socketMutex_);
    if (!socket_) recipients.udp.clear();  // the relay is stopped: browsers still hear each other
    sendNow(recipients, datagram, vs->counters());
}

void UdpVoiceServer::receiveLoop() {
    Batch& batch = *batch_;
    DatagramSocket& socket = *socket_;
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        batch.receiveIov[i] = {batch.buffers[i].data(), kBufferSize};
        batch.receiveMsgs[i] = {};
        batch.receiveMsgs[i].msg_hdr.msg_name = &batch.sources[i];
        batch.receiveMsgs[i].msg_hdr.msg_iov = &batch.receiveIov[i];
        batch.receiveMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (running_.load(std::memory_order_relaxed)) {
        // msg_namelen is overwritten by the kernel, so it is reset before every receive.
        for (auto& msg : batch.receiveMsgs) msg.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        const int received = socket.receive(batch.receiveMsgs.data(), kReceiveBatch);
        // After stop the receive woken by shutdown returns, and its result is thrown away.
        if (!running_.load()) break;
        if (received < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            log(LogLevel::TRACE, "UDP: recvfrom error {}", error);
            if (fatalReceiveError(error)) break;
            continue;
        }
        // Counted before any checks, so malformed datagrams are included.
        bump(metrics().voiceReceived, static_cast<uint64_t>(received));
        // Voice for browsers is queued on their connections during the batch and written once
        // per connection at its end.
        OutputTurn turn;
        for (int i = 0; i < received; ++i) {
            const msghdr& header = batch.receiveMsgs[i].msg_hdr;
            // A datagram longer than the buffer arrives cut short: never forward a fragment.
            if ((header.msg_flags & MSG_TRUNC) != 0 || header.msg_namelen != sizeof(sockaddr_in)) {
                countVoiceDrop(VoiceDrop::Malformed);
                continue;
            }
            relay(batch, static_cast<unsigned>(i), batch.receiveMsgs[i].msg_len);
        }
        flush(batch);
        if (anyDeparted_.load(std::memory_order_relaxed)) forgetDeparted();
    }
}

// There is no upper length check here: a datagram fits kBufferSize, and truncated ones were
// already dropped.
void UdpVoiceServer::relay(Batch& batch, unsigned index, size_t length) {
    const uint8_t* data = batch.buffers[index].data();
    if (length < kHeaderSize || readU16(data + 18) > length - kHeaderSize) return countVoiceDrop(VoiceDrop::Malformed);
    const uint32_t clientId = readU32(data);
    const uint16_t virtualServerId = readU16(data + 4);
    const uint16_t channelId = readU16(data + 6);
    const sockaddr_in& from = batch.sources[index];

    const std::shared_ptr<VirtualServer> vs = findServer(virtualServerId);
    if (!vs) {
        log(LogLevel::TRACE, "UDP: dropped datagram of client {} for unknown VS {}", clientId, virtualServerId);
        return countVoiceDrop(VoiceDrop::UnknownSession);
    }
    const auto drop = [&vs](VoiceDrop reason) {
        countVoiceDrop(reason);
        bump(vs->counters().voiceDropped);
    };
    // Converted to host order to match the endpoints the gate keeps.
    const VoiceEndpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    const auto members = vs->channels().memberSnapshot(channelId);
    const bool member = members && std::find(members->begin(), members->end(), clientId) != members->end();

    batch.recipients.clear();             // keeps its capacity: no allocation once the largest channel was seen
    std::shared_ptr<ClientLink> session;  // released after the lock below
    std::unique_lock lock(endpointsMutex_);
    // Only an admitted client, from the address its control connection comes from, may
    // announce an endpoint or speak: a forged clientId would otherwise steal its voice. The
    // first datagram asks the virtual server's registry; the record it leaves answers for the
    // later ones until the client departs.
    switch (gate_.sender(clientId, virtualServerId, source.address)) {
        case VoiceGate::Sender::Recorded: break;
        case VoiceGate::Sender::OtherAddress:
            log(LogLevel::TRACE, "UDP: dropped datagram claiming client {} on VS {}", clientId, virtualServerId);
            return drop(VoiceDrop::WrongAddress);
        case VoiceGate::Sender::Unknown:
            // The lock is released while the virtual server is asked, so endpointsMutex_ is never
            // held across findClient.
            lock.unlock();
            session = vs->findClient(clientId);
            if (!session || !sameAddress(session->remoteAddress(), from.sin_addr)) {
                log(LogLevel::TRACE, "UDP: dropped datagram claiming client {} on VS {}", clientId, virtualServerId);
                return drop(session ? VoiceDrop::WrongAddress : VoiceDrop::UnknownSession);
            }
            lock.lock();
            // A session is marked closed before its departure is announced: one that raced
            // the close must not be recorded again, or its record would never be forgotten.
            if (session->closed()) return drop(VoiceDrop::UnknownSession);
            break;
    }
    // The gate records or checks the source endpoint and charges the budget. EndpointHeld means
    // the client's endpoint is already held at another port.
    switch (gate_.admit(clientId, source, clock_(), virtualServerId)) {
        case VoiceGate::Verdict::Relay: break;
        case VoiceGate::Verdict::OverBudget: return drop(VoiceDrop::OverBudget);
        case VoiceGate::Verdict::EndpointHeld:
            log(LogLevel::TRACE, "UDP: dropped datagram of client {} from another port {}", clientId, source.port);
            return drop(VoiceDrop::WrongAddress);
    }
    if (!member) return drop(VoiceDrop::NotMember);
    collectLocked(*members, clientId, batch.recipients);
    // The lock is released before sends are queued and sinks are called.
    lock.unlock();
    // The virtual server's UDP count is bumped when sends are queued, and the metrics count when
    // they are flushed.
    bump(vs->counters().voiceRelayed, batch.recipients.udp.size());
    for (const sockaddr_in& target : batch.recipients.udp) {
        // A full batch is flushed first, so at most kSendBatch messages are pending. They point
        // into batch.buffers, and receiveLoop flushes at the end of each batch, before the buffers
        // are filled again.
        if (batch.pending == kSendBatch) flush(batch);
        const unsigned i = batch.pending++;
        batch.targets[i] = target;
        fillSend(batch.sendMsgs[i], batch.sendIov[i], batch.targets[i], data, length);
    }
    const uint64_t delivered = deliver(batch.recipients.sinks, {data, length}, vs->counters());
    bump(metrics().voiceRelayed, delivered);
    bump(vs->counters().voiceRelayed, delivered);
}

// Counts every message handed to sendAll, including any it skipped.
void UdpVoiceServer::flush(Batch& batch) {
    if (batch.pending == 0) return;
    bump(metrics().voiceRelayed, batch.pending);
    sendAll(*socket_, batch.sendMsgs.data(), batch.pending);
    batch.pending = 0;
}

// May be called from any thread. socketMutex_ is held shared for the whole call, so stop cannot
// release socket_ during the send.
void UdpVoiceServer::sendServerAudio(uint16_t virtualServerId, uint16_t channelId, const int16_t* samples,
                                     int32_t sampleCount) {
    if (samples == nullptr || sampleCount <= 0) return;
    std::shared_lock socketLock(socketMutex_);
    if (!socket_) return;
    const std::shared_ptr<VirtualServer> vs = findServer(virtualServerId);
    if (!vs) return;
    const auto members = vs->channels().memberSnapshot(channelId);
    if (!members || members->empty()) return;

    // Each sample is two bytes. Example: 480 samples give a 960-byte payload.
    const auto payloadLength = static_cast<uint16_t>(static_cast<uint32_t>(sampleCount) * 2u);
    std::vector<uint8_t> datagram(kHeaderSize + payloadLength);
    uint8_t* d = datagram.data();
    putU32(d, kServerClientId);
    putU16(d + 4, virtualServerId);
    putU16(d + 6, channelId);
    putU32(d + 8, sequence_.fetch_add(1));
    putU32(d + 12, 0);
    putU16(d + 16, kPcmFormat);
    putU16(d + 18, payloadLength);
    // Each sample is written little-endian as the bits of its 16-bit value.
    for (size_t i = 0; i < payloadLength / 2u; ++i) putU16(d + kHeaderSize + 2 * i, static_cast<uint16_t>(samples[i]));

    Recipients recipients;
    {
        std::lock_guard lock(endpointsMutex_);
        collectLocked(*members, kServerClientId, recipients);
    }
    std::vector<iovec> iov(recipients.udp.size());
    std::vector<mmsghdr> msgs(recipients.udp.size());
    for (size_t i = 0; i < recipients.udp.size(); ++i) fillSend(msgs[i], iov[i], recipients.udp[i], d, datagram.size());
    sendAll(*socket_, msgs.data(), static_cast<unsigned>(msgs.size()));
    // Here only failed sink deliveries are counted, as drops; no relayed counter is bumped.
    deliver(recipients.sinks, datagram, vs->counters());
}

}  // namespace Brimwell
