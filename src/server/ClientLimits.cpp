/*
 * Builds a ClientLimits from configuration keys under "server.". It starts from the struct's
 * defaults and passes each default as the fallback for its key, so a missing key keeps it.
 */
#include "server/ClientLimits.h"

#include <algorithm>

#include "base/Config.h"

namespace Brimwell {

ClientLimits ClientLimits::fromConfig(const Config& config) {
    ClientLimits limits;
    // Clamps the value to at least 1: a configured 0 or -5 becomes 1.
    const auto positive = [&](const char* key, uint32_t fallback) {
        return static_cast<uint32_t>(std::max(config.getInt(key, static_cast<int32_t>(fallback)), 1));
    };
    limits.loginTimeoutSeconds = positive("server.loginTimeoutSeconds", limits.loginTimeoutSeconds);
    limits.maxPendingPerAddress = positive("server.maxPendingPerAddress", limits.maxPendingPerAddress);
    limits.floodEnabled = config.getBool("server.flood.enabled");
    limits.floodBurst = positive("server.flood.burst", limits.floodBurst);
    limits.floodPerSecond = positive("server.flood.perSecond", limits.floodPerSecond);
    limits.voiceBurst = positive("server.voice.burst", limits.voiceBurst);
    limits.voicePerSecond = positive("server.voice.maxDatagramsPerSecond", limits.voicePerSecond);
    // The failure budget is clamped at 0 instead of 1, because 0 means no limit.
    limits.authFailuresPerMinute = static_cast<uint32_t>(std::max(
        config.getInt("server.auth.maxFailuresPerMinute", static_cast<int32_t>(limits.authFailuresPerMinute)), 0));
    // Configured in MiB: the 256 MiB default is offered as 256 and the result is shifted back, so
    // a setting of 512 gives 512 << 20 bytes.
    limits.maxUnfinishedFrameBytes =
        uint64_t{positive("server.maxUnfinishedFrameMiB", static_cast<uint32_t>(limits.maxUnfinishedFrameBytes >> 20))}
        << 20;
    return limits;
}

}  // namespace Brimwell
