// Bot tokens on a virtual server: creation, listing and revocation by administrators.
#include <ctime>

#include "access/Tokens.h"
#include "base/Logger.h"
#include "server/ClientSession.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {
// Bot names of 1 to 64 bytes are accepted.
constexpr size_t kMaxBotName = 64;
}

// The token is active and timestamped now. Its permission bits are stored as int32_t: values above
// INT32_MAX become negative and return to the same bits when cast back for the list. Without a
// database the record is still returned, but it is never stored and its id keeps the default.
DB::BotToken VirtualServer::createBotToken(const std::string& botName, const std::string& description,
                                           uint32_t permissions) {
    DB::BotToken token;
    token.token = generateToken();
    token.bot_name = botName;
    token.description = description;
    token.permissions = static_cast<int32_t>(permissions);
    token.active = true;
    token.created_at = static_cast<int64_t>(::time(nullptr));
    if (database_) token.id = database_->SaveBotToken(token);
    log(LogLevel::INFO, "[VServer {}] Bot token created: name='{}', id={}", config_.id, botName, token.id);
    return token;
}

// Non-admins get an error frame. Admins get a u16 count and then, per token, its id, name,
// description, permissions, active flag and creation time. The secret itself is never listed; it
// leaves the server only in BotTokenCreated. Without a database the list is empty.
void ClientSession::handleBotTokenListRequest() {
    const auto vs = authenticatedServer();
    if (!vs) return;
    if (info().role < ROLE_ADMIN) return sendError("Admin role required to manage bot tokens");
    std::vector<DB::BotToken> tokens;
    if (vs->database()) tokens = vs->database()->ListBotTokens();
    PacketWriter list(code(MessageType::BotTokenList));
    list.writeU16(static_cast<uint16_t>(tokens.size()));
    for (const auto& t : tokens) {
        list.writeU64(static_cast<uint64_t>(t.id))
            .writeString(t.bot_name)
            .writeString(t.description)
            .writeU32(static_cast<uint32_t>(t.permissions))
            .writeBool(t.active)
            .writeU64(static_cast<uint64_t>(t.created_at));
    }
    send(list.build());
    log(LogLevel::INFO, "Client {} requested bot token list ({} tokens)", clientId_, tokens.size());
}

void ClientSession::handleBotTokenCreate(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    if (info().role < ROLE_ADMIN) return sendError("Admin role required to create bot tokens");
    const std::string name = reader.readString();
    const std::string description = reader.readString();
    const uint32_t permissions = reader.readU32();
    // All three fields are already read at this point. A rejected name gets a single 0 byte and
    // nothing is created, while success sends 1 followed by the id, name, secret, description and
    // requested permissions.
    if (name.empty() || name.size() > kMaxBotName) {
        send(PacketWriter(code(MessageType::BotTokenCreated)).writeU8(0).build());
        return;
    }
    const DB::BotToken token = vs->createBotToken(name, description, permissions);
    send(PacketWriter(code(MessageType::BotTokenCreated))
             .writeU8(1)
             .writeU64(static_cast<uint64_t>(token.id))
             .writeString(token.bot_name)
             .writeString(token.token)
             .writeString(token.description)
             .writeU32(permissions)
             .build());
    log(LogLevel::INFO, "Client {} ({}) created bot token '{}' (id={})", clientId_, info().nickname, name, token.id);
}

void ClientSession::handleBotTokenRevoke(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    if (info().role < ROLE_ADMIN) return sendError("Admin role required to revoke bot tokens");
    // The id is deleted and logged whether or not such a token or a database exists, and no reply
    // frame is sent.
    const uint64_t id = reader.readU64();
    if (vs->database()) vs->database()->DeleteBotToken(static_cast<int64_t>(id));
    log(LogLevel::INFO, "[VServer {}] Bot token {} revoked", vs->id(), id);
    log(LogLevel::INFO, "Client {} ({}) revoked bot token id={}", clientId_, info().nickname, id);
}

}  // namespace Brimwell
