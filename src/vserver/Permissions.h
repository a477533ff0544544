// Roles and permission bits: the grant of each role and the names shown for them.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace Brimwell {

enum Role : uint8_t { ROLE_GUEST = 0, ROLE_MEMBER = 1, ROLE_MODERATOR = 2, ROLE_ADMIN = 3, ROLE_OWNER = 4 };

inline constexpr uint32_t JOIN_CHANNELS = 0x0001;
inline constexpr uint32_t RESERVED_0002 = 0x0002;
inline constexpr uint32_t SEND_MESSAGES = 0x0004;
inline constexpr uint32_t MOVE_USERS = 0x0008;
inline constexpr uint32_t KICK_USERS = 0x0010;
inline constexpr uint32_t BAN_USERS = 0x0020;
inline constexpr uint32_t CREATE_CHANNELS = 0x0040;
inline constexpr uint32_t DELETE_CHANNELS = 0x0080;
inline constexpr uint32_t EDIT_CHANNELS = 0x0100;
inline constexpr uint32_t RESERVED_0200 = 0x0200;
inline constexpr uint32_t MANAGE_USERS = 0x0400;

// Base mask of a role; owners pass every check regardless.
constexpr uint32_t roleMask(uint8_t role) {
    switch (role) {
        case ROLE_MODERATOR: return 0x031F;
        case ROLE_ADMIN: return 0x07FF;
        case ROLE_OWNER: return 0xFFFFFFFF;
        default: return 0x0007;
    }
}

constexpr bool roleGrants(uint8_t role, uint32_t bit) { return role == ROLE_OWNER || (roleMask(role) & bit) != 0; }

constexpr std::string_view roleName(uint8_t role) {
    switch (role) {
        case ROLE_GUEST: return "guest";
        case ROLE_MODERATOR: return "moderator";
        case ROLE_ADMIN: return "admin";
        case ROLE_OWNER: return "owner";
        default: return "member";
    }
}

}  // namespace Brimwell
