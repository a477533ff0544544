// ClientLimits: what one client may cost the server before and after login: the login
// deadline, not-yet-logged-in connections per address, failed secret checks per address,
// the rate of requests that send to others, voice datagram rates, the memory all unfinished
// frames may hold together and how long one may stay unfinished. Read once from the
// configuration at start-up; immutable afterwards, any thread.
#pragma once

#include <cstdint>

namespace Brimwell {

class Config;

struct ClientLimits {
    uint32_t loginTimeoutSeconds = 10;
    uint32_t maxPendingPerAddress = 8;
    bool floodEnabled = true;
    uint32_t floodBurst = 40;
    uint32_t floodPerSecond = 20;
    uint32_t voiceBurst = 50;
    uint32_t voicePerSecond = 100;
    uint32_t authFailuresPerMinute = 10;  // 0 = no limit
    // Over every session together; past it the largest unfinished frame's connection closes.
    uint64_t maxUnfinishedFrameBytes = uint64_t{256} << 20;
    // A frame must be whole this long after its first byte arrived.
    uint32_t frameDeadlineSeconds = 30;

    // Missing keys keep the defaults; numbers below 1 count as 1 (the failure budget: below 0
    // counts as 0).
    static ClientLimits fromConfig(const Config& config);
};

}  // namespace Brimwell
