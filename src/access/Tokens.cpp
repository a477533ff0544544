/*
 * Produces secrets and digests. generateToken is secureRandomHex(64), and passwordHash prefixes
 * "Brimwell:" before hashing through OpenSSL's EVP SHA-256.
 */
#include "access/Tokens.h"

#include <openssl/evp.h>

#include <stdexcept>

#include <fmt/format.h>

#include "base/SecureRandom.h"

namespace Brimwell {

std::string generateToken() { return secureRandomHex(64); }

std::string generateStartupKey() {
    const std::string drawn = secureRandomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 25);
    std::string key;
    key.reserve(29);
    for (size_t i = 0; i < drawn.size(); ++i) {
        // A dash goes before characters 5, 10, 15 and 20, giving five groups of five in 29
        // characters.
        if (i > 0 && i % 5 == 0) key += '-';
        key += drawn[i];
    }
    return key;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest throws rather than returning a partial hash.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string passwordHash(std::string_view password) {
    std::string salted = "Brimwell:";
    salted.append(password);
    return sha256Hex(salted);
}

}  // namespace Brimwell
