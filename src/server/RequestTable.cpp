/*
 * Maps each client request code to its handler, its gate and its access rule, and serves one
 * parsed frame through them. kRequests holds one row per request, built by row() from an Entry
 * helper and a Rule helper; kIndex, computed at compile time, turns a one-byte code into that
 * row's position. findRequest looks a code up, and serveRequest checks the gate (any state, logged
 * in, a hosting server, or a live virtual server), then the rule unless it is marked afterParse,
 * then calls the handler. admitted lets a handler apply its row's rule itself once it has parsed
 * the request.
 */
#include "server/RequestTable.h"

#include <array>

#include "server/ClientSession.h"
#include "server/requests/Requests.h"
#include "vserver/Permissions.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

using MT = MessageType;
using namespace Requests;

// Each helper below fills the gate and exactly one of the three handler kinds; serveRequest calls
// the one its gate names.
struct Entry {
    Gate gate;
    SessionHandler session = nullptr;
    HostHandler host = nullptr;
    ServerHandler server = nullptr;
};

constexpr Entry anyState(SessionHandler h) { return {Gate::Any, h}; }
constexpr Entry loggedIn(SessionHandler h) { return {Gate::LoggedIn, h}; }
constexpr Entry host(HostHandler h) { return {Gate::Host, nullptr, h}; }
constexpr Entry inServer(ServerHandler h) { return {Gate::InServer, nullptr, nullptr, h}; }

constexpr Rule anyone{};
constexpr Rule minRole(uint8_t role, const char* refusal = nullptr) { return {Need::Role, role, refusal}; }
constexpr Rule permission(uint32_t bit, const char* refusal = nullptr) { return {Need::Permission, bit, refusal}; }
// serveRequest then skips the rule; the handler is left to check it after parsing, for example
// with admitted.
constexpr Rule afterParse(Rule rule) { return rule.afterParse = true, rule; }
// meets always passes this kind: the check belongs to the operation the handler performs.
constexpr Rule byOperation(uint32_t bit) { return {Need::ByOperation, bit}; }

constexpr bool kFlood = true;

constexpr Request row(MT type, Entry entry, Rule rule = anyone, bool flood = false) {
    return {type, entry.gate, entry.session, entry.host, entry.server, rule, flood};
}

// The whole protocol's access policy. Refusals are silent unless a text is given; requests
// checked ByOperation get the operation's own answer. kFlood marks every request that can make
// the server send to other clients (or store what fills the disk): they share the sender's
// flood budget, so no member can make the server queue more than a bounded amount for others.
constexpr Request kRequests[] = {
    row(MT::Hello, anyState(hello), anyone, kFlood),  // counted once logged in: a second login broadcasts
    row(MT::Auth, anyState(auth)),                    // only while AwaitingAuth
    row(MT::ChannelCreate, inServer(channelCreate), byOperation(CREATE_CHANNELS), kFlood),
    row(MT::ChannelDelete, inServer(channelDelete), byOperation(DELETE_CHANNELS), kFlood),
    row(MT::ChannelUpdate, inServer(channelUpdate), byOperation(EDIT_CHANNELS), kFlood),
    row(MT::ChannelJoin, inServer(channelJoin), byOperation(JOIN_CHANNELS), kFlood),
    row(MT::ChannelLeave, inServer(channelLeave), anyone, kFlood),
    row(MT::ChannelReorder, inServer(channelReorder), byOperation(EDIT_CHANNELS), kFlood),
    row(MT::VoiceFlags, loggedIn(voiceFlags), anyone, kFlood),
    row(MT::ClientStatus, loggedIn(clientStatus), anyone, kFlood),
    row(MT::ClientProfileText, loggedIn(clientProfileText), anyone, kFlood),
    row(MT::ChatSend, inServer(chatSend), permission(SEND_MESSAGES), kFlood),
    row(MT::ChatDelete, inServer(chatDelete), minRole(ROLE_MODERATOR), kFlood),
    row(MT::Kick, inServer(kick), byOperation(KICK_USERS), kFlood),
    row(MT::Ban, inServer(ban), byOperation(BAN_USERS), kFlood),
    row(MT::MoveClient, inServer(moveClient), afterParse(permission(MOVE_USERS, "No permission to move users")),
        kFlood),
    row(MT::SetRole, inServer(setRole), byOperation(MANAGE_USERS), kFlood),
    row(MT::ServerMute, inServer(serverMute), afterParse(permission(MANAGE_USERS)), kFlood),
    row(MT::PrivilegeKeyRedeem, loggedIn(privilegeKeyRedeem), anyone, kFlood),
    row(MT::PrivilegeKeyCreate, inServer(privilegeKeyCreate),
        minRole(ROLE_ADMIN, "Admin role required to create privilege keys")),
    row(MT::PrivilegeKeyRevoke, inServer(privilegeKeyRevoke),
        minRole(ROLE_ADMIN, "Admin role required to revoke privilege keys")),
    row(MT::PrivilegeKeyListRequest, inServer(privilegeKeyListRequest),
        minRole(ROLE_ADMIN, "Admin role required to manage privilege keys")),
    row(MT::FileUpload, host(fileUpload), anyone, kFlood),  // and its own byte budget
    row(MT::FileDownload, host(fileDownload)),
    row(MT::ServerSettingsUpdate, inServer(serverSettingsUpdate),
        minRole(ROLE_ADMIN, "Server settings require Admin role"), kFlood),
    row(MT::BotTokenListRequest, inServer(botTokenListRequest),
        minRole(ROLE_ADMIN, "Admin role required to manage bot tokens")),
    row(MT::BotTokenCreate, inServer(botTokenCreate), minRole(ROLE_ADMIN, "Admin role required to create bot tokens")),
    row(MT::BotTokenRevoke, inServer(botTokenRevoke), minRole(ROLE_ADMIN, "Admin role required to revoke bot tokens")),
    row(MT::PluginListRequest, inServer(pluginListRequest), minRole(ROLE_ADMIN)),
    row(MT::VirtualServerListRequest, host(virtualServerListRequest), minRole(ROLE_ADMIN, "Admin role required")),
    row(MT::VirtualServerStop, host(virtualServerStop), minRole(ROLE_ADMIN, "Admin role required"), kFlood),
    row(MT::VirtualServerStart, host(virtualServerStart), minRole(ROLE_ADMIN, "Admin role required"), kFlood),
    row(MT::DirectMessageSend, inServer(directMessageSend), anyone, kFlood),
    row(MT::ChannelContentRequest, inServer(channelContentRequest)),
    row(MT::ChannelContentUpdate, inServer(channelContentUpdate), byOperation(EDIT_CHANNELS), kFlood),
    row(MT::ChannelReaction, inServer(channelReaction), anyone, kFlood),
    row(MT::AccountRegister, inServer(accountRegister), anyone, kFlood),
    row(MT::AccountLogin, inServer(accountLogin), anyone, kFlood),
    row(MT::Pong, anyState(pong)),
};

