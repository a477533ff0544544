#include "base/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Brimwell {

void secureRandomBytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // Up to 256 bytes come whole from one call once the kernel's pool is ready.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

std::string secureRandomHex(size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<uint8_t> bytes((digits + 1) / 2);
    secureRandomBytes(bytes);
    std::string out;
    out.reserve(digits);
    for (const uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    out.resize(digits);
    return out;
}

std::string secureRandomText(std::string_view alphabet, size_t length) {
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("secureRandomText: bad alphabet");
    // Bytes at or above the largest multiple of the alphabet's size are skipped, so every
    // character is equally likely; twice the length is almost always enough for one draw.
    const size_t limit = 256 - 256 % alphabet.size();
    std::vector<uint8_t> bytes(length * 2);
    size_t next = bytes.size();
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        if (next == bytes.size()) {
            secureRandomBytes(bytes);
            next = 0;
        }
        const uint8_t b = bytes[next++];
        if (b < limit) out += alphabet[b % alphabet.size()];
    }
    return out;
}

}  // namespace Brimwell
