// Session requests: the greeting, the login with its burst, and the presence bytes.
#include "base/Logger.h"
#include "base/Metrics.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "server/requests/Requests.h"
#include "vserver/Limits.h"
#include "vserver/ServerSettings.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

namespace {

// These numbers go on the wire as the U16 status of AuthResult.
enum AuthStatus : uint16_t { kLoggedIn = 0, kWrongPassword = 1, kBadNickname = 8, kNicknameTaken = 9 };

// Layout: status U16, client id U32, role U8. Refusals send a client id of 0 and a role of 0.
std::vector<uint8_t> authResult(uint16_t status, uint32_t clientId, uint8_t role) {
    return PacketWriter(code(MessageType::AuthResult)).writeU16(status).writeU32(clientId).writeU8(role).build();
}

// Counts one attempt in the process-wide metrics and, when the session has a virtual server, in
// that server's counters as well.
void countLogin(VirtualServer* vs, bool succeeded) {
    bump(succeeded ? metrics().logins : metrics().failedLogins);
    if (vs != nullptr) bump(succeeded ? vs->counters().logins : vs->counters().failedLogins);
}

// VoiceFlags and ClientStatus: one byte of the client's record, echoed to the others.
template <uint8_t ClientInfo::*Field>
void presenceByte(ClientSession& session, PacketReader& reader, MessageType type) {
    // Field points at a uint8_t member, so one body serves both VoiceFlags and ClientStatus. The
    // byte is stored with no range check.
    const uint8_t value = reader.readU8();
    session.updateInfo([&](ClientInfo& info) { info.*Field = value; });
    // Without a virtual server the byte is stored but echoed to nobody; with one, the sender is
    // left out of the broadcast.
    if (const auto vs = session.virtualServer()) {
        vs->broadcast(PacketWriter(code(type)).writeU32(session.clientId()).writeU8(value).build(), session.clientId());
    }
}

}  // namespace

// Replies with the protocol version, then the virtual server's id, name, slot count and current
// client count.
void hello(ClientSession& session, PacketReader&) {
    session.setState(SessionState::Greeting);
    PacketWriter reply(code(MessageType::HelloReply));
    reply.writeU8(kProtocolVersion);
    if (const auto vs = session.virtualServer()) {
        reply.writeU16(vs->id())
            .writeString(vs->config().name)
            .writeU32(static_cast<uint32_t>(vs->config().maxSlots))
            .writeU32(vs->clientCount());
    } else {
        // A session with no virtual server gets id 0, a fixed name, 32 slots and 0 clients.
        reply.writeU16(0).writeString("Brimwell").writeU32(32).writeU32(0);
    }
    session.send(reply.build());
    // auth proceeds only in this state, so a Hello must come before it.
    session.setState(SessionState::AwaitingAuth);
}

bool maySpendSecretCheck(ClientSession& session) {
    Server* server = session.server();
    // With no hosting Server there is no failure tracker, so every check is allowed.
    return server == nullptr || server->authFailures()->allows(session.remoteAddress());
}

void secretCheckFailed(ClientSession& session) {
    if (Server* server = session.server()) server->authFailures()->recordFailure(session.remoteAddress());
}

