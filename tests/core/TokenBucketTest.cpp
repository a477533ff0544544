// The rate limit behind flood control and the voice budget, on a hand-driven clock.
#include <gtest/gtest.h>

#include <fstream>

#include "base/Config.h"
#include "base/TokenBucket.h"
#include "server/ClientLimits.h"
#include "support/TempDir.h"

using namespace Brimwell;

namespace {

// Clock values count nanoseconds, so kSecond / 20 is the 50 ms spacing of a 20-per-second bucket.
constexpr int64_t kSecond = 1'000'000'000;

// Tries attempts times at the same instant and counts the successes; 1000 is well above any burst
// here, so the count equals the tokens available at that instant.
int takeAll(TokenBucket& bucket, int64_t now, int attempts = 1000) {
    int taken = 0;
    for (int i = 0; i < attempts; ++i) taken += bucket.take(now) ? 1 : 0;
    return taken;
}

}  // namespace

TEST(TokenBucket, BurstThenRateAndIdleTimeNeverBanksMoreThanTheBurst) {
    struct Case {
        uint32_t perSecond, burst;
        int expectedBurst;
        int64_t interval;
    };
    // Zero rate and zero burst behave like one token per second with a burst of one.
    const Case cases[] = {
        {20, 40, 40, kSecond / 20}, {100, 50, 50, kSecond / 100}, {0, 0, 1, kSecond}, {1, 1, 1, kSecond}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.perSecond << "/s burst " << c.burst);
        const int64_t start = 5 * kSecond;
        TokenBucket bucket(c.perSecond, c.burst);
        EXPECT_EQ(takeAll(bucket, start), c.expectedBurst);
        // Refusals spend nothing: one interval later exactly one token is back.
        EXPECT_EQ(takeAll(bucket, start + c.interval - 1), 0);
        EXPECT_EQ(takeAll(bucket, start + c.interval), 1);
        // A sender at exactly the rate is never refused.
        for (int64_t i = 2; i < 200; ++i) ASSERT_TRUE(bucket.take(start + i * c.interval)) << i;
        // A long silence refills the bucket to the burst and no further.
        EXPECT_EQ(takeAll(bucket, start + 1000 * kSecond), c.expectedBurst);
    }
}

// The first take finds a full burst whatever the clock reads, even zero or a negative time.
TEST(TokenBucket, FirstUseAtClockZeroAndNegativeTimesWork) {
    TokenBucket bucket(10, 2);
    EXPECT_EQ(takeAll(bucket, 0), 2);
    TokenBucket early(10, 2);
    EXPECT_EQ(takeAll(early, -kSecond), 2);
}

TEST(ClientLimits, DefaultsAndConfiguredValuesWithNonPositiveNumbersRaisedToOne) {
    Brimwell::Test::TempDir dir;
    const std::string path = dir.file("server.json");
    Config config;
    // The temporary stream closes at the end of the statement, so the file is complete before load
    // reads it.
    std::ofstream(path) << "{}";
    config.load(path);
    const ClientLimits defaults = ClientLimits::fromConfig(config);
    EXPECT_EQ(defaults.loginTimeoutSeconds, 10u);
    EXPECT_EQ(defaults.maxPendingPerAddress, 8u);
    EXPECT_TRUE(defaults.floodEnabled);
    EXPECT_EQ(defaults.floodBurst, 40u);
    EXPECT_EQ(defaults.floodPerSecond, 20u);
    EXPECT_EQ(defaults.voiceBurst, 50u);
    EXPECT_EQ(defaults.voicePerSecond, 100u);

    // Worked: maxPendingPerAddress 0 and flood burst -5 both become 1, perSecond 7 is kept, and
    // the string "many" falls back to the voice default of 50.
    std::ofstream(path) << R"({"server": {"loginTimeoutSeconds": 3, "maxPendingPerAddress": 0,
        "flood": {"enabled": false, "burst": -5, "perSecond": 7},
        "voice": {"maxDatagramsPerSecond": 60, "burst": "many"}}})";
    // The same Config object is reloaded from the rewritten file.
    config.load(path);
    const ClientLimits set = ClientLimits::fromConfig(config);
    EXPECT_EQ(set.loginTimeoutSeconds, 3u);
    EXPECT_EQ(set.maxPendingPerAddress, 1u);
    EXPECT_FALSE(set.floodEnabled);
    EXPECT_EQ(set.floodBurst, 1u);
    EXPECT_EQ(set.floodPerSecond, 7u);
    EXPECT_EQ(set.voicePerSecond, 60u);
    EXPECT_EQ(set.voiceBurst, 50u);  // wrong type: the default
}
