// Voice relay under load, beside a bare relay doing the same work.
//
// Two child processes are forked before any thread exists: the real server (TCP logins, the
// virtual server's channels, the voice relay) and a bare recvmmsg/sendmmsg relay that learns
// membership from the channel field of each client's last datagram. The load generator logs
// clients in over TCP, announces their UDP endpoints to one relay at a time and drives the
// speakers at 50 datagrams per second with 80-byte payloads, counting deliveries and one-way
// latency. Then the same clients' shapes again as browsers: logged in over the web client's
// WebSocket, sending and receiving the same datagrams as messages on it (relay "ws"). CPU is
// each child's scheduler run time over the measured window; drops are the kernel's count of
// datagrams it discarded for a full receive buffer, at the relay's socket and at the clients'
// sockets (the load generator falling behind), from /proc/net/udp.
//
//   loadgen_voice [seconds per run, default 4] [receive buffer bytes of both relays, default 4 MiB]
// Loopback only; every run ends by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/AppServer.h"
#include "base/Logger.h"
#include "db/SqliteDatabase.h"
#include "loadgen_support.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"

using namespace Brimwell;

namespace {

// Every datagram starts with a 20-byte header: client id at offset 0, a 16-bit field written as 1
// at 4, channel at 6, sequence at 8, another field written as 1 at 16 and the payload length at
// 18, all little-endian.
constexpr size_t kHeader = 20;
// The 80-byte payload carries the send time in nanoseconds in its first 8 bytes and the run's tag
// at offset 8; the rest stays zero.
constexpr size_t kPayload = 80;
// Channels the database is given; only scenarios with more than one channel spread clients over
// them.
constexpr int kChannels = 10;
// A client id no server hands out: tells the bare relay to forget every client it learned.
constexpr uint32_t kForgetAll = 0xFFFFFFFF;

// Used for both the send stamp and the receive time, in this one process, so one-way latency is a
// difference of two readings of the same clock.
int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using Load::loopback;
using Load::wr16;
using Load::wr32;

// Little-endian reads, matching the byte order the header fields are written in.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) { return rd16(p) | (static_cast<uint32_t>(rd16(p + 2)) << 16); }

// ---- the bare relay -----------------------------------------------------------------------

// The buffer sizes the server asks for, the same way (the FORCE option when privileged).
void setBuffer(int fd, int option, int forceOption, int size) {
    // The FORCE option succeeds only with the privilege to exceed the system limit; when it fails,
    // the plain option is tried and is capped at that limit.
    if (::setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

// Linux doubles the value given to SO_RCVBUF for its own bookkeeping and reports the doubled size,
// so halving gives the comparable size.
int receiveBufferOf(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
    // For example, a granted 4 MiB reads back as 8 MiB and is reported as 4 MiB.
    return size / 2;
}

// Binds an ephemeral loopback port, reports that port and the granted receive buffer to the parent
// through `reportFd`, then relays forever; it ends only when killed.
[[noreturn]] void bareRelay(int reportFd, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    setBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, receiveBuffer);
    setBuffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, 0x200000);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The parent reads exactly these two ints; a short write ends the child so the parent's read
    // comes up short instead of misreading.
    const int report[2] = {ntohs(addr.sin_port), receiveBufferOf(fd)};
    if (::write(reportFd, report, sizeof report) != sizeof report) _exit(1);

    // What the relay knows of a client: where its last datagram came from and which channel that
    // datagram named.
    struct Client {
        sockaddr_in endpoint;
        uint16_t channel;
    };
    // Keyed by client id; every id listed in `members` has an entry here.
    std::unordered_map<uint32_t, Client> clients;
    // Channel to the ids in it; an id is listed under exactly one channel, the one in its latest
    // datagram.
    std::unordered_map<uint16_t, std::vector<uint32_t>> members;
    constexpr unsigned kIn = 64, kOut = 1024;  // the server's batch sizes
    // Static so the 128 KiB of receive buffers and the send arrays are not on the stack.
    static uint8_t buffers[kIn][2048];
    static sockaddr_in sources[kIn];
    static iovec inIov[kIn], outIov[kOut];
    static mmsghdr in[kIn], out[kOut];
    static sockaddr_in targets[kOut];
    for (unsigned i = 0; i < kIn; ++i) {
        inIov[i] = {buffers[i], sizeof buffers[i]};
        in[i].msg_hdr.msg_name = &sources[i];
        in[i].msg_hdr.msg_iov = &inIov[i];
        in[i].msg_hdr.msg_iovlen = 1;
    }
    // Count of queued outgoing messages in `out`, `outIov` and `targets`; never exceeds kOut.
    unsigned pending = 0;
    // Sends every queued message; a failing sendmmsg skips one message, so the loop always ends
    // and an unsendable datagram is simply lost.
    const auto flush = [&] {
        for (unsigned done = 0; done < pending;) {
            const int n = ::sendmmsg(fd, out + done, pending - done, 0);
            done += n > 0 ? static_cast<unsigned>(n) : 1;
        }
        pending = 0;
    };
    // Each pass receives one batch, forwards it, and flushes before the next receive, because
    // queued messages point into `buffers`, which the next recvmmsg overwrites.
    while (true) {
        // The kernel overwrites msg_namelen with the source length, so it is restored before every
        // receive.
        for (auto& m : in) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        // MSG_WAITFORONE blocks until one datagram arrives, then takes whatever else is already
        // queued, up to 64.
        const int n = ::recvmmsg(fd, in, kIn, MSG_WAITFORONE, nullptr);
        if (n < 0) continue;
        for (int i = 0; i < n; ++i) {
            const size_t length = in[i].msg_len;
            const uint8_t* d = buffers[i];
            // Drops anything shorter than a header or whose declared payload length exceeds the
            // bytes received; a 20-byte datagram with length 0 passes.
            if (length < kHeader || rd16(d + 18) > length - kHeader) continue;
            const uint32_t id = rd32(d);
            const uint16_t channel = rd16(d + 6);
            if (id == kForgetAll) {  // a new scenario: the clients of the last one are gone
                clients.clear();
                members.clear();
                continue;
            }
            // A first datagram registers the client; for a known id, a channel change first
            // removes it from its old channel's list.
            auto [it, added] = clients.try_emplace(id, Client{sources[i], channel});
            if (!added && it->second.channel != channel) {
                auto& old = members[it->second.channel];
                old.erase(std::remove(old.begin(), old.end(), id), old.end());
            }
            // An id is appended only when new or moved, so repeated datagrams on one channel never
            // list it twice.
            if (added || it->second.channel != channel) members[channel].push_back(id);
            // The endpoint is refreshed on every datagram, so a client that rebinds is followed to
            // its new port.
            it->second = Client{sources[i], channel};
            // Fans out to every other member of the sender's channel, including clients that have
            // only announced themselves.
            for (uint32_t m : members[channel]) {
                if (m == id) continue;
                // A full queue is flushed mid-batch; with 400 clients a 64-datagram batch can need
                // far more than 1024 sends.
                if (pending == kOut) flush();
                targets[pending] = clients[m].endpoint;
                // Zero-copy: each outgoing message points at the received buffer, valid until the
                // closing flush.
                outIov[pending] = {const_cast<uint8_t*>(d), length};
                out[pending].msg_hdr = {};
                out[pending].msg_hdr.msg_name = &targets[pending];
                out[pending].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                out[pending].msg_hdr.msg_iov = &outIov[pending];
                out[pending].msg_hdr.msg_iovlen = 1;
                ++pending;
            }
        }
        flush();
    }
}

// ---- the server child ---------------------------------------------------------------------

[[noreturn]] void serverChild(const std::string& configPath, int reportFd) {
    // Runs in the forked child; on failed init it exits with status 1 before reporting, which the
    // parent sees as a short read.
    AppServer server;
    if (!server.init(configPath)) _exit(1);
    // The parent expects these three in this order: TCP, UDP voice, web client.
    const uint16_t ports[3] = {server.tcpPort(), server.udpPort(), server.webClientPort()};
    if (::write(reportFd, ports, sizeof ports) != sizeof ports) _exit(1);
    server.run();
    // _exit skips static destructors and exit handlers inherited from the parent.
    _exit(0);
}

// Shown in the banner so a granted buffer smaller than the one asked for can be explained.
std::string rmemMax() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    std::string value;
    return in >> value ? value : "unknown";
}

