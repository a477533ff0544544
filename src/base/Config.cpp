/*
 * Reads the JSON configuration and answers typed look-ups by dotted key paths such as
 * "server.webPanel.port". load parses the whole file into root_. resolve walks one object member
 * per dot-separated segment. The getters catch any failure from resolve and fall back to the
 * caller's default, so a missing key and a wrong type look the same to them.
 * loadConfigOrGenerateDefault ties these together at start-up: it loads the file, refuses an
 * existing file it cannot use, and writes the default document only when nothing is at the path.
 */
#include "base/Config.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "base/Files.h"
#include "base/Logger.h"

namespace Brimwell {

namespace {
// Written into a generated file only; the panel password in force lives in the database.
constexpr const char* kDefaultPanelPassword = "admin";
}  // namespace

void Config::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("Config: cannot open file: " + path);
    root_ = nlohmann::json::parse(in);
}

// Each pass takes the text up to the next dot, or to the end on the last pass. For
// "server.webPanel.port" it looks up "server", then "webPanel", then "port". Meeting a non-object
// on the way throws the same out_of_range as a missing member.
const nlohmann::json& Config::resolve(const std::string& key) const {
    const nlohmann::json* current = &root_;
    size_t start = 0;
    while (true) {
        const size_t dot = key.find('.', start);
        const std::string segment = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!current->is_object()) throw std::out_of_range("Key not found: " + key);
        const auto it = current->find(segment);
        if (it == current->end()) throw std::out_of_range("Key not found: " + key);
        current = &*it;
        if (dot == std::string::npos) return *current;
        start = dot + 1;
    }
}

std::string Config::getString(const std::string& key, const std::string& defaultValue) const {
    try {
        const nlohmann::json& value = resolve(key);
        if (value.is_string()) return value.get<std::string>();
    } catch (const std::exception&) {}
    return defaultValue;
}

// Booleans become 1 or 0. Integers are narrowed to 32 bits, so an unsigned 4294967297 comes out as
// 1. A float such as 70000.9 is truncated to 70000 before narrowing.
int32_t Config::toInt32(const nlohmann::json& value, int32_t defaultValue) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<int32_t>(value.get<uint64_t>());
    if (value.is_number_integer()) return static_cast<int32_t>(value.get<int64_t>());
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // Outside int64 the conversion is undefined; such a value is unusable.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return defaultValue;
        return static_cast<int32_t>(static_cast<int64_t>(d));
    }
    return defaultValue;
}

int32_t Config::getInt(const std::string& key, int32_t defaultValue) const {
    try {
        return toInt32(resolve(key), defaultValue);
    } catch (const std::exception&) {
        return defaultValue;
    }
}

// Only a JSON boolean counts: 1 or "true" in the file yields the default.
bool Config::getBool(const std::string& key, bool defaultValue) const {
    try {
        const nlohmann::json& value = resolve(key);
        if (value.is_boolean()) return value.get<bool>();
    } catch (const std::exception&) {}
    return defaultValue;
}

nlohmann::json Config::defaultDocument(const std::string& serverKey) {
    return nlohmann::json{
        {"server",
         {{"tcpPort", 9987},
          {"udpPort", 9988},
          {"logFile", "brimwell.log"},
          {"logLevel", "info"},
          {"webPanel", {{"enabled", true}, {"port", 9380}, {"password", kDefaultPanelPassword}}}}},
        {"virtualServers", nlohmann::json::array({{{"id", 1},
                                                   {"name", "Brimwell Server"},
                                                   {"maxSlots", 32},
                                                   {"serverKey", serverKey},
                                                   {"welcomeMessage", "Welcome to Brimwell!"}}})},
        {"globalApi", {{"publicIp", "auto"}, {"listed", true}, {"description", ""}, {"country", "DE"}}},
    };
}

bool loadConfigOrGenerateDefault(Config& config, const std::string& path,
                                 const std::function<std::string()>& newServerKey) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as existing. A status
    // error other than not-found reports type none, which also counts as existing. In both cases a
    // failed load becomes FATAL instead of overwriting the path.
    const bool exists = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    try {
        config.load(path);
        // A file that parses to an array or a scalar is rejected. The config is reset so no caller
        // is handed that root.
        if (config.root().is_object()) return true;
        config = Config();
        log(LogLevel::FATAL, "Configuration file {} is not usable: its root is not a JSON object", path);
        return false;
    } catch (const std::exception& e) {
        if (exists) {
            config = Config();
            log(LogLevel::FATAL, "Configuration file {} is not usable: {}", path, e.what());
            return false;
        }
        log(LogLevel::WARN, "Config load failed ({}). Using defaults.", e.what());
    }
    // Holds the administrator key: written whole, readable by the server's user only.
    if (replaceFileAtomically(path, Config::defaultDocumentText(newServerKey()))) {
        log(LogLevel::INFO, "Generated default config: {}", path);
        std::cout << "[Config] A random administrator key was written to " << path << " (virtualServers[0].serverKey)\n"
                  << std::flush;
    }
    return true;
}

}  // namespace Brimwell
