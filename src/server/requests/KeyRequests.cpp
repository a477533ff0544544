// Privilege key requests: redemption by anyone logged in, creation, listing and revocation by
// administrators.
#include <string>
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

// Priority 90 and up gives level 3, 50 to 89 gives 2, 10 to 49 gives 1, and anything lower gives
// 0. For example, priority 75 gives level 2.
uint8_t roleLevelOfPriority(int32_t priority) {
    if (priority >= 90) return 3;
    if (priority >= 50) return 2;
    if (priority >= 10) return 1;
    return 0;
}

void sendPrivilegeKeyList(ClientSession& session, VirtualServer& vs) {
    std::vector<DB::PrivilegeKey> keys;
    std::vector<DB::ServerGroup> groups;
    // Without a database both lists stay empty and the client gets a count of zero.
    if (const auto& db = vs.database()) {
        keys = db->ListPrivilegeKeys();
        groups = db->GetServerGroups();
    }
    PacketWriter list(code(MessageType::PrivilegeKeyList));
    list.writeU16(static_cast<uint16_t>(keys.size()));
    for (const auto& key : keys) {
        // Keys of any other type are listed at level 3. A servergroup key whose group is not found
        // stays at level 1.
        uint8_t level = 3;
        if (key.type == "servergroup") {
            level = 1;
            for (const auto& group : groups) {
                // If several groups share the target id, the last match decides the level.
                if (group.id == key.target_id) level = roleLevelOfPriority(group.priority);
            }
        }
        list.writeString(key.token)
            .writeU8(level)
            .writeString(key.description)
            .writeString(std::to_string(key.created_at));
    }
    session.send(list.build());
    log(LogLevel::INFO, "Client {} requested privilege key list ({} keys)", session.clientId(), keys.size());
}

}  // namespace

void privilegeKeyRedeem(ClientSession& session, PacketReader& reader) {
    const std::string token = reader.readString();
    const auto vs = session.virtualServer();
    // Past the address's failure budget the key is refused without being looked at.
    const bool checked = vs && maySpendSecretCheck(session);
    const bool accepted = checked && vs->redeemPrivilegeKey(token, session.clientId());
    // A key refused by the budget gets the same "Invalid or already-used key." text as a genuinely
    // bad key.
    const char* text = !vs        ? "Server not ready."
                       : accepted ? "Privilege key accepted. Role updated."
                                  : "Invalid or already-used key.";
    session.send(PacketWriter(code(MessageType::PrivilegeKeyResult)).writeBool(accepted).writeString(text).build());
    // A failure is counted, and the use logged, only when the key was actually checked.
    if (!checked) return;
    if (!accepted) secretCheckFailed(session);
    log(LogLevel::INFO, "Client {} ({}) used privilege key: {}", session.clientId(), session.info().nickname,
        accepted ? "accepted" : "rejected");
}

void privilegeKeyCreate(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint8_t roleIndex = reader.readU8();
    // The description is optional and defaults to empty when the request ends after the role byte.
    const std::string description = reader.hasMore() ? reader.readString() : std::string();
    const DB::PrivilegeKey key = vs.createPrivilegeKey(roleIndex, description);
    // The PrivilegeKeyResult carries the token between two bytes of 1, and the full list follows,
    // so the creator sees the new key in place.
    session.send(
        PacketWriter(code(MessageType::PrivilegeKeyResult)).writeU8(1).writeString(key.token).writeU8(1).build());
    sendPrivilegeKeyList(session, vs);
    // The key itself goes to its creator only; the log shows enough of it to tell keys apart.
    log(LogLevel::INFO, "Client {} ({}) created privilege key token={}...", session.clientId(), session.info().nickname,
        key.token.substr(0, 5));
}

void privilegeKeyRevoke(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const std::string token = reader.readString();
    if (const auto& db = vs.database()) {
        // An unknown token revokes nothing, yet the list is still resent and the revocation still
        // logged.
        if (const auto key = db->GetPrivilegeKey(token)) {
            db->RevokePrivilegeKey(key->id);
            log(LogLevel::INFO, "[VServer {}] Privilege key revoked id={}", vs.id(), key->id);
        }
    }
    sendPrivilegeKeyList(session, vs);
    log(LogLevel::INFO, "Client {} ({}) revoked privilege key", session.clientId(), session.info().nickname);
}

// Sends the same list that creation and revocation send after their own replies.
void privilegeKeyListRequest(ClientSession& session, VirtualServer& vs, PacketReader&) {
    sendPrivilegeKeyList(session, vs);
}

}  // namespace Brimwell::Requests
