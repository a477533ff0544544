// Moderation: kick and ban, for clients and the admin doors.
#include <limits>

#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ClientLink.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

// Actor 0 always passes hasPermission. The kick message is sent before removeClient, so it comes
// before the ClientLeft notices to the others.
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
    // The ban is keyed by remote address; addBan replaces any earlier ban on the same address.
    entry.ip = target->remoteAddress();
    entry.nickname = target->info().nickname;
    entry.reason = reason;
    entry.bannedBy = actorId;
    // An end beyond the clock's range is no end: permanent, like 0.
    const int64_t now = clock_();
    // Comparing against max − now avoids overflowing now + durationSeconds. For example, with now
    // = 1,000, any duration above max − 1,000 becomes permanent.
    const bool endless = durationSeconds <= 0 || durationSeconds > std::numeric_limits<int64_t>::max() - now;
    entry.expiresAt = endless ? 0 : now + durationSeconds;
    addBan(std::move(entry));
    // No removeClient is called here, unlike kick.
    target->disconnect("Banned: " + reason);
    return true;
}

}  // namespace Brimwell
