// The panel's tokens: 32 lower-case hex digits, each drawn on its own from the kernel's CSPRNG
// (session cookies, the digits of "sghk_" bot tokens, privilege keys). Any thread.
#pragma once

#include <string>

namespace Brimwell {

std::string sessionToken();
std::string privilegeKeyToken();

}  // namespace Brimwell
