// Registered-account requests: registering the login identity and logging in by name.
#include "access/AccountResult.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/requests/Requests.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

namespace {

// Any result other than Ok or AlreadyRegistered falls to the generic failure text, so the client
// never sees the raw result name.
const char* registerText(AccountResult result) {
    switch (result) {
        case AccountResult::Ok: return "Identity registered on this server.";
        case AccountResult::AlreadyRegistered: return "This identity is already registered on this server.";
        default: return "Registration failed.";
    }
}

// Ok, UnknownUser and WrongPassword each get their own text; every other result gets the generic
// "Login failed."
const char* loginText(AccountResult result) {
    switch (result) {
        case AccountResult::Ok: return "Login successful.";
        case AccountResult::UnknownUser: return "Username not found.";
        case AccountResult::WrongPassword: return "Wrong password.";
        default: return "Login failed.";
    }
}

}  // namespace

// Reads identity first and then nickname, in the order the request lays them out.
void accountRegister(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const std::string identity = reader.readString();
    const std::string nickname = reader.readString();
    const AccountResult result = vs.registerIdentity(identity, nickname);
    // On success the client gets a RegistrationStatus of true before the AccountRegisterResult; on
    // failure it gets only the result frame.
    if (result == AccountResult::Ok)
        session.send(PacketWriter(code(MessageType::RegistrationStatus)).writeBool(true).build());
    session.send(PacketWriter(code(MessageType::AccountRegisterResult))
                     .writeU16(wireStatus(result))
                     .writeString(registerText(result))
                     .build());
}

void accountLogin(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const std::string username = reader.readString();
    const std::string password = reader.readString();
    std::string token;
    // Past the address's failure budget the password is refused without being looked at.
    AccountResult result = AccountResult::WrongPassword;
    // When the budget is spent, result stays WrongPassword, so the reply reads like an ordinary
    // wrong password and no further failure is counted.
    if (maySpendSecretCheck(session)) {
        result = vs.loginAccount(username, password, session.clientId(), token);
        // Only UnknownUser and WrongPassword count as a failed secret check; any other failing
        // result leaves the budget untouched.
        if (result == AccountResult::UnknownUser || result == AccountResult::WrongPassword) secretCheckFailed(session);
    }
    // loginAccount fills token, but the token field goes out empty unless the result is Ok.
    session.send(PacketWriter(code(MessageType::AccountLoginResult))
                     .writeU16(wireStatus(result))
                     .writeString(result == AccountResult::Ok ? token : std::string())
                     .writeString(loginText(result))
                     .build());
}

}  // namespace Brimwell::Requests
