// Door: a way into the server beside the client protocol (Bot API, web panel, plug-in host,
// directory client). The executable registers each with the Server before init; init starts
// it at its step on the main thread, Server::stop stops the doors in step order and the
// Server destroys them in reverse order before the voice relay and the registry go.
#pragma once

#include <cstdint>
#include <memory>

namespace Brimwell {

class Server;
class VirtualServer;

// The start-up step at which a door opens.
// The web client opens after the main listener, once the network core can take its sessions.
enum class DoorStep : uint8_t { BotApi = 10, WebPanel = 11, Plugins = 15, WebClient = 16, Directory = 17 };

class Door {
public:
    virtual ~Door() = default;

    // A door that cannot open logs why; the server runs on without it.
    virtual void start(Server& server) = 0;
    // Once, from Server::stop on any thread, after the listeners and the voice relay.
    virtual void stop() {}
    // A virtual server created by hosting, before any other thread can see it.
    virtual void virtualServerCreated(VirtualServer& vs) { (void)vs; }
    // The clients over all virtual servers; may be called with the registry locked.
    virtual void clientCountChanged(uint32_t total) { (void)total; }

protected:
    Door() = default;
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;
};

}  // namespace Brimwell
