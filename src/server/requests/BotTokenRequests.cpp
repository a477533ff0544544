// Bot token requests of administrators: listing, creation and revocation.
#include <vector>

#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/requests/Requests.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

namespace {
// Upper bound in bytes on a bot name; botTokenCreate refuses anything longer before touching the
// virtual server.
constexpr size_t kMaxBotName = 64;
}

void botTokenListRequest(ClientSession& session, VirtualServer& vs, PacketReader&) {
    std::vector<DB::BotToken> tokens;
    // Without a database the list still goes out, with a count of zero.
    if (vs.database()) tokens = vs.database()->ListBotTokens();
    PacketWriter list(code(MessageType::BotTokenList));
    // The count is cut to 16 bits. Each entry is id, name, description, permissions, active flag
    // and creation time.
    list.writeU16(static_cast<uint16_t>(tokens.size()));
    for (const auto& t : tokens) {
        list.writeU64(static_cast<uint64_t>(t.id))
            .writeString(t.bot_name)
            .writeString(t.description)
            .writeU32(static_cast<uint32_t>(t.permissions))
            .writeBool(t.active)
            .writeU64(static_cast<uint64_t>(t.created_at));
    }
    session.send(list.build());
    log(LogLevel::INFO, "Client {} requested bot token list ({} tokens)", session.clientId(), tokens.size());
}

void botTokenCreate(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const std::string name = reader.readString();
    const std::string description = reader.readString();
    const uint32_t permissions = reader.readU32();
    // An empty name or one over kMaxBotName gets a BotTokenCreated carrying only status byte 0.
    // For example, a 65-byte name is refused and createBotToken is never called.
    if (name.empty() || name.size() > kMaxBotName) {
        session.send(PacketWriter(code(MessageType::BotTokenCreated)).writeU8(0).build());
        return;
    }
    const DB::BotToken token = vs.createBotToken(name, description, permissions);
    // The reply echoes the permissions as requested, not as read back from the token. This reply
    // is the only place the token string itself is sent.
    session.send(PacketWriter(code(MessageType::BotTokenCreated))
                     .writeU8(1)
                     .writeU64(static_cast<uint64_t>(token.id))
                     .writeString(token.bot_name)
                     .writeString(token.token)
                     .writeString(token.description)
                     .writeU32(permissions)
                     .build());
    // The log carries the bot name and id but not the token string.
    log(LogLevel::INFO, "Client {} ({}) created bot token '{}' (id={})", session.clientId(), session.info().nickname,
        name, token.id);
}

void botTokenRevoke(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint64_t id = reader.readU64();
    // Revocation sends no reply. Without a database nothing is deleted, yet both log lines are
    // still written.
    if (vs.database()) vs.database()->DeleteBotToken(static_cast<int64_t>(id));
    log(LogLevel::INFO, "[VServer {}] Bot token {} revoked", vs.id(), id);
    log(LogLevel::INFO, "Client {} ({}) revoked bot token id={}", session.clientId(), session.info().nickname, id);
}

}  // namespace Brimwell::Requests
