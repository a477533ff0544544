// Registered identities and account logins.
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

// Unscoped, so the codes convert to uint16_t implicitly. These values are the statuses written
// into AccountRegisterResult and AccountLoginResult frames.
enum AccountResult : uint16_t {
    kOk = 0,
    kEmptyIdentity = 8,
    kUnknownUser = 21,
    kWrongPassword = 22,
    kAlreadyRegistered = 23,
    kFailed = 255,
};

// Any code other than kOk and kAlreadyRegistered, including kEmptyIdentity, reads as a plain
// failure.
const char* registerText(uint16_t code) {
    switch (code) {
        case kOk: return "Identity registered on this server.";
        case kAlreadyRegistered: return "This identity is already registered on this server.";
        default: return "Registration failed.";
    }
}

// kFailed and any unlisted code fall through to the generic text.
const char* loginText(uint16_t code) {
    switch (code) {
        case kOk: return "Login successful.";
        case kUnknownUser: return "Username not found.";
        case kWrongPassword: return "Wrong password.";
        default: return "Login failed.";
    }
}

}  // namespace

// The checks run in order: no database gives kFailed before the identity is looked at, and a
// stored identity gives kAlreadyRegistered. An empty nickname is stored as "User". The row is
// saved with id 0 and the current time, and a returned id of zero or below counts as failure.
uint16_t VirtualServer::registerIdentity(const std::string& identity, const std::string& nickname) {
    if (!database_) return kFailed;
    if (identity.empty()) return kEmptyIdentity;
    if (database_->GetUserByIdentifier(identity)) return kAlreadyRegistered;
    const std::string name = nickname.empty() ? "User" : nickname;
    const int64_t id = database_->SaveUser({0, name, identity, static_cast<int64_t>(::time(nullptr)), 0});
    if (id <= 0) return kFailed;
    log(LogLevel::INFO, "[VServer {}] Identity '{}' registered as '{}' (id={})", config_.id, identity, name, id);
    return kOk;
}

// Compares passwordHash(password) with the stored hash. On success a fresh 64-hex-digit token is
// stored for the account and returned through sessionToken; on failure sessionToken is left alone.
// If clientId has a connected session, that session takes the account's role and a ClientUpdated
// frame is broadcast. Without such a session the login still succeeds and only stores the token.
uint16_t VirtualServer::loginAccount(const std::string& username, const std::string& password, uint32_t clientId,
                                     std::string& sessionToken) {
    if (!database_) return kFailed;
    const auto account = database_->GetRegisteredUserByName(username);
    if (!account) return kUnknownUser;
    if (passwordHash(password) != account->password_hash) return kWrongPassword;
    sessionToken = generateToken();
    database_->UpdateRegisteredUserToken(account->id, sessionToken);
    if (const auto session = findClient(clientId)) {
        session->updateInfo([&](ClientInfo& i) { i.role = static_cast<uint8_t>(account->role); });
        PacketWriter updated(code(MessageType::ClientUpdated));
        session->info().writeTo(updated);
        broadcast(updated.build(), 0);
    }
    log(LogLevel::INFO, "[VServer {}] User '{}' logged in (clientId={})", config_.id, username, clientId);
    return kOk;
}

// Does nothing without an authenticated virtual server. On success a RegistrationStatus true frame
// precedes AccountRegisterResult, so the client gets two frames; on failure it gets only the
// result.
void ClientSession::handleAccountRegister(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    const std::string identity = reader.readString();
    const std::string nickname = reader.readString();
    const uint16_t result = vs->registerIdentity(identity, nickname);
    if (result == kOk) send(PacketWriter(code(MessageType::RegistrationStatus)).writeBool(true).build());
    send(PacketWriter(code(MessageType::AccountRegisterResult)).writeU16(result).writeString(registerText(result)).build());
}

void ClientSession::handleAccountLogin(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    const std::string username = reader.readString();
    const std::string password = reader.readString();
    std::string token;
    const uint16_t result = vs->loginAccount(username, password, clientId_, token);
    // The token field is filled only on kOk, so a failed reply always carries an empty string
    // there.
    send(PacketWriter(code(MessageType::AccountLoginResult))
             .writeU16(result)
             .writeString(result == kOk ? token : std::string())
             .writeString(loginText(result))
             .build());
}

}  // namespace Brimwell
