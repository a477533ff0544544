/*
 * Each call makes a fresh, separate secureRandomHex(32) draw.
 */
#include "web/PanelTokens.h"

#include "base/SecureRandom.h"

namespace Brimwell {

std::string sessionToken() { return secureRandomHex(32); }

std::string privilegeKeyToken() { return secureRandomHex(32); }

}  // namespace Brimwell
