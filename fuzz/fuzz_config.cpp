// Arbitrary bytes as server.json through the start-up loader, then every look-up the server
// makes on it. An unusable file must be refused without touching it; a usable one must answer
// every key with a value or its default, never an exception.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Config.h"
#include "base/Logger.h"
#include "globalapi/GlobalAPI.h"
#include "server/ClientLimits.h"

using namespace Brimwell;

namespace {

constexpr const char* kStrings[] = {"server.logFile",         "server.logLevel",       "server.dbPath",
                                    "globalApi.publicIp",     "globalApi.description", "globalApi.country",
                                    "globalApi.directoryUrl", "globalApi.caFile",      "server.webPanel.password"};
constexpr const char* kNumbers[] = {"server.tcpPort", "server.udpPort", "server.botApiPort", "server.webPanel.port"};
constexpr const char* kFlags[] = {"server.webPanel.enabled", "globalApi.listed", "server.flood.enabled"};
constexpr const char* kVirtualServerNumbers[] = {"id", "tcpPort", "maxSlots"};

// Creates one memfd on the first call and reuses it for every input; that first call also sends
// the logger's console output to /dev/null.
int configFile() {
    static const int fd = [] {
        Logger::instance().setConsoleForTest(fopen("/dev/null", "w"), false);
        return memfd_create("server.json", 0);
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = configFile();
    // Truncating before the write makes the file hold exactly this input; a short write would test
    // other bytes than the input's, so it aborts.
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    // The loader takes a path, so the memfd is reached by name through /proc/self/fd.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    Config config;
    // The callback always returns the same 32-character string, so nothing the loader asks it for
    // varies between runs.
    const bool usable = loadConfigOrGenerateDefault(config, path, [] { return std::string(32, 'k'); });
    struct stat after {};
    // Comparing sizes catches a loader that rewrote the file, refused or not.
    if (fstat(fd, &after) != 0 || static_cast<size_t>(after.st_size) != size) std::abort();
    if (!usable) {
        // A refused file must leave no partial root behind.
        if (!config.root().is_null()) std::abort();
        return 0;
    }
    if (!config.root().is_object()) std::abort();

    // Results are discarded: only the absence of an exception or crash counts.
    for (const char* key : kStrings) config.getString(key, "");
    for (const char* key : kNumbers) config.getPort(key, 1);
    for (const char* key : kFlags) config.getBool(key);
    const ClientLimits limits = ClientLimits::fromConfig(config);
    // Whatever the file holds, for example 0 or a negative number, each limit must come out as at
    // least 1.
    if (limits.loginTimeoutSeconds < 1 || limits.maxPendingPerAddress < 1 || limits.floodBurst < 1 ||
        limits.floodPerSecond < 1 || limits.voiceBurst < 1 || limits.voicePerSecond < 1)
        std::abort();
    GlobalAPI::Endpoints::fromConfig(config);
    const auto servers = config.root().find("virtualServers");
    // A missing or non-array virtualServers is skipped, as are entries that are not objects.
    if (servers != config.root().end() && servers->is_array()) {
        for (const auto& entry : *servers) {
            if (!entry.is_object()) continue;
            for (const char* name : kVirtualServerNumbers) {
                const auto value = entry.find(name);
                if (value != entry.end()) Config::toInt32(*value, 0);
            }
        }
    }
    return 0;
}
