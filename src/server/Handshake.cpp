// Hello and Auth: greeting, login rules and the login burst.
#include "base/Logger.h"
#include "server/Server.h"
#include "server/ClientSession.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/Limits.h"
#include "vserver/ServerSettings.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

// Status codes of an AuthResult; a refusal sends one of the non-zero ones and leaves the session
// in AwaitingAuth, so the client may send Auth again.
enum AuthStatus : uint16_t { kLoggedIn = 0, kWrongPassword = 1, kBadNickname = 8, kNicknameTaken = 9 };

// AuthResult layout: u16 status, u32 client id, u8 role. Refusals pass 0 for both id and role.
std::vector<uint8_t> authResult(uint16_t status, uint32_t clientId, uint8_t role) {
    return PacketWriter(code(MessageType::AuthResult)).writeU16(status).writeU32(clientId).writeU8(role).build();
}

}  // namespace

// The state is Greeting while the reply is built and AwaitingAuth once it is queued, and
// handleAuth acts only in AwaitingAuth, so an Auth takes effect only after a Hello.
void ClientSession::handleHello() {
    setState(SessionState::Greeting);
    PacketWriter reply(code(MessageType::HelloReply));
    reply.writeU8(kProtocolVersion);
    if (const auto vs = virtualServer()) {
        reply.writeU16(vs->id())
            .writeString(vs->config().name)
            .writeU32(static_cast<uint32_t>(vs->config().maxSlots))
            .writeU32(vs->clientCount());
    } else {
        // Without a virtual server the reply keeps the same layout with fixed values: id 0, the
        // name "Brimwell", 32 slots and 0 clients.
        reply.writeU16(0).writeString("Brimwell").writeU32(32).writeU32(0);
    }
    send(reply.build());
    setState(SessionState::AwaitingAuth);
}

void ClientSession::handleAuth(PacketReader& reader) {
    // Covers an Auth before Hello and a second Auth after login alike: both are dropped without a
    // reply.
    if (state() != SessionState::AwaitingAuth) return;
    const std::string nickname = reader.readString();
    const std::string password = reader.readString();
    const std::string identity = reader.readString();
    // The two trailing strings are optional; a shorter Auth leaves them empty.
    const std::string extra1 = reader.hasMore() ? reader.readString() : std::string();
    const std::string extra2 = reader.hasMore() ? reader.readString() : std::string();

    const auto vs = virtualServer();
    // The password is checked only when the virtual server has a non-empty one, and before the
    // nickname is looked at.
    if (vs && !vs->config().serverPassword.empty() && password != vs->config().serverPassword) {
        send(authResult(kWrongPassword, 0, 0));
        log(LogLevel::INFO, "Client {} rejected: wrong server password", remoteAddress_);
        return;
    }
    if (nickname.empty() || nickname.size() > kMaxNickname) {
        send(authResult(kBadNickname, 0, 0));
        return;
    }
    if (vs) {
        // With a virtual server, claimNickname decides whether the name is free; without one the
        // nickname is simply stored.
        if (!vs->claimNickname(*this, nickname)) {
            send(authResult(kNicknameTaken, 0, 0));
            return;
        }
    } else {
        updateInfo([&](ClientInfo& info) { info.nickname = nickname; });
    }
    // Over-long strings are not refused: they are logged here, and the stored copies below are cut
    // to kMaxAuthExtra bytes by utf8Prefix.
    if (extra1.size() > kMaxAuthExtra || extra2.size() > kMaxAuthExtra) {
        log(LogLevel::WARN, "Client {}: login strings of {} and {} bytes cut to {}", clientId_, extra1.size(),
            extra2.size(), kMaxAuthExtra);
    }
    {
        // Taken under infoMutex_ so info() and identity() read the identity and both strings of
        // one login together.
        std::lock_guard lock(infoMutex_);
        info_.authExtra1 = utf8Prefix(extra1, kMaxAuthExtra);
        info_.authExtra2 = utf8Prefix(extra2, kMaxAuthExtra);
        identity_ = identity;
    }

    // The role starts as admin only when the password equals a non-empty serverKey, else member; a
    // stored user's role can only raise it. Example: no serverKey and a stored moderator gives
    // moderator.
    uint8_t role = vs && !vs->config().serverKey.empty() && password == vs->config().serverKey ? ROLE_ADMIN : ROLE_MEMBER;
    std::optional<DB::User> stored;
    if (vs && vs->database() && !identity.empty()) {
        stored = vs->database()->GetUserByIdentifier(identity);
        if (stored && stored->role > role) role = static_cast<uint8_t>(stored->role);
    }
    updateInfo([&](ClientInfo& info) { info.role = role; });
    // Authenticated is set before the server is told and before AuthResult is queued, so gated
    // requests arriving after the reply are served.
    setState(SessionState::Authenticated);
    if (server_ != nullptr) server_->loginFinished(*this);
    send(authResult(kLoggedIn, clientId_, role));
    send(PacketWriter(code(MessageType::RegistrationStatus)).writeBool(stored.has_value()).build());

    // The login burst, in order: settings, channel list, client list, a welcome chat line,
    // ClientJoined to everyone but this client, then the join of the entry channel.
    if (vs) {
        const DB::ServerSettings settings = vs->getServerSettings();
        send(buildServerSettings(settings));
        send(vs->buildChannelList());
        send(vs->buildClientList());
        const std::string welcome =
            settings.welcome_message.empty() ? "Welcome to " + vs->config().name + "!" : settings.welcome_message;
        send(PacketWriter(code(MessageType::ChatMessage)).writeU32(0).writeU16(1).writeString("Server").writeString(welcome).build());
        PacketWriter joined(code(MessageType::ClientJoined));
        info().writeTo(joined);
        vs->broadcast(joined.build(), clientId_);

        uint16_t entry = settings.entry_channel_id;
        // An entry channel of 0, or one that no longer exists, falls back to channel 1.
        if (entry == 0 || !vs->channels().find(entry)) entry = 1;
        vs->joinChannel(clientId_, entry, "");
    }
    log(LogLevel::INFO, "Client {} authenticated as '{}' (role={}, uid={})", clientId_, nickname, role,
        identity.empty() ? std::string("<none>") : identity);
}

}  // namespace Brimwell
