// Voice admission per client: the sticky endpoint and the datagram budget, on a hand-driven clock.
#include <gtest/gtest.h>

#include <memory>
#include <span>

#include "voice/VoiceGate.h"

using namespace Brimwell;

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr VoiceEndpoint kOwn{0x7F000001, 40000};
constexpr VoiceEndpoint kOtherPort{0x7F000001, 40001};
using Verdict = VoiceGate::Verdict;

}  // namespace

TEST(VoiceGate, AnotherPortIsHeldOffWhileTheRecordedEndpointIsHeardAndTakesOverAfterTenSilentSeconds) {
    VoiceGate gate;
    EXPECT_EQ(gate.admit(7, kOwn, 0), Verdict::Relay);
    EXPECT_EQ(*gate.endpoint(7), kOwn);

    // The recorded endpoint keeps talking every 5 s: the other port never gets in.
    for (int64_t t = 0; t <= 30'000; t += 5'000) {
        EXPECT_EQ(gate.admit(7, kOtherPort, t * kMs + 1), Verdict::EndpointHeld) << t;
        EXPECT_EQ(gate.admit(7, kOwn, (t + 5'000) * kMs), Verdict::Relay) << t;
    }
    EXPECT_EQ(*gate.endpoint(7), kOwn);
    EXPECT_EQ(gate.held(), 7u);

    // Last heard at 35 s: held until just before 45 s, replaced at 45 s; then the old port is held.
    EXPECT_EQ(gate.admit(7, kOtherPort, 45'000 * kMs - 1), Verdict::EndpointHeld);
    EXPECT_EQ(gate.admit(7, kOtherPort, 45'000 * kMs), Verdict::Relay);
    EXPECT_EQ(*gate.endpoint(7), kOtherPort);
    EXPECT_EQ(gate.admit(7, kOwn, 45'001 * kMs), Verdict::EndpointHeld);

    // Other clients are untouched; an unknown one has no endpoint.
    EXPECT_EQ(gate.admit(8, kOtherPort, 45'002 * kMs), Verdict::Relay);
    EXPECT_EQ(gate.endpoint(9), nullptr);
}

TEST(VoiceGate, BudgetPerClientAndHeldDatagramsNeverSpendTheOwnersBudget) {
    VoiceGate gate;
    gate.setBudget(100, 50);
    const int64_t t0 = 1'000 * kMs;
    gate.admit(1, kOwn, t0);
    // A spoofer on another port of the same address sends far more than the budget first.
    for (int i = 0; i < 500; ++i) EXPECT_EQ(gate.admit(1, kOtherPort, t0), Verdict::EndpointHeld);

    int relayed = 1;
    for (int i = 0; i < 100; ++i) relayed += gate.admit(1, kOwn, t0) == Verdict::Relay ? 1 : 0;
    EXPECT_EQ(relayed, 50);
    EXPECT_EQ(gate.overBudget(), 51u);
    EXPECT_EQ(gate.held(), 500u);
    EXPECT_EQ(gate.admit(2, kOtherPort, t0), Verdict::Relay);  // its own budget

    // 10 ms later one datagram is back; the over-budget flood still counted as heard.
    EXPECT_EQ(gate.admit(1, kOwn, t0 + 10 * kMs), Verdict::Relay);
    EXPECT_EQ(gate.admit(1, kOwn, t0 + 10 * kMs), Verdict::OverBudget);
    EXPECT_EQ(gate.admit(1, kOtherPort, t0 + 10'005 * kMs), Verdict::EndpointHeld);
}

TEST(VoiceGate, AStreamClientHasABudgetAndASinkButNeverAnEndpoint) {
    struct Sink : VoiceSink {
        bool deliverVoice(std::span<const uint8_t>) override { return true; }
    };
    VoiceGate gate;
    gate.setBudget(100, 2);
    // Something from the browser's address raced its first message: the sink replaces it.
    EXPECT_EQ(gate.admit(7, kOwn, 0), Verdict::Relay);
    const auto sink = std::make_shared<Sink>();
    gate.attachSink(7, sink);
    EXPECT_EQ(gate.endpoint(7), nullptr);
    EXPECT_EQ(gate.sink(7), sink);
    // No UDP datagram in its name gets in, from any port, ever.
    EXPECT_EQ(gate.admit(7, kOwn, 60'000 * kMs), Verdict::EndpointHeld);
    EXPECT_EQ(gate.admit(7, kOtherPort, 60'000 * kMs), Verdict::EndpointHeld);
    EXPECT_EQ(gate.endpoint(7), nullptr);
    // Its own voice spends its budget.
    EXPECT_EQ(gate.admitStream(7, 60'000 * kMs), Verdict::Relay);
    EXPECT_EQ(gate.admitStream(7, 60'000 * kMs), Verdict::Relay);
    EXPECT_EQ(gate.admitStream(7, 60'000 * kMs), Verdict::OverBudget);
    // A connection that is gone leaves no recipient behind; neither does a forgotten client.
    auto closed = std::make_shared<Sink>();
    gate.attachSink(8, closed);
    closed.reset();
    EXPECT_EQ(gate.sink(8), nullptr);
    gate.forget(7);
    EXPECT_EQ(gate.sink(7), nullptr);
}
