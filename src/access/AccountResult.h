// AccountResult: the status codes of registering an identity and of an account login, as
// the clients receive them.
#pragma once

#include <cstdint>

namespace Brimwell {

enum AccountResult : uint16_t {
    kOk = 0,
    kEmptyIdentity = 8,
    kUnknownUser = 21,
    kWrongPassword = 22,
    kAlreadyRegistered = 23,
    kFailed = 255,
};

}  // namespace Brimwell
