// SecureRandom: secrets drawn from the kernel's CSPRNG (getrandom), one draw per secret, with
// no generator state in the process, so one leaked secret tells nothing about another.
// Any thread. Throws std::runtime_error when the kernel gives no randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Brimwell {

void secureRandomBytes(std::span<uint8_t> out);
// `digits` lower-case hexadecimal digits.
std::string secureRandomHex(size_t digits);
// `length` characters, each uniform over `alphabet` (1 to 256 distinct characters).
std::string secureRandomText(std::string_view alphabet, size_t length);

}  // namespace Brimwell
