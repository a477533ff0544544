// The panel's tokens: 32 lower-case hex digits from two MT19937-64 outputs. Session cookies
// and bot tokens share one process-wide generator, privilege keys have their own; each is
// seeded once, on first use, and guarded for use from any thread.
#pragma once

#include <string>

namespace Brimwell {

std::string sessionToken();
std::string privilegeKeyToken();

}  // namespace Brimwell
