// The failure budget on its own, with a clock the test moves: a sliding minute per address,
// one WARN per address and window, and 0 for no limit.
#include <gtest/gtest.h>

#include <atomic>

#include "base/FailureBudget.h"
#include "support/ServerFixture.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
std::atomic<int64_t> now{1000 * kSecond};
int64_t fakeClock() { return now.load(); }

}  // namespace

TEST(FailureBudget, ASlidingMinutePerAddressWarnedOncePerWindow) {
    LogCapture logs;
    FailureBudget budget(3, fakeClock);
    const std::string a = "198.51.100.7", b = "198.51.100.8";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(budget.allows(a)) << i;
        budget.recordFailure(a);
        now += 10 * kSecond;  // failures at 0 s, 10 s and 20 s
    }
    EXPECT_FALSE(budget.allows(a));
    EXPECT_TRUE(budget.allows(b));  // every address has its own
    EXPECT_EQ(logs.count("[AUTH] 3 failed attempts from 198.51.100.7 within a minute"), 1u);

    now += 29 * kSecond;  // 59 s after the first failure: still shut
    EXPECT_FALSE(budget.allows(a));
    now += 1 * kSecond;  // the first failure leaves the window: one more try
    EXPECT_TRUE(budget.allows(a));
    budget.recordFailure(a);
    EXPECT_FALSE(budget.allows(a));
    EXPECT_EQ(logs.count("failed attempts from 198.51.100.7"), 1u);  // same window: no second WARN

    now += 60 * kSecond;  // everything has left; a fresh run of failures warns again
    for (int i = 0; i < 3; ++i) budget.recordFailure(a);
    EXPECT_FALSE(budget.allows(a));
    EXPECT_EQ(logs.count("failed attempts from 198.51.100.7"), 2u);
}

TEST(FailureBudget, ZeroMeansNoLimit) {
    LogCapture logs;
    FailureBudget budget(0, fakeClock);
    for (int i = 0; i < 1000; ++i) budget.recordFailure("203.0.113.1");
    EXPECT_TRUE(budget.allows("203.0.113.1"));
    EXPECT_EQ(logs.count("failed attempts"), 0u);
}

// Thousands of addresses pass the sweeps that forget the quiet ones; the busy one stays counted.
TEST(FailureBudget, ManyAddressesStayCorrectAcrossSweeps) {
    FailureBudget budget(2, fakeClock);
    for (int i = 0; i < 5000; ++i)
        budget.recordFailure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    now += 61 * kSecond;
    for (int i = 0; i < 5000; ++i)
        budget.recordFailure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_TRUE(budget.allows("10.0.0.1"));
    budget.recordFailure("10.1.0.1");
    EXPECT_FALSE(budget.allows("10.1.0.1"));
}
