// Secrets and hashes: generateToken (256 bits from the kernel's CSPRNG as 64 hex digits), the
// start-up privilege-key format, SHA-256 and the account password hash. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace Brimwell {

std::string generateToken();
// 25 characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" in five dash-separated groups.
std::string generateStartupKey();
std::string sha256Hex(std::string_view data);
// SHA-256 of "Brimwell:" + password, lower-case hex.
std::string passwordHash(std::string_view password);

}  // namespace Brimwell
