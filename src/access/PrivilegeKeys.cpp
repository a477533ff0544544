// Privilege keys on a virtual server: redemption, creation, listing and revocation.
#include <ctime>

#include "access/PrivilegeKeyManager.h"
#include "access/Tokens.h"
#include "base/Logger.h"
#include "server/ClientSession.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

// Requires roleIndex below 4; createPrivilegeKey checks that before calling.
const char* groupNameForRole(uint8_t roleIndex) {
    static const char* const kNames[] = {"Guest", "Member", "Moderator", "Admin"};
    return kNames[roleIndex];
}

// Turns a group priority into the level listed to clients: 90 and up gives 3, 50 to 89 gives 2, 10
// to 49 gives 1, and anything lower gives 0. Example: priority 75 gives 2.
uint8_t roleLevelOfPriority(int32_t priority) {
    if (priority >= 90) return 3;
    if (priority >= 50) return 2;
    if (priority >= 10) return 1;
    return 0;
}

int64_t nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

// Needs a key manager and a connected session. An identity with no user row gets one saved under
// the current nickname, so the key has a user id to attach to; this row stays even if the key is
// then rejected. With no database or an empty identity, userId stays 0 and redemption still runs.
bool VirtualServer::redeemPrivilegeKey(const std::string& token, uint32_t clientId) {
    const auto session = findClient(clientId);
    if (!privilegeKeys_ || !session) return false;
    const ClientInfo info = session->info();
    const std::string identity = session->identity();
    int64_t userId = 0;
    if (database_ && !identity.empty()) {
        if (const auto user = database_->GetUserByIdentifier(identity)) {
            userId = user->id;
        } else {
            userId = database_->SaveUser({0, info.nickname, identity, nowSeconds(), 0});
            if (userId > 0) {
                log(LogLevel::INFO, "[VServer {}] Auto-registered identity '{}' for privilege key persistence", config_.id,
                    identity);
            }
        }
    }
    if (!privilegeKeys_->redeemKey(token, userId, info.nickname)) return false;
    // After any accepted key the session becomes ROLE_OWNER, the stored role follows when a user
    // id exists, and a ClientUpdated broadcast shows the change to clients.
    session->updateInfo([](ClientInfo& i) { i.role = ROLE_OWNER; });
    if (database_ && userId > 0) database_->UpdateUserRole(userId, ROLE_OWNER);
    PacketWriter updated(code(MessageType::ClientUpdated));
    session->info().writeTo(updated);
    broadcast(updated.build(), 0);
    return true;
}

// Indices 0 to 3 choose Guest, Member, Moderator or Admin and bind a servergroup key to the first
// group with exactly that name. Example: index 2 binds to the group named Moderator. If no group
// matches, target_id stays 0, which redeemKey will not assign. An index of 4 or more, or no
// database, leaves a serveradmin key.
DB::PrivilegeKey VirtualServer::createPrivilegeKey(uint8_t roleIndex, const std::string& description) {
    DB::PrivilegeKey key;
    key.token = generateToken();
    key.description = description;
    key.created_at = nowSeconds();
    key.type = "serveradmin";
    if (roleIndex < 4 && database_) {
        const char* groupName = groupNameForRole(roleIndex);
        int64_t groupId = 0;
        for (const auto& group : database_->GetServerGroups()) {
            if (group.name == groupName) {
                groupId = group.id;
                break;
            }
        }
        key.type = "servergroup";
        key.target_id = groupId;
        log(LogLevel::INFO, "[VServer {}] Key binds to group '{}' id={}", config_.id, groupName, groupId);
    }
    if (database_) key.id = database_->CreatePrivilegeKey(key);
    log(LogLevel::INFO, "[VServer {}] Privilege key created id={} type={} targetId={}", config_.id, key.id, key.type,
        key.target_id);
    return key;
}

// Checks the state directly and replies even without a virtual server, with text that tells that
// case apart from a rejected key.
void ClientSession::handlePrivilegeKeyRedeem(PacketReader& reader) {
    if (state() != SessionState::Authenticated) return;
    const std::string token = reader.readString();
    const auto vs = virtualServer();
    const bool accepted = vs && vs->redeemPrivilegeKey(token, clientId_);
    const char* text = !vs ? "Server not ready." : accepted ? "Privilege key accepted. Role updated." : "Invalid or already-used key.";
    send(PacketWriter(code(MessageType::PrivilegeKeyResult)).writeBool(accepted).writeString(text).build());
    log(LogLevel::INFO, "Client {} ({}) used privilege key: {}", clientId_, info().nickname, accepted ? "accepted" : "rejected");
}

// A key of any type other than servergroup is listed at level 3. A servergroup key starts at 1 and
// takes its target group's level; if several groups share that id, the last one wins. The creation
// time is sent as decimal text.
void ClientSession::sendPrivilegeKeyList(VirtualServer& vs) {
    std::vector<DB::PrivilegeKey> keys;
    std::vector<DB::ServerGroup> groups;
    if (const auto& db = vs.database()) {
        keys = db->ListPrivilegeKeys();
        groups = db->GetServerGroups();
    }
    PacketWriter list(code(MessageType::PrivilegeKeyList));
    list.writeU16(static_cast<uint16_t>(keys.size()));
    for (const auto& key : keys) {
        uint8_t level = 3;
        if (key.type == "servergroup") {
            level = 1;
            for (const auto& group : groups) {
                if (group.id == key.target_id) level = roleLevelOfPriority(group.priority);
            }
        }
        list.writeString(key.token).writeU8(level).writeString(key.description).writeString(std::to_string(key.created_at));
    }
    send(list.build());
    log(LogLevel::INFO, "Client {} requested privilege key list ({} keys)", clientId_, keys.size());
}

void ClientSession::handlePrivilegeKeyCreate(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    if (info().role < ROLE_ADMIN) return sendError("Admin role required to create privilege keys");
    const uint8_t roleIndex = reader.readU8();
    // The description is optional: a frame ending after the role byte gives an empty one. The
    // reply is a 1 byte, the token and another 1 byte, followed by the refreshed list.
    const std::string description = reader.hasMore() ? reader.readString() : std::string();
    const DB::PrivilegeKey key = vs->createPrivilegeKey(roleIndex, description);
    send(PacketWriter(code(MessageType::PrivilegeKeyResult)).writeU8(1).writeString(key.token).writeU8(1).build());
    sendPrivilegeKeyList(*vs);
    log(LogLevel::INFO, "Client {} ({}) created privilege key token={}", clientId_, info().nickname, key.token);
}

void ClientSession::handlePrivilegeKeyRevoke(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    if (info().role < ROLE_ADMIN) return sendError("Admin role required to revoke privilege keys");
    const std::string token = reader.readString();
    if (const auto& db = vs->database()) {
        if (const auto key = db->GetPrivilegeKey(token)) {
            db->RevokePrivilegeKey(key->id);
            log(LogLevel::INFO, "[VServer {}] Privilege key revoked id={}", vs->id(), key->id);
        }
    }
    // The list goes out even when the token was unknown and nothing changed.
    sendPrivilegeKeyList(*vs);
    log(LogLevel::INFO, "Client {} ({}) revoked privilege key", clientId_, info().nickname);
}

void ClientSession::handlePrivilegeKeyListRequest() {
    const auto vs = authenticatedServer();
    if (!vs) return;
    if (info().role < ROLE_ADMIN) return sendError("Admin role required to manage privilege keys");
    sendPrivilegeKeyList(*vs);
}

}  // namespace Brimwell