// Scheduler run time of every thread of `pid`, in seconds.
double cpuSeconds(pid_t pid) {
    // Each thread of the process is a directory here; the first field of its schedstat is time
    // spent running, in nanoseconds.
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path() / "schedstat");
        uint64_t ns = 0;
        if (in >> ns) total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

// Datagrams the kernel dropped at each local UDP port (full receive buffer), from the last
// column of /proc/net/udp.
std::unordered_map<uint16_t, uint64_t> udpDrops() {
    // The local address column is hex IP:port, so the port is parsed in base 16; counts are summed
    // per port across sockets sharing one.
    std::unordered_map<uint16_t, uint64_t> drops;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        // The loop leaves in `last` whatever field came last on the line, the drops count.
        uint64_t last = 0;
        while (fields >> field) last = std::strtoull(field.c_str(), nullptr, 10);
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        drops[static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16))] += last;
    }
    return drops;
}

// ---- the load generator -------------------------------------------------------------------

struct Frame {
    // A server frame as read off the TCP connection: its type and the payload that followed the
    // header.
    uint16_t type = 0;
    std::vector<uint8_t> payload;
};

// Loops because recv may return fewer bytes; false on error or when the peer closes.
bool readExact(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) return false;
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Frames have a 12-byte header with the type at offset 5 and the payload length at offset 7; the
// payload is read in full before returning.
bool readFrame(int fd, Frame& frame) {
    uint8_t header[12];
    if (!readExact(fd, header, sizeof header)) return false;
    frame.type = rd16(header + 5);
    frame.payload.resize(rd32(header + 7));
    return readExact(fd, frame.payload.data(), frame.payload.size());
}

