// ClientLink: what a virtual server needs of one of its clients: send it a frame, close it with
// a reason, and read or change its ClientInfo. The connection of the server layer implements it,
// and domain tests use a fake without sockets. Every member may be called from any thread;
// shared-owned by the virtual server that admitted the client and by whoever outlives a removal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vserver/ClientInfo.h"

namespace Brimwell {

class VirtualServer;

class ClientLink {
public:
    virtual ~ClientLink() = default;

    virtual uint32_t clientId() const = 0;
    virtual const std::string& remoteAddress() const = 0;

    // Never blocks; frames to one client keep their order.
    virtual void send(std::span<const uint8_t> frame) = 0;
    // Closes the client once; later calls do nothing.
    virtual void disconnect(std::string_view reason) = 0;
    // True from the moment the close begins.
    virtual bool closed() const = 0;

    // A copy taken under the client's own lock.
    virtual ClientInfo info() const = 0;
    virtual std::string identity() const = 0;
    // Runs `change` on the ClientInfo under the client's own lock.
    template <typename F>
    void updateInfo(F&& change) {
        changeInfo(std::function<void(ClientInfo&)>(std::forward<F>(change)));
    }

    // Weak: a client never keeps its virtual server alive.
    virtual std::shared_ptr<VirtualServer> virtualServer() const = 0;
    virtual void setVirtualServer(const std::shared_ptr<VirtualServer>& vs) = 0;

protected:
    ClientLink() = default;
    ClientLink(const ClientLink&) = default;
    ClientLink& operator=(const ClientLink&) = default;

    virtual void changeInfo(const std::function<void(ClientInfo&)>& change) = 0;
};

}  // namespace Brimwell
