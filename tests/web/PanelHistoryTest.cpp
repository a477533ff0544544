// The panel's history: a ring of exactly one day of samples, per-virtual-server deltas, and the
// /api/history answer for a clock the test moves.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/Metrics.h"
#include "web/PanelHistory.h"
#include "web/PanelSupport.h"

namespace Brimwell::Test {
namespace {

HistorySample at(uint32_t time) {
    HistorySample sample;
    sample.time = time;
    sample.clients = time / 10;
    return sample;
}

std::vector<uint32_t> times(const std::vector<HistorySample>& samples) {
    std::vector<uint32_t> out;
    for (const HistorySample& s : samples) out.push_back(s.time);
    return out;
}

TEST(HistoryRing, KeepsExactlyADayAndWraps) {
    HistoryRing ring;
    EXPECT_TRUE(ring.newest(10).empty());
    ring.push(at(10));
    ring.push(at(20));
    EXPECT_EQ(times(ring.newest(10)), (std::vector<uint32_t>{10, 20}));

    // A day of 10-second samples and five more: the five oldest are gone.
    for (uint32_t t = 30; t <= 10 * (HistoryRing::kCapacity + 5); t += 10) ring.push(at(t));
    EXPECT_EQ(ring.size(), HistoryRing::kCapacity);
    const std::vector<HistorySample> day = ring.newest(HistoryRing::kCapacity + 100);
    ASSERT_EQ(day.size(), HistoryRing::kCapacity);
    EXPECT_EQ(day.front().time, 60u);
    EXPECT_EQ(day.back().time + 10 - day.front().time, 24u * 60 * 60);  // each sample ends 10 s
    for (size_t i = 1; i < day.size(); ++i) ASSERT_EQ(day[i].time, day[i - 1].time + 10) << i;
    EXPECT_EQ(day.back().clients, HistoryRing::kCapacity + 5);
    EXPECT_EQ(times(ring.newest(3)), (std::vector<uint32_t>{86430, 86440, 86450}));
}

int64_t fakeNow = 1'700'000'000;
int64_t fakeClock() { return fakeNow; }

class PanelHistoryApi : public PanelServer {
protected:
    std::string get(WebPanel& panel, const std::string& token, const std::string& query) {
        HttpRequest request;
        request.method = "GET";
        request.path = "/api/history";
        request.query = parseForm(query);
        request.cookies["bw_panel_sess"] = token;
        return panel.handle(request).body;
    }
};

// The answer for samples at `time` with one client online and nothing else happening.
std::string quiet(const std::vector<uint32_t>& time) {
    const std::string zeros = fmt::format("[{}]", fmt::join(std::vector<int>(time.size(), 0), ","));
    return fmt::format(
        R"({{"ok":true,"data":{{"botEvents":{0},"chatMessages":{0},"clients":[{1}],"failedLogins":{0},"interval":10,)"
        R"("logins":{0},"time":[{2}],"voiceDropped":{0},"voiceRelayed":{0},"vserver":1}}}})",
        zeros, fmt::join(std::vector<int>(time.size(), 1), ","), fmt::join(time, ","));
}

TEST_F(PanelHistoryApi, AnswersTheSamplesOfTheLastMinutes) {
    PanelHistory history(ts->server(), 10, fakeClock);
    WebPanel panel(&ts->server(), ts->server().database());
    panel.setHistory(&history);
    const std::string token = panel.createSession();
    EXPECT_EQ(get(panel, token, "vserver=1"), R"({"ok":true,"data":{"botEvents":[],"chatMessages":[],"clients":[],)"
                                                R"("failedLogins":[],"interval":10,"logins":[],"time":[],)"
                                                R"("voiceDropped":[],"voiceRelayed":[],"vserver":1}})");

    client("alice");
    const auto t0 = static_cast<uint32_t>(fakeNow);
    history.sample();  // counts the login since the virtual server began
    VirtualServerCounters& counters = vs->counters();
    bump(counters.chatMessages, 3);
    bump(counters.voiceRelayed, 500);
    bump(counters.voiceDropped, 7);
    bump(counters.failedLogins, 2);
    bump(counters.botEvents, 4);
    for (int i = 0; i < 7; ++i) {
        fakeNow += 10;
        history.sample();
    }

    // Two minutes want 12 samples and get the 8 there are; one minute the newest 6.
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < 8; ++i) all.push_back(t0 + 10 * i);
    EXPECT_EQ(get(panel, token, "vserver=1&minutes=2"),
              fmt::format(R"({{"ok":true,"data":{{"botEvents":[0,4,0,0,0,0,0,0],"chatMessages":[0,3,0,0,0,0,0,0],)"
                          R"("clients":[1,1,1,1,1,1,1,1],"failedLogins":[0,2,0,0,0,0,0,0],"interval":10,)"
                          R"("logins":[1,0,0,0,0,0,0,0],"time":[{}],"voiceDropped":[0,7,0,0,0,0,0,0],)"
                          R"("voiceRelayed":[0,500,0,0,0,0,0,0],"vserver":1}}}})",
                          fmt::join(all, ",")));
    const std::vector<uint32_t> lastSix(all.begin() + 2, all.end());
    for (const char* minutes : {"1", "0", "-5"}) {
        EXPECT_EQ(get(panel, token, std::string("vserver=1&minutes=") + minutes), quiet(lastSix)) << minutes;
    }
    // Without `minutes` (or with one past a day), the hour or the day: all eight here.
    EXPECT_EQ(get(panel, token, "vserver=1"), get(panel, token, "vserver=1&minutes=99999"));

    EXPECT_EQ(get(panel, token, ""), R"({"error":"Missing vserver","ok":false})");
    for (const char* query : {"vserver=2", "vserver=abc", "vserver=65537"}) {
        EXPECT_EQ(get(panel, token, query), R"({"error":"VS not found","ok":false})") << query;
    }

    // Two ticks within one second (the first woke late) still get times of their own.
    fakeNow += 10;
    history.sample();
    history.sample();
    const auto samples = history.samples(1, 1);
    ASSERT_TRUE(samples && samples->size() == 6);
    EXPECT_EQ(samples->at(4).time, static_cast<uint32_t>(fakeNow));
    EXPECT_EQ(samples->at(5).time, static_cast<uint32_t>(fakeNow) + 1);

    WebPanel withoutHistory(&ts->server(), ts->server().database());
    EXPECT_EQ(get(withoutHistory, withoutHistory.createSession(), "vserver=1"),
              R"({"error":"History not available","ok":false})");
}

class PanelHistorySampling : public PanelServer {
protected:
    void configure(nlohmann::json& settings) override { settings["server"]["webPanel"]["historyIntervalSeconds"] = 1; }
};

// The door samples on its own, at the configured interval, into what /api/history answers.
TEST_F(PanelHistorySampling, TheServerSamplesEveryInterval) {
    client("alice");
    nlohmann::json data;
    ASSERT_TRUE(eventually([&] {
        data = api("history", "vserver=1").json()["data"];
        return !data["clients"].empty() && data["clients"].back() == 1;
    }));
    EXPECT_EQ(data["interval"], 1);
    EXPECT_EQ(data["clients"].size(), data["time"].size());
}

}  // namespace
}  // namespace Brimwell::Test
