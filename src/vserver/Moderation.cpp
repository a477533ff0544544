// Moderation: kick, ban, moving clients and the server-mute bit.
#include <limits>

#include "base/Logger.h"
#include "server/ClientSession.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {
constexpr uint8_t kServerMuteBit = 0x10;
}

bool VirtualServer::kick(uint32_t targetId, uint32_t actorId, const std::string& reason) {
    if (!hasPermission(actorId, KICK_USERS)) return false;
    const auto target = findClient(targetId);
    if (!target) return false;
    target->disconnect("Kicked: " + reason);
    removeClient(targetId);
    return true;
}

bool VirtualServer::ban(uint32_t targetId, uint32_t actorId, const std::string& reason, int64_t durationSeconds) {
    if (!hasPermission(actorId, BAN_USERS)) return false;
    const auto target = findClient(targetId);
    if (!target) return false;
    Ban entry;
    entry.ip = target->remoteAddress();
    entry.nickname = target->info().nickname;
    entry.reason = reason;
    entry.bannedBy = actorId;
    // An end beyond the clock's range is no end: permanent, like 0.
    const int64_t now = clock_();
    const bool endless = durationSeconds <= 0 || durationSeconds > std::numeric_limits<int64_t>::max() - now;
    entry.expiresAt = endless ? 0 : now + durationSeconds;
    addBan(std::move(entry));
    target->disconnect("Banned: " + reason);
    return true;
}

void ClientSession::handleKick(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    const uint32_t target = reader.readU32();
    const std::string reason = reader.readString();
    vs->kick(target, clientId_, reason);
}

void ClientSession::handleBan(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    const uint32_t target = reader.readU32();
    const std::string reason = reader.readString();
    const uint32_t duration = reader.readU32();
    vs->ban(target, clientId_, reason, duration);
}

void ClientSession::handleMoveClient(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    const uint32_t target = reader.readU32();
    const uint16_t channelId = reader.readU16();
    if (!vs->hasPermission(clientId_, MOVE_USERS)) {
        sendError("No permission to move users");
        return;
    }
    vs->joinChannel(target, channelId, "");
}

void ClientSession::handleServerMute(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    const uint32_t targetId = reader.readU32();
    const bool muted = reader.readU8() != 0;
    if (!vs->hasPermission(clientId_, MANAGE_USERS)) return;
    const auto target = vs->findClient(targetId);
    if (!target) return;
    target->updateInfo([&](ClientInfo& i) {
        i.voiceFlags = muted ? static_cast<uint8_t>(i.voiceFlags | kServerMuteBit)
                             : static_cast<uint8_t>(i.voiceFlags & ~kServerMuteBit);
    });
    const ClientInfo targetInfo = target->info();
    PacketWriter updated(code(MessageType::ClientUpdated));
    targetInfo.writeTo(updated);
    vs->broadcast(updated.build(), 0);
    log(LogLevel::INFO, "Client {} ({}) server-{} client {} ({})", clientId_, info().nickname, muted ? "muted" : "unmuted",
        targetId, targetInfo.nickname);
}

}  // namespace Brimwell
