// Voice datagrams for tests: a UDP socket on a loopback address, a datagram builder and
// a header parser.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace Brimwell::Test {

// Fields in wire order; the encoded header is 20 bytes (4+2+2+4+4+2+2), each field little-endian,
// and the payload follows it directly.
struct VoiceHeader {
    uint32_t clientId = 0;
    uint16_t virtualServerId = 0;
    uint16_t channelId = 0;
    uint32_t sequence = 0;
    uint32_t reserved = 0;
    uint16_t format = 0;
    uint16_t payloadLength = 0;
};

// Appends the low `bytes` bytes of `value`, lowest first: putLe(d, 0x0102, 2) pushes 0x02 then
// 0x01, and higher bits beyond `bytes` are dropped.
inline void putLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads `bytes` bytes starting at `offset`, lowest first; `at` throws std::out_of_range on a
// vector that is too short, so a truncated datagram fails the test instead of reading past its
// end.
inline uint64_t getLe(const std::vector<uint8_t>& in, size_t offset, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in.at(offset + i)) << (8 * i);
    return v;
}

// A client datagram; `payloadLength` defaults to the payload's size, `trailing` bytes follow it.
inline std::vector<uint8_t> voiceDatagram(uint32_t clientId, uint16_t vs, uint16_t channel, const std::string& payload,
                                          std::optional<uint16_t> payloadLength = {}, const std::string& trailing = "",
                                          uint32_t sequence = 0) {
    std::vector<uint8_t> d;
    putLe(d, clientId, 4);
    putLe(d, vs, 2);
    putLe(d, channel, 2);
    putLe(d, sequence, 4);
    // The reserved field is always zero and the format field always 1 in datagrams built here.
    putLe(d, 0, 4);
    putLe(d, 1, 2);
    // An explicit `payloadLength` lets a test declare a length that disagrees with the bytes
    // actually sent, and `trailing` adds bytes past the declared payload.
    putLe(d, payloadLength.value_or(static_cast<uint16_t>(payload.size())), 2);
    d.insert(d.end(), payload.begin(), payload.end());
    d.insert(d.end(), trailing.begin(), trailing.end());
    return d;
}

// Reverses voiceDatagram's header layout; the input needs at least the 20 header bytes or getLe
// throws.
inline VoiceHeader parseVoiceHeader(const std::vector<uint8_t>& d) {
    VoiceHeader h;
    h.clientId = static_cast<uint32_t>(getLe(d, 0, 4));
    h.virtualServerId = static_cast<uint16_t>(getLe(d, 4, 2));
    h.channelId = static_cast<uint16_t>(getLe(d, 6, 2));
    h.sequence = static_cast<uint32_t>(getLe(d, 8, 4));
    h.reserved = static_cast<uint32_t>(getLe(d, 12, 4));
    h.format = static_cast<uint16_t>(getLe(d, 16, 2));
    h.payloadLength = static_cast<uint16_t>(getLe(d, 18, 2));
    return h;
}

// A UDP socket bound to `address` on an ephemeral port, talking to 127.0.0.1:`serverPort`.
class UdpPeer {
public:
    // The zeroed address leaves port 0, so the kernel picks an ephemeral port, which getsockname
    // then reports into port_.
    UdpPeer(uint16_t serverPort, const char* address = "127.0.0.1") : serverPort_(serverPort) {
        socket_ = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        // On a failed bind the socket is closed and valid() turns false, so a caller that depends
        // on the socket checks valid() first.
        if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) socket_.close();
        socklen_t len = sizeof addr;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }

    bool valid() const { return socket_.valid(); }
    uint16_t port() const { return port_; }

    bool send(const std::vector<uint8_t>& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(serverPort_);
        return ::sendto(socket_.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(datagram.size());
    }

    // The next datagram, or nullopt when none arrives in time.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        pollfd p{socket_.fd(), POLLIN, 0};
        // Zero means the timeout ran out and -1 an error; both yield nullopt, as does a failed
        // recv below.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        // 65536 bytes holds any UDP datagram, so a received one is never cut short.
        std::vector<uint8_t> buffer(65536);
        const ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

    // Nothing queued right now (used after a later datagram proved the earlier ones were handled).
    bool empty() const { return !receive(std::chrono::milliseconds(0)).has_value(); }

private:
    Socket socket_;
    uint16_t serverPort_;
    uint16_t port_ = 0;
};

}  // namespace Brimwell::Test