void auth(ClientSession& session, PacketReader& reader) {
    // An Auth in any other state, including a second one after login, is dropped without a reply.
    if (session.state() != SessionState::AwaitingAuth) return;
    const std::string nickname = reader.readString();
    const std::string password = reader.readString();
    const std::string identity = reader.readString();
    // The two trailing strings are optional; a packet that ends after the identity leaves them
    // empty.
    const std::string extra1 = reader.hasMore() ? reader.readString() : std::string();
    const std::string extra2 = reader.hasMore() ? reader.readString() : std::string();
    const uint32_t clientId = session.clientId();
    const auto vs = session.virtualServer();
    const auto refuse = [&](AuthStatus status) {
        countLogin(vs.get(), false);
        session.send(authResult(status, 0, 0));
    };
    const VirtualServerConfig config = vs ? vs->config() : VirtualServerConfig{};
    const bool hasPassword = vs && !config.serverPassword.empty();
    const bool hasKey = vs && !config.serverKey.empty();
    // Past its failure budget an address has neither the server password nor the key looked at.
    const bool checked = !(hasPassword || (hasKey && !password.empty())) || maySpendSecretCheck(session);
    // An over-budget address is refused as a wrong password even when it is right, but no further
    // failure is counted and nothing is logged.
    if (hasPassword && (!checked || password != config.serverPassword)) {
        refuse(kWrongPassword);
        if (checked) {
            secretCheckFailed(session);
            log(LogLevel::INFO, "Client {} rejected: wrong server password", session.remoteAddress());
        }
        return;
    }
    // refuse returns void, so returning its call ends auth after the reply.
    if (!acceptableNickname(nickname)) return refuse(kBadNickname);
    if (vs) {
        // A full server gets an error text and a disconnect rather than an AuthResult; it is still
        // counted as a failed login.
        switch (vs->claimLogin(session, nickname)) {
            case LoginClaim::Claimed: break;
            case LoginClaim::NicknameTaken: return refuse(kNicknameTaken);
            case LoginClaim::Full:
                countLogin(vs.get(), false);
                session.sendError("Server is full");
                session.disconnect("Server is full");
                return;
        }
    } else {
        session.updateInfo([&](ClientInfo& info) { info.nickname = nickname; });
    }
    // Oversized strings are not refused. They are logged here and shortened by utf8Prefix to the
    // kMaxAuthExtra limit.
    if (extra1.size() > kMaxAuthExtra || extra2.size() > kMaxAuthExtra) {
        log(LogLevel::WARN, "Client {}: login strings of {} and {} bytes cut to {}", clientId, extra1.size(),
            extra2.size(), kMaxAuthExtra);
    }
    session.setLoginStrings(identity, std::string(utf8Prefix(extra1, kMaxAuthExtra)),
                            std::string(utf8Prefix(extra2, kMaxAuthExtra)));

    // With a server password set, the password already matched it, so isKey holds only when the
    // key equals that same text.
    const bool isKey = hasKey && checked && password == config.serverKey;
    // Without a server password, any other password given was a guess at the key.
    if (hasKey && !hasPassword && checked && !isKey && !password.empty()) secretCheckFailed(session);
    // The stored account's role can only raise this role. Example: the key grants ROLE_ADMIN, and
    // a stored role below that leaves it at ROLE_ADMIN.
    uint8_t role = isKey ? ROLE_ADMIN : ROLE_MEMBER;
    std::optional<DB::User> stored;
    if (vs && vs->database() && !identity.empty()) {
        stored = vs->database()->GetUserByIdentifier(identity);
        if (stored && stored->role > role) role = static_cast<uint8_t>(stored->role);
    }
    session.updateInfo([&](ClientInfo& info) { info.role = role; });
    session.setState(SessionState::Authenticated);
    if (Server* server = session.server()) server->loginFinished(session);
    countLogin(vs.get(), true);
    session.send(authResult(kLoggedIn, clientId, role));
    // Tells the client whether its identity matched a stored account.
    session.send(PacketWriter(code(MessageType::RegistrationStatus)).writeBool(stored.has_value()).build());

    if (vs) {
        // Broadcasts reach the client from here on; the state below is read after, so it
        // misses none of them.
        vs->beginDelivery(clientId);
        const DB::ServerSettings settings = vs->getServerSettings();
        session.send(buildServerSettings(settings));
        // The order is settings, channel list, client list, the welcome chat line, then
        // ClientJoined to the others and finally the channel join.
        session.send(vs->buildChannelList());
        session.send(vs->buildClientList());
        const std::string welcome =
            settings.welcome_message.empty() ? "Welcome to " + config.name + "!" : settings.welcome_message;
        // The welcome arrives as a chat message with sender id 0, a U16 of 1 and the sender name
        // "Server".
        session.send(PacketWriter(code(MessageType::ChatMessage))
                         .writeU32(0)
                         .writeU16(1)
                         .writeString("Server")
                         .writeString(welcome)
                         .build());
        PacketWriter joined(code(MessageType::ClientJoined));
        session.info().writeTo(joined);
        vs->broadcast(joined.build(), clientId);

        // The entry channel falls back to channel 1 when it is unset (0) or no longer exists.
        uint16_t entry = settings.entry_channel_id;
        if (entry == 0 || !vs->channels().find(entry)) entry = 1;
        vs->joinChannel(clientId, entry, "");
    }
    log(LogLevel::INFO, "Client {} authenticated as '{}' (role={}, uid={})", clientId, nickname, role,
        identity.empty() ? std::string("<none>") : identity);
}

// The server sends no ping, so a client's Pong has nothing to measure.
void pong(ClientSession&, PacketReader&) {}

void voiceFlags(ClientSession& session, PacketReader& reader) {
    presenceByte<&ClientInfo::voiceFlags>(session, reader, MessageType::VoiceFlags);
}

void clientStatus(ClientSession& session, PacketReader& reader) {
    presenceByte<&ClientInfo::statusByte>(session, reader, MessageType::ClientStatus);
}

}  // namespace Brimwell::Requests
