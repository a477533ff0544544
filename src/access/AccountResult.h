// AccountResult: what registering an identity or an account login came to; the values are
// the statuses the clients receive.
#pragma once

#include <cstdint>

namespace Brimwell {

enum class AccountResult : uint16_t {
    Ok = 0,
    EmptyIdentity = 8,
    UnknownUser = 21,
    WrongPassword = 22,
    AlreadyRegistered = 23,
    Failed = 255,
};

constexpr uint16_t wireStatus(AccountResult result) { return static_cast<uint16_t>(result); }

}  // namespace Brimwell
