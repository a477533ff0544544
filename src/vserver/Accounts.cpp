// Registered identities and account logins.
#include <ctime>

#include "access/AccountResult.h"
#include "access/Tokens.h"
#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ClientLink.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

// The identity must be new. An empty nickname is stored as "User", and a non-positive id from
// SaveUser is treated as failure.
AccountResult VirtualServer::registerIdentity(const std::string& identity, const std::string& nickname) {
    if (!database_) return AccountResult::Failed;
    if (identity.empty()) return AccountResult::EmptyIdentity;
    if (database_->GetUserByIdentifier(identity)) return AccountResult::AlreadyRegistered;
    const std::string name = nickname.empty() ? "User" : nickname;
    const int64_t id = database_->SaveUser({0, name, identity, static_cast<int64_t>(::time(nullptr)), 0});
    if (id <= 0) return AccountResult::Failed;
    log(LogLevel::INFO, "[VServer {}] Identity '{}' registered as '{}' (id={})", config_.id, identity, name, id);
    return AccountResult::Ok;
}

// The account is checked by comparing passwordHash of the given password with the stored hash. On
// success a fresh token replaces the stored one and is also handed back through sessionToken.
AccountResult VirtualServer::loginAccount(const std::string& username, const std::string& password, uint32_t clientId,
                                          std::string& sessionToken) {
    if (!database_) return AccountResult::Failed;
    const auto account = database_->GetRegisteredUserByName(username);
    if (!account) return AccountResult::UnknownUser;
    if (passwordHash(password) != account->password_hash) return AccountResult::WrongPassword;
    sessionToken = generateToken();
    database_->UpdateRegisteredUserToken(account->id, sessionToken);
    // The login succeeds even when clientId has no live session. In that case only the role update
    // and the ClientUpdated broadcast are skipped.
    if (const auto session = findClient(clientId)) {
        // The account's role is copied into the session, and the updated info is sent to everyone,
        // so all clients see the new role.
        session->updateInfo([&](ClientInfo& i) { i.role = static_cast<uint8_t>(account->role); });
        PacketWriter updated(code(MessageType::ClientUpdated));
        session->info().writeTo(updated);
        broadcast(updated.build(), 0);
    }
    log(LogLevel::INFO, "[VServer {}] User '{}' logged in (clientId={})", config_.id, username, clientId);
    return AccountResult::Ok;
}

}  // namespace Brimwell
