// Moderation requests: kick, ban, moving clients, the server-mute bit and role changes.
#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/RequestTable.h"
#include "server/requests/Requests.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

namespace {
// Bit of ClientInfo::voiceFlags that serverMute sets or clears; every other bit of that byte is
// kept as it was.
constexpr uint8_t kServerMuteBit = 0x10;
}

// Reads the target id and the reason, then hands both with the sender's own id to
// VirtualServer::kick, which decides whether the kick happens.
void kick(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint32_t target = reader.readU32();
    const std::string reason = reader.readString();
    vs.kick(target, session.clientId(), reason);
}

// The wire order is target, reason, duration; the duration goes on to VirtualServer::ban
// unchanged.
void ban(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint32_t target = reader.readU32();
    const std::string reason = reader.readString();
    const uint32_t duration = reader.readU32();
    vs.ban(target, session.clientId(), reason, duration);
}

void moveClient(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint32_t target = reader.readU32();
    const uint16_t channelId = reader.readU16();
    // Both fields are read before the admission check, so a refused request still consumes its
    // whole payload.
    if (!admitted(MessageType::MoveClient, session, vs)) return;
    vs.joinChannel(target, channelId, "");
}

void serverMute(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint32_t targetId = reader.readU32();
    const bool muted = reader.readU8() != 0;
    if (!admitted(MessageType::ServerMute, session, vs)) return;
    const auto target = vs.findClient(targetId);
    // A target that is no longer on this virtual server makes the request a silent no-op.
    if (!target) return;
    target->updateInfo([&](ClientInfo& i) {
        // Example: flags 0x03 muted become 0x13, and 0x13 unmuted become 0x03.
        i.voiceFlags = muted ? static_cast<uint8_t>(i.voiceFlags | kServerMuteBit)
                             : static_cast<uint8_t>(i.voiceFlags & ~kServerMuteBit);
    });
    // The record is read back after the update so that the broadcast and the log carry the stored
    // state. Passing 0 rather than a client id as the one to skip sends ClientUpdated to everyone,
    // the moderator included.
    const ClientInfo targetInfo = target->info();
    PacketWriter updated(code(MessageType::ClientUpdated));
    targetInfo.writeTo(updated);
    vs.broadcast(updated.build(), 0);
    log(LogLevel::INFO, "Client {} ({}) server-{} client {} ({})", session.clientId(), session.info().nickname,
        muted ? "muted" : "unmuted", targetId, targetInfo.nickname);
}

void setRole(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint32_t target = reader.readU32();
    const uint8_t role = reader.readU8();
    // Only the NotStored outcome earns an error reply; any other RoleChange result sends nothing
    // from here.
    if (vs.setRole(target, session.clientId(), role) == RoleChange::NotStored) session.sendError("Cannot change role");
}

}  // namespace Brimwell::Requests
