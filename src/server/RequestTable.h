// RequestTable: every client request, who may send it, what a refusal looks like, and the
// handler that serves it. Immutable after static initialisation; read on any worker, once per frame.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/MessageType.h"

namespace Brimwell {

class ClientSession;
class PacketReader;
class Server;
class VirtualServer;

// How far the session must be before a request is looked at; short of that it is dropped
// without a word.
enum class Gate : uint8_t {
    Any,       // every state; the handler checks its own
    LoggedIn,  // state Authenticated, with or without a virtual server
    Host,      // logged in, and the session belongs to a hosting Server
    InServer,  // logged in, and the session's virtual server is alive
};

// What the sender must hold once past the gate.
enum class Need : uint8_t {
    Nothing,
    Role,         // info.role >= value
    Permission,   // the virtual server grants bit `value` to the sender
    ByOperation,  // the VirtualServer operation checks bit `value` itself, for every door alike
};

struct Rule {
    Need need = Need::Nothing;
    uint32_t value = 0;
    // Refused with Error (code 4) and this text; null refuses silently.
    const char* refusal = nullptr;
    // Applied by the handler once it has read the payload, so a malformed request fails the
    // same way whoever sends it.
    bool afterParse = false;
};

using SessionHandler = void (*)(ClientSession&, PacketReader&);
using HostHandler = void (*)(ClientSession&, Server&, PacketReader&);
using ServerHandler = void (*)(ClientSession&, VirtualServer&, PacketReader&);

struct Request {
    MessageType type;
    Gate gate;
    // The one matching the gate: session for Any and LoggedIn, host for Host, server for InServer.
    SessionHandler session = nullptr;
    HostHandler host = nullptr;
    ServerHandler server = nullptr;
    Rule rule{};
    // Counted against the session's flood budget (once it has logged in): it can make the
    // server send to others, or store what fills the disk.
    bool flood = false;
};

// Every client request, sorted by type.
std::span<const Request> requestTable();
// The entry for `type`, or null for a code that is not a client request.
const Request* findRequest(uint16_t type);

// Runs `request` for `session`: the gate, the rule (unless the handler applies it), the handler.
void serveRequest(const Request& request, ClientSession& session, PacketReader& reader);

// The rule of `type` for a handler that applies it after parsing; false (and the refusal
// sent) when the sender does not meet it.
bool admitted(MessageType type, ClientSession& session, VirtualServer& vs);

}  // namespace Brimwell