// Marks codes with no row; the static_assert keeps every row index below it, so 0xFF never names a
// row.
constexpr uint8_t kNone = 0xFF;
static_assert(std::size(kRequests) < kNone);

// Every client request code fits one byte, so a frame's entry is one indexed load.
constexpr std::array<uint8_t, 256> kIndex = [] {
    std::array<uint8_t, 256> index{};
    index.fill(kNone);
    // If two rows carried the same code, the later one would win the slot.
    for (size_t i = 0; i < std::size(kRequests); ++i) index[code(kRequests[i].type)] = static_cast<uint8_t>(i);
    return index;
}();

// A Permission rule needs a virtual server: with the nullptr that the LoggedIn and Host gates pass
// it always fails. Nothing and ByOperation always pass.
bool meets(const Rule& rule, ClientSession& session, VirtualServer* vs) {
    switch (rule.need) {
        case Need::Role: return session.info().role >= rule.value;
        case Need::Permission: return vs != nullptr && vs->hasPermission(session.clientId(), rule.value);
        case Need::Nothing:
        case Need::ByOperation: break;
    }
    return true;
}

// A refusal sends an error only when the rule carries a text; otherwise the request is dropped
// silently.
bool admit(const Rule& rule, ClientSession& session, VirtualServer* vs) {
    if (meets(rule, session, vs)) return true;
    if (rule.refusal != nullptr) session.sendError(rule.refusal);
    return false;
}

}  // namespace

std::span<const Request> requestTable() { return kRequests; }

// Codes of 256 and above, and codes with no row, give nullptr.
const Request* findRequest(uint16_t type) {
    if (type >= kIndex.size() || kIndex[type] == kNone) return nullptr;
    return &kRequests[kIndex[type]];
}

// Gate::Any runs in every state, before login too; every other gate drops the request silently
// unless the session is Authenticated.
void serveRequest(const Request& request, ClientSession& session, PacketReader& reader) {
    if (request.gate == Gate::Any) return request.session(session, reader);
    if (session.state() != SessionState::Authenticated) return;
    const bool ruleNow = !request.rule.afterParse;
    switch (request.gate) {
        case Gate::Any:
        case Gate::LoggedIn:
            if (ruleNow && !admit(request.rule, session, nullptr)) return;
            return request.session(session, reader);
        case Gate::Host: {
            Server* server = session.server();
            // A session with no hosting server cannot reach Host requests; they are dropped
            // silently.
            if (server == nullptr || (ruleNow && !admit(request.rule, session, nullptr))) return;
            return request.host(session, *server, reader);
        }
        case Gate::InServer: {
            const auto vs = session.virtualServer();
            // The virtual server is looked up at each request, so one that has gone turns InServer
            // requests away silently.
            if (!vs || (ruleNow && !admit(request.rule, session, vs.get()))) return;
            return request.server(session, *vs, reader);
        }
    }
}

// For afterParse rows: applies the row's rule against the given virtual server, sending its
// refusal text if any. An unknown type gives false.
bool admitted(MessageType type, ClientSession& session, VirtualServer& vs) {
    const Request* request = findRequest(code(type));
    return request != nullptr && admit(request->rule, session, &vs);
}

}  // namespace Brimwell
