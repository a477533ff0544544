#include "access/Tokens.h"

#include <openssl/evp.h>

#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace Brimwell {

std::string generateToken() {
    std::random_device device;
    std::mt19937_64 generator(device());
    std::string token;
    token.reserve(64);
    for (int i = 0; i < 4; ++i) token += fmt::format("{:016x}", generator());
    return token;
}

std::string generateStartupKey() {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::mt19937 generator(device());
    std::string key;
    key.reserve(29);
    for (int i = 0; i < 25; ++i) {
        if (i > 0 && i % 5 == 0) key += '-';
        key += kAlphabet[generator() >> 27];
    }
    return key;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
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
