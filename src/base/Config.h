// Config: the parsed configuration file and typed look-ups by dotted key paths.
// Read on the main thread during start-up only, so it needs no lock; owned by Server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace Brimwell {

class Config {
public:
    // Throws std::runtime_error "Config: cannot open file: <path>" or the JSON parse error.
    void load(const std::string& path);

    // Throws std::out_of_range "Key not found: <key>".
    const nlohmann::json& resolve(const std::string& key) const;

    // The getters never throw: a missing key or a wrong JSON type yields the default.
    std::string getString(const std::string& key, const std::string& defaultValue) const;
    int32_t getInt(const std::string& key, int32_t defaultValue) const;
    bool getBool(const std::string& key, bool defaultValue = true) const;
    // Ports keep the low 16 bits of the signed 32-bit value.
    uint16_t getPort(const std::string& key, uint16_t defaultValue) const {
        return static_cast<uint16_t>(getInt(key, defaultValue));
    }

    const nlohmann::json& root() const { return root_; }

    // The document written when no configuration file exists yet; `serverKey` is the
    // administrator key of its one virtual server (never a fixed, well-known text).
    static nlohmann::json defaultDocument(const std::string& serverKey);
    static std::string defaultDocumentText(const std::string& serverKey) { return defaultDocument(serverKey).dump(4); }

    // Number or boolean as a signed 32-bit integer: fractions truncated, wider integers keep
    // their low 32 bits, anything else (or a float beyond 64 bits) gives the default.
    static int32_t toInt32(const nlohmann::json& value, int32_t defaultValue);

private:
    nlohmann::json root_;
};

// Loads the configuration at start-up. No file at `path`: the WARN line, the default document
// written there with a key from `newServerKey`, code defaults for this run, true. A file that
// exists but cannot be read, does not parse or whose root is not an object: FATAL with the
// reason and false; the file is never touched (running on defaults would drop its password).
bool loadConfigOrGenerateDefault(Config& config, const std::string& path,
                                 const std::function<std::string()>& newServerKey);

}  // namespace Brimwell
