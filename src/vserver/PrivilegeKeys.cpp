// Privilege keys on a virtual server: redemption and creation.
#include <ctime>

#include "access/PrivilegeKeyManager.h"
#include "access/Tokens.h"
#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ClientLink.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

// The index must be 0 to 3, because the table has four entries. The only caller checks roleIndex <
// 4 first.
const char* groupNameForRole(uint8_t roleIndex) {
    static const char* const kNames[] = {"Guest", "Member", "Moderator", "Admin"};
    return kNames[roleIndex];
}

int64_t nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

bool VirtualServer::redeemPrivilegeKey(const std::string& token, uint32_t clientId) {
    const auto session = findClient(clientId);
    if (!privilegeKeys_ || !session) return false;
    const ClientInfo info = session->info();
    const std::string identity = session->identity();
    int64_t userId = 0;
    // Without a database or an identity, userId stays 0. The key can still be redeemed, but the
    // role is then not stored.
    if (database_ && !identity.empty()) {
        if (const auto user = database_->GetUserByIdentifier(identity)) {
            userId = user->id;
        } else {
            // An identity that is not yet known is saved as a new user so the role can be stored.
            // A result of 0 or less leaves userId unusable, and step 645 then skips the write.
            userId = database_->SaveUser({0, info.nickname, identity, nowSeconds(), 0});
            if (userId > 0) {
                log(LogLevel::INFO, "[VServer {}] Auto-registered identity '{}' for privilege key persistence",
                    config_.id, identity);
            }
        }
    }
    if (!privilegeKeys_->redeemKey(token, userId, info.nickname)) return false;
    // A successful redemption always grants owner, whatever type the key was created with.
    session->updateInfo([](ClientInfo& i) { i.role = ROLE_OWNER; });
    if (database_ && userId > 0) database_->UpdateUserRole(userId, ROLE_OWNER);
    PacketWriter updated(code(MessageType::ClientUpdated));
    session->info().writeTo(updated);
    // The updated client record goes to the whole audience, the redeemer included.
    broadcast(updated.build(), 0);
    return true;
}

DB::PrivilegeKey VirtualServer::createPrivilegeKey(uint8_t roleIndex, const std::string& description) {
    DB::PrivilegeKey key;
    key.token = generateToken();
    key.description = description;
    key.created_at = nowSeconds();
    key.type = "serveradmin";
    // Without a database, or for an index of 4 or more, the key stays of type "serveradmin".
    if (roleIndex < 4 && database_) {
        const char* groupName = groupNameForRole(roleIndex);
        int64_t groupId = 0;
        for (const auto& group : database_->GetServerGroups()) {
            // Group names are matched exactly. If no group matches, the key is still of type
            // servergroup, with target 0.
            if (group.name == groupName) {
                groupId = group.id;
                break;
            }
        }
        key.type = "servergroup";
        key.target_id = groupId;
        log(LogLevel::INFO, "[VServer {}] Key binds to group '{}' id={}", config_.id, groupName, groupId);
    }
    // Without a database the key is returned but never stored, so its id is not assigned here.
    if (database_) key.id = database_->CreatePrivilegeKey(key);
    log(LogLevel::INFO, "[VServer {}] Privilege key created id={} type={} targetId={}", config_.id, key.id, key.type,
        key.target_id);
    return key;
}

}  // namespace Brimwell
