// ClientTransport: how a ClientSession reaches its client: whole frames out, the end of the
// connection, the peer's address. A TCP socket on the epoll core is the first (SocketTransport);
// tests drive sessions over their own. write and close come from any thread and never block.
// Owned by its session (shared with the network core while the connection is registered).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Brimwell {

class ClientTransport {
public:
    virtual ~ClientTransport() = default;

    // One or more whole frames, after everything written before. False when they would pass
    // the send-queue cap: the transport has then stopped sending for good (what it queued
    // before still leaves if the peer takes it), and the session closes for that reason.
    virtual bool write(std::span<const uint8_t> frames) = 0;
    // Ends the connection after what is queued, if the peer takes it now; the receive side
    // then sees the end. Later writes are dropped. Any number of calls. `reason` is the
    // session's (empty when the client left); a transport that can tell the peer does.
    virtual void close(std::string_view reason) = 0;
    virtual const std::string& peerAddress() const = 0;
};

}  // namespace Brimwell
