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

const char* registerText(uint16_t code) {
    switch (code) {
        case kOk: return "Identity registered on this server.";
        case kAlreadyRegistered: return "This identity is already registered on this server.";
        default: return "Registration failed.";
    }
}

const char* loginText(uint16_t code) {
    switch (code) {
        case kOk: return "Login successful.";
        case kUnknownUser: return "Username not found.";
        case kWrongPassword: return "Wrong password.";
        default: return "Login failed.";
    }
}

}  // namespace

void accountRegister(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const std::string identity = reader.readString();
    const std::string nickname = reader.readString();
    const uint16_t result = vs.registerIdentity(identity, nickname);
    if (result == kOk) session.send(PacketWriter(code(MessageType::RegistrationStatus)).writeBool(true).build());
    session.send(PacketWriter(code(MessageType::AccountRegisterResult))
                     .writeU16(result)
                     .writeString(registerText(result))
                     .build());
}

void accountLogin(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const std::string username = reader.readString();
    const std::string password = reader.readString();
    std::string token;
    // Past the address's failure budget the password is refused without being looked at.
    uint16_t result = kWrongPassword;
    if (maySpendSecretCheck(session)) {
        result = vs.loginAccount(username, password, session.clientId(), token);
        if (result == kUnknownUser || result == kWrongPassword) secretCheckFailed(session);
    }
    session.send(PacketWriter(code(MessageType::AccountLoginResult))
                     .writeU16(result)
                     .writeString(result == kOk ? token : std::string())
                     .writeString(loginText(result))
                     .build());
}

}  // namespace Brimwell::Requests