// Discards frames of other types until `type` arrives; false if the connection ends first.
bool waitFor(int fd, uint16_t type, Frame& frame) {
    while (readFrame(fd, frame)) {
        if (frame.type == type) return true;
    }
    return false;
}

// One send call; a partial send counts as failure, as does a closed peer, which MSG_NOSIGNAL turns
// into an error instead of SIGPIPE.
bool sendFrame(int fd, const PacketWriter& writer) {
    const auto bytes = writer.build();
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One simulated user: its control connection, its own UDP socket for receiving voice, and its
// server-assigned id and channel.
struct Client {
    int tcp = -1;  // a browser's WebSocket when `ws`
    int udp = -1;
    // The local port of `udp`, used to look up this socket's drop count.
    uint16_t udpPort = 0;
    uint32_t id = 0;
    uint16_t channel = 1;
    bool speaker = false;
    bool ws = false;
};

// The next frame over a WebSocket (voice messages on the way are skipped).
bool readFrameWs(int fd, Load::WebSocketStream& stream, Frame& frame) {
    // 64 KiB on the stack, enough for any chunk recv hands back here.
    uint8_t chunk[65536];
    while (true) {
        FrameHeader h{};
        const uint8_t* payload = nullptr;
        // Frames already decoded from earlier chunks are taken first; recv is called only when
        // none is complete.
        if (stream.frames.next(h, payload)) {
            frame.type = h.type;
            frame.payload.assign(payload, payload + h.length);
            return true;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        stream.append(chunk, static_cast<size_t>(n), [](const uint8_t*, size_t) {});
    }
}

// As login, as a browser on the web client's port.
bool loginWs(Client& c, uint16_t webPort, const std::string& nickname, uint16_t channel) {
    c.ws = true;
    c.tcp = Load::connectWebSocket(webPort);
    if (c.tcp < 0) return false;
    // Local to the login, so the receiver thread in `drive` starts each connection with a fresh
    // stream.
    Load::WebSocketStream stream;
    Frame f;
    const auto send = [&](const PacketWriter& w) { return Load::sendAll(c.tcp, Load::webSocketMessage(w.build())); };
    const auto wait = [&](uint16_t type) {
        while (readFrameWs(c.tcp, stream, f)) {
            if (f.type == type) return true;
        }
        return false;
    };
    if (!send(PacketWriter(0x01)) || !wait(0x02)) return false;
    if (!send(PacketWriter(0x03).writeString(nickname).writeString("").writeString("")) || !wait(0x04)) return false;
    PacketReader r(f.payload.data(), f.payload.size());
    // The first u16 of the login reply must be 0 or the login fails; the id follows it.
    if (r.readU16() != 0) return false;
    c.id = r.readU32();
    if (!wait(0x25)) return false;
    c.channel = channel;
    // Channel 1 skips the join request; every other channel needs one.
    if (channel == 1) return true;
    if (!send(PacketWriter(0x24).writeU16(channel).writeString(""))) return false;
    // Waits through notices until one names the requested channel in its second u16; its first u16
    // being 0 decides success.
    while (wait(0x25)) {
        PacketReader j(f.payload.data(), f.payload.size());
        const uint16_t status = j.readU16();
        if (j.readU16() == channel) return status == 0;
    }
    return false;
}

// Connects, runs the handshake, records the id, then joins `channel` if it is not 1; any failed
// step or closed connection returns false.
bool login(Client& c, uint16_t tcpPort, const std::string& nickname, uint16_t channel) {
    c.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(tcpPort);
    if (::connect(c.tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // TCP_NODELAY so each small handshake frame leaves at once rather than waiting to be
    // coalesced.
    const int one = 1;
    ::setsockopt(c.tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Frame f;
    if (!sendFrame(c.tcp, PacketWriter(0x01)) || !waitFor(c.tcp, 0x02, f)) return false;
    if (!sendFrame(c.tcp, PacketWriter(0x03).writeString(nickname).writeString("").writeString(""))) return false;
    if (!waitFor(c.tcp, 0x04, f)) return false;
    PacketReader r(f.payload.data(), f.payload.size());
    if (r.readU16() != 0) return false;
    c.id = r.readU32();
    if (!waitFor(c.tcp, 0x25, f)) return false;
    c.channel = channel;
    if (channel != 1) {
        if (!sendFrame(c.tcp, PacketWriter(0x24).writeU16(channel).writeString(""))) return false;
        while (waitFor(c.tcp, 0x25, f)) {
            PacketReader j(f.payload.data(), f.payload.size());
            const uint16_t status = j.readU16();
            if (j.readU16() == channel) return status == 0;
        }
        return false;
    }
    return true;
}

// Counts and measurements of one run of `drive`; `expected` is deliveries due for the datagrams
// actually sent.
struct Result {
    uint64_t sent = 0, expected = 0, received = 0;
    uint64_t relayDrops = 0, clientDrops = 0;
    double seconds = 0, cpu = 0, p50us = 0, p99us = 0;
    // CPU seconds per 1000 deliveries; for example 0.5 s over 100,000 deliveries gives 0.005, and
    // no deliveries give 0.
    double cpuPerDelivery() const { return received == 0 ? 0.0 : cpu * 1000.0 / static_cast<double>(received); }
};

// Announces every client to `relayPort`, drives the speakers for `seconds`, counts what arrives.
Result drive(std::vector<Client>& clients, uint16_t relayPort, pid_t relayPid, double seconds, uint32_t tag) {
    // The UDP clients in one run always talk to the relay on this port: the server's UDP port or
    // the bare relay's.
    const sockaddr_in relay = loopback(relayPort);
    // Clients per channel; each datagram a speaker sends is due once at every other client of its
    // channel.
    std::unordered_map<uint16_t, uint64_t> channelSize;
    for (const auto& c : clients) ++channelSize[c.channel];
    // Sent first so the bare relay starts this run knowing none of the previous run's clients.
    uint8_t forget[kHeader] = {};
    wr32(forget, kForgetAll);
    ::sendto(clients.front().udp, forget, sizeof forget, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    // Announcements let the relay learn each endpoint and channel before the timed window; any the
    // bare relay forwards are 20 bytes and are ignored by `take`.
    for (const auto& c : clients) {
        if (c.ws) continue;  // a browser's voice goes to its connection, no endpoint to announce
        uint8_t d[kHeader] = {};
        wr32(d, c.id);
        wr16(d + 4, 1);
        wr16(d + 6, c.channel);
        ::sendto(c.udp, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    }

    std::vector<Client*> speakers;
    for (auto& c : clients) {
        if (c.speaker) speakers.push_back(&c);
    }
    // Every socket of every client is watched by one receiver thread; for UDP clients only the
    // datagram sockets carry voice.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // Filled before the receiver starts and never changed while it runs, so the thread reads it
    // without locking.
    std::unordered_map<int, Load::WebSocketStream> webSockets;
    for (const auto& c : clients) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c.udp;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.udp, &ev);
        ev.data.fd = c.tcp;  // control traffic is read and discarded
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.tcp, &ev);
        // Creating the entry is what sends this connection's traffic to WebSocket decoding instead
        // of recvmmsg.
        if (c.ws) webSockets[c.tcp];
    }
    std::atomic<bool> receiving{true};
    std::atomic<uint64_t> received{0};
    // Written only by the receiver thread and read only after it is joined.
    std::vector<int64_t> latencies;
    uint64_t perPeriod = 0;
    // Deliveries due per 20 ms tick; in the 40-client single-channel scenario, 20 speakers times
    // 39 others gives 780.
    for (const auto& c : clients) perPeriod += c.speaker ? channelSize[c.channel] - 1 : 0;
    // Reserved so pushing latencies never reallocates mid-run: 4 s at 50 ticks of 780 is 156,000,
    // plus slack.
    latencies.reserve(static_cast<size_t>(seconds * 50 * static_cast<double>(perPeriod)) + 1024);
    std::thread receiver([&] {
        constexpr unsigned kBatch = 64;
        static uint8_t bufs[kBatch][2048];
        static uint8_t chunk[1 << 16];
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        epoll_event events[256];
        // Counts only full-size datagrams carrying this run's tag, so stragglers from an earlier
        // run or announcements never count.
        const auto take = [&](const uint8_t* d, size_t length, int64_t now) {
            if (length != kHeader + kPayload || rd32(d + kHeader + 8) != tag) return;
            int64_t sentAt;
            std::memcpy(&sentAt, d + kHeader, sizeof sentAt);
            latencies.push_back(now - sentAt);
            received.fetch_add(1, std::memory_order_relaxed);
        };
        while (receiving.load()) {
            // The 50 ms timeout bounds how long the thread takes to notice `receiving` going
            // false.
            const int n = ::epoll_wait(ep, events, 256, 50);
            for (int e = 0; e < n; ++e) {
                const int fd = events[e].data.fd;
                if (const auto ws = webSockets.find(fd); ws != webSockets.end()) {
                    ssize_t got;
                    // Drains the nonblocking connection until it would block; one receive time
                    // stamps every message in the chunk.
                    while ((got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
                        const int64_t now = nowNanos();
                        ws->second.append(chunk, static_cast<size_t>(got),
                                          [&](const uint8_t* d, size_t length) { take(d, length, now); });
                        ws->second.frames = {};  // control frames are not looked at
                    }
                    continue;
                }
                while (true) {
                    // Headers are rebuilt each batch because recvmmsg writes into them; no source
                    // address is asked for.
                    for (unsigned i = 0; i < kBatch; ++i) {
                        iov[i] = {bufs[i], sizeof bufs[i]};
                        msgs[i] = {};
                        msgs[i].msg_hdr.msg_iov = &iov[i];
                        msgs[i].msg_hdr.msg_iovlen = 1;
                    }
                    const int got = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
                    if (got <= 0) break;
                    const int64_t now = nowNanos();
                    for (int i = 0; i < got; ++i) take(bufs[i], msgs[i].msg_len, now);
                    // A short batch means the socket is drained; a full one may leave more queued.
                    if (got < static_cast<int>(kBatch)) break;
                }
            }
        }
    });

    // Gives the relay time to process the announcements and the receiver time to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // announcements settle
    Result result;
    // Baselines taken just before sending, so only this window's drops and CPU count.
    const auto drops0 = udpDrops();
    const double cpu0 = cpuSeconds(relayPid);
    const int64_t start = nowNanos();
    // 20 ms between a speaker's datagrams, 50 per second each.
    const int64_t period = 20'000'000;
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    uint32_t sequence = 0;
    uint8_t d[kHeader + kPayload] = {};
    // Every tick each speaker sends once, all with the same sequence number for that tick.
    for (int64_t tick = start; tick < end; tick += period, ++sequence) {
        for (size_t k = 0; k < speakers.size(); ++k) {
            // Spreads speakers evenly over the tick; with 20 speakers they go 1 ms apart, so the
            // load arrives steadily instead of as one burst.
            const int64_t due = tick + period * static_cast<int64_t>(k) / static_cast<int64_t>(speakers.size());
            const timespec ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            const Client& s = *speakers[k];
            wr32(d, s.id);
            wr16(d + 4, 1);
            wr16(d + 6, s.channel);
            wr32(d + 8, sequence);
            wr16(d + 16, 1);
            wr16(d + 18, kPayload);
            const int64_t now = nowNanos();
            // The stamp is taken just before sending so latency covers only the relay's part.
            std::memcpy(d + kHeader, &now, sizeof now);
            wr32(d + kHeader + 8, tag);
            const bool sent = s.ws ? Load::sendAll(s.tcp, Load::webSocketMessage(d, sizeof d))
                                   : ::sendto(s.udp, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&relay),
                                              sizeof relay) > 0;
            // `expected` grows only for datagrams that left, so a failed send does not show up as
            // loss.
            if (sent) {
                ++result.sent;
                result.expected += channelSize[s.channel] - 1;
            }
        }
    }
    // The sending window actually taken, which can exceed `seconds` if sends ran late.
    result.seconds = static_cast<double>(nowNanos() - start) / 1e9;
    const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waits up to 2 s for deliveries still in flight, stopping early once every expected one has
    // arrived.
    while (received.load() < result.expected && std::chrono::steady_clock::now() < drainUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Measured after the drain, so relay CPU spent finishing the window is included.
    result.cpu = cpuSeconds(relayPid) - cpu0;
    auto drops1 = udpDrops();
    // A port absent from the baseline counts from zero; `drops1` is not const because operator[]
    // inserts missing ports.
    const auto dropped = [&](uint16_t port) { return drops1[port] - (drops0.count(port) ? drops0.at(port) : 0); };
    result.relayDrops = dropped(relayPort);
    for (const auto& c : clients) result.clientDrops += dropped(c.udpPort);
    // Stopped only after the drop counts are read, so datagrams still arriving keep being taken.
    receiving.store(false);
    receiver.join();
    ::close(ep);
    result.received = received.load();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // Indexes into the sorted samples; 1000 samples give positions 500 and 990.
        result.p50us = static_cast<double>(latencies[latencies.size() / 2]) / 1e3;
        result.p99us = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1e3;
    }
    return result;
}

void print(const char* scenario, const char* relay, const Result& r) {
    // Percentage of expected deliveries that never arrived; no expected deliveries reads as 0 %
    // loss.
    const double loss =
        r.expected == 0 ? 0 : 100.0 * (1.0 - static_cast<double>(r.received) / static_cast<double>(r.expected));
    std::printf(
        "%-32s %-6s sent %7llu  delivered %8llu/%8llu  %9.0f/s  loss %6.3f%% (drops: relay %llu, clients %llu)  "
        "p50 %7.1f us  p99 %8.1f us  CPU %6.3f s = %7.4f s per 1000\n",
        scenario, relay, static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received),
        static_cast<unsigned long long>(r.expected), static_cast<double>(r.received) / r.seconds, loss,
        static_cast<unsigned long long>(r.relayDrops), static_cast<unsigned long long>(r.clientDrops), r.p50us, r.p99us,
        r.cpu, r.cpuPerDelivery());
    // Flushed per line so results show as each run ends even when stdout is a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // atof and atol give 0 on non-numeric input, which the range check below rejects.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const long receiveBuffer = argc > 2 ? std::atol(argv[2]) : 4L << 20;
    if (!(seconds > 0 && seconds <= 60) || receiveBuffer < 65536 || receiveBuffer > (1L << 30)) {
        std::fprintf(stderr, "usage: %s [seconds per run, 0 < s <= 60] [receive buffer bytes, 64 KiB..1 GiB]\n",
                     argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    // Files for the server child: channels 2..11 in its database, room for every client.
    char pattern[] = "/tmp/brimwell-bench-XXXXXX";
    // mkdtemp replaces the X's in `pattern`, which then holds the directory name.
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    {
        // The database is closed at the end of this block, before either child opens it.
        DB::SqliteDatabase db(dir + "/server.db");
        db.Open();
        for (int i = 0; i < kChannels; ++i) {
            DB::Channel channel;
            channel.name = "Room " + std::to_string(i + 1);
            channel.sort_order = i + 1;
            db.SaveChannel(channel);
        }
    }
    // Ports given as 0 are read back from the server child once it has bound them.
    nlohmann::json config = {
        {"server",
         {{"tcpPort", 0},
          {"udpPort", 0},
          {"botApiPort", 0},
          {"logFile", dir + "/brimwell.log"},
          {"logLevel", "warn"},
          {"dbPath", dir + "/server.db"},
          {"webPanel", {{"enabled", false}, {"port", 0}}},
          {"webClient", {{"enabled", true}, {"port", 0}}},
          // Many clients from one address logging in at once; speakers keep within the voice budget.
          {"flood", {{"enabled", false}}},
          {"voice", {{"receiveBufferBytes", receiveBuffer}}},
          {"maxPendingPerAddress", 100000}}},
        {"globalApi", {{"publicIp", "127.0.0.1"}, {"listed", false}}},
        {"virtualServers", nlohmann::json::array({{{"id", 1}, {"name", "Bench"}, {"maxSlots", 1000}}})},
    };
    // Written before forking so the server child finds it in place.
    std::ofstream(dir + "/server.json") << config.dump();

    // Both children are forked while this process is still single-threaded.
    int serverPipe[2], barePipe[2];
    // One pipe per child; each child writes its ports there and the parent blocks reading them.
    if (::pipe(serverPipe) != 0 || ::pipe(barePipe) != 0) return 1;
    const pid_t serverPid = ::fork();
    if (serverPid == 0) {
        // The server child's stdout goes to /dev/null so only the load generator's lines appear.
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devnull, STDOUT_FILENO);
        serverChild(dir + "/server.json", serverPipe[1]);
    }
    const pid_t barePid = ::fork();
    // The bare relay child never returns; it runs until killed below.
    if (barePid == 0) bareRelay(barePipe[1], static_cast<int>(receiveBuffer));
    uint16_t ports[3] = {};
    int bareReport[2] = {};
    // Reads run one after the other; the bare relay's report is read only if the server's arrived
    // in full.
    const bool ready = ::read(serverPipe[0], ports, sizeof ports) == sizeof ports &&
                       ::read(barePipe[0], bareReport, sizeof bareReport) == sizeof bareReport;
    const auto barePort = static_cast<uint16_t>(bareReport[0]);
    int status = 0;
    if (ready) {
        std::printf(
            "voice relay load, %.1f s per run, loopback; server udp %u, bare relay udp %u; receive buffers: %ld bytes "
            "asked, %d granted (net.core.rmem_max %s; the server asks the same way and logs a WARN when short)\n",
            seconds, ports[1], barePort, receiveBuffer, bareReport[1], rmemMax().c_str());
        // One shape of load: total clients, channels they are spread over, and speakers in each
        // channel.
        struct Scenario {
            const char* name;
            int clients;
            int channels;
            int speakersPerChannel;
        };
        const Scenario scenarios[] = {{"20 speakers x 20 listeners", 40, 1, 20},
                                      {"200 clients, 10 ch x 2 speakers", 200, 10, 2},
                                      {"400 clients, 10 ch x 10 speakers", 400, 10, 10},
                                      {"400 clients, 10 ch x 20 speakers", 400, 10, 20}};
        // A new tag for every `drive` call keeps each run's deliveries apart from the last run's.
        uint32_t tag = 1;
        // Counts across all scenarios and both modes, so every login gets a new nickname.
        int nick = 0;
        // First plain TCP clients against the server and then the bare relay, then the same
        // scenarios as browsers against the server only.
        for (const bool webSocket : {false, true}) {
            for (const Scenario& s : scenarios) {
                std::vector<Client> clients(static_cast<size_t>(s.clients));
                // In the 200-client, 10-channel scenario this is 20, so client 45 goes to channel
                // 2 + 45 / 20 = 4.
                const int perChannel = s.clients / s.channels;
                bool ok = true;
                for (int i = 0; i < s.clients && ok; ++i) {
                    Client& c = clients[static_cast<size_t>(i)];
                    const uint16_t channel = s.channels == 1 ? 1 : static_cast<uint16_t>(2 + i / perChannel);
                    const std::string nickname = "bench" + std::to_string(nick++);
                    ok = webSocket ? loginWs(c, ports[2], nickname, channel) : login(c, ports[0], nickname, channel);
                    // The first `speakersPerChannel` clients of each channel speak; with 40 per
                    // channel and 20 speakers, half of them.
                    c.speaker = i % perChannel < s.speakersPerChannel;
                    // Every client gets a UDP socket, browsers too, though a browser's voice
                    // arrives on its WebSocket.
                    c.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    sockaddr_in a = loopback(0);
                    ::bind(c.udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
                    // 1 MiB forced receive buffer; without privilege the call fails and the
                    // default size stays.
                    const int size = 1 << 20;
                    ::setsockopt(c.udp, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
                    socklen_t length = sizeof a;
                    ::getsockname(c.udp, reinterpret_cast<sockaddr*>(&a), &length);
                    c.udpPort = ntohs(a.sin_port);
                }
                // A failed login ends this mode's remaining scenarios and makes the exit status 1.
                if (!ok) {
                    std::fprintf(stderr, "login failed in scenario %s\n", s.name);
                    status = 1;
                    break;
                }
                if (webSocket) {
                    print(s.name, "ws", drive(clients, ports[1], serverPid, seconds, tag++));
                } else {
                    const Result server = drive(clients, ports[1], serverPid, seconds, tag++);
                    print(s.name, "server", server);
                    // The same logged-in clients are reused; the forget datagram in `drive` clears
                    // the bare relay's state first.
                    const Result bare = drive(clients, barePort, barePid, seconds, tag++);
                    print(s.name, "bare", bare);
                    // A ratio above 1 means the server spends more CPU per delivery than the bare
                    // relay.
                    if (bare.cpuPerDelivery() > 0) {
                        std::printf("%-32s server/bare CPU per delivery %.2f\n", s.name,
                                    server.cpuPerDelivery() / bare.cpuPerDelivery());
                    }
                }
                // Closing each scenario's sockets before the next builds its own clients.
                for (auto& c : clients) {
                    ::close(c.tcp);
                    ::close(c.udp);
                }
            }
        }
    } else {
        // Either child failed to report, for instance its bind or init failed.
        std::fprintf(stderr, "a relay did not start\n");
        status = 1;
    }
    ::kill(serverPid, SIGKILL);
    ::kill(barePid, SIGKILL);
    ::waitpid(serverPid, nullptr, 0);
    ::waitpid(barePid, nullptr, 0);
    // Removes the database, configuration and log of the server child.
    std::filesystem::remove_all(dir);
    return status;
}
