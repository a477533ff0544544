// The plug-in loader on its own: load outcomes and their log lines, the timer service, the
// failed-init rules, and every callback slot called from C with a null context.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "plugins/PluginLoader.h"
#include "plugins/PluginTestSupport.h"
#include "support/ServerFixture.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Test {
namespace {

class Loader : public ::testing::Test {
protected:
    // Chat text to the loader's plug-ins, as a client's message would arrive.
    void chat(const std::string& text, uint32_t sender = 5) {
        const std::string name = "alice";
        loader->dispatchChatMessage({++messageId, sender, 1, name, text});
    }
    bool waitRuns(uint64_t tag, size_t count) {
        return eventually([&] { return probe.runs(tag).size() >= count; });
    }

    TempDir dir;
    LogCapture logs;
    Probe probe;
    std::shared_ptr<VirtualServer> vs = std::make_shared<VirtualServer>(VirtualServerConfig{});
    std::shared_ptr<PluginLoader> loader = std::make_shared<PluginLoader>(vs, nullptr, 1);
    uint64_t messageId = 100;
};

TEST_F(Loader, EachOutcomeLogsItsLineAndOnlyGoodPluginsStay) {
    const std::string plugins =
        pluginDirectory(dir.path() / "plugins", {"info_only", "init_fails", "null_info", "probe"});
    std::ofstream(dir.file("plugins/broken.so")) << "not a library";
    std::filesystem::create_directory(dir.path() / "plugins" / "folder.so");
    std::ofstream(dir.file("plugins/readme.txt")) << "ignored";
    loader->loadDirectory(plugins);

    const std::vector<std::string> expected = {
        fmt::format("[WARN ] PluginLoader: failed to load '{}/broken.so'", plugins),
        fmt::format("[WARN ] PluginLoader: '{}/info_only.so' missing entry points", plugins),
        "[WARN ] PluginLoader: 'InitFails' init returned 7",
        fmt::format("[WARN ] PluginLoader: '{}/null_info.so' returned null metadata", plugins),
        "[INFO ] PluginLoader: loaded 'Probe' v2.5 by Brimwell tests",
    };
    std::vector<std::string> seen;
    for (const auto& line : logs.lines()) {
        const size_t at = line.find("] [");
        if (line.find("PluginLoader:") != std::string::npos && at != std::string::npos)
            seen.push_back(line.substr(at + 2));
    }
    EXPECT_EQ(seen, expected);

    const auto list = loader->listPlugins();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Probe");
    EXPECT_EQ(list[0].description, "records every call");
    for (const char* refused : {"info_only", "init_fails", "null_info"})
        EXPECT_FALSE(PluginModule::isLoaded(refused)) << refused;
    EXPECT_EQ(probe.context(0)->directory, plugins);
}

TEST_F(Loader, MissingOrEmptyDirectoryLogsOnce) {
    std::filesystem::create_directory(dir.path() / "empty");
    for (const std::string& path : {dir.file("missing"), dir.file("empty")}) {
        loader->loadDirectory(path);
        EXPECT_EQ(logs.count(fmt::format("[INFO ] PluginLoader: no plugins in '{}'", path)), 1u);
    }
    EXPECT_TRUE(loader->listPlugins().empty());
}

TEST_F(Loader, FailedInitLeavesNothingRunningAndIsNeverShutDown) {
    PluginModule failing("init_fails");  // keeps the module mapped, so a stray call would be counted
    ASSERT_FALSE(loader->load(testPlugin("init_fails")));
    ASSERT_TRUE(loader->load(testPlugin("probe")));
    chat("hello");
    // The failed plug-in's timers were due before this one: had they survived, they ran first.
    chat("!once 1 5");
    ASSERT_TRUE(waitRuns(1, 1));
    loader->shutdown();
    EXPECT_EQ(failing.fn<int()>("init_fails_timer_runs")(), 0);
    EXPECT_EQ(failing.fn<int()>("init_fails_chat_calls")(), 0);
    EXPECT_EQ(failing.fn<int()>("init_fails_shutdown_calls")(), 0);
    EXPECT_EQ(probe.shutdowns(), 1);
}

class Timers : public Loader {
protected:
    void SetUp() override { ASSERT_TRUE(loader->load(testPlugin("probe"))); }
};

TEST_F(Timers, IdsStartAtOneAndOnlyPluginCodeMaySetThem) {
    EXPECT_EQ(probe.initTimerId(0), 1u);
    // The test thread stands for a plug-in's own thread: no current loader there.
    const bwp_host_api* api = probe.api();
    EXPECT_EQ(api->set_interval(probe.context(0), 20, nullptr, 0), BWP_INVALID_TIMER);
    EXPECT_EQ(api->set_timeout(probe.context(0), 20, nullptr, 0), BWP_INVALID_TIMER);
    api->cancel_timer(probe.context(0), 1);  // harmless
    EXPECT_EQ(PluginLoader::current(), nullptr);
}

TEST_F(Timers, ASlowRepeatingTimerNeverOverlapsItself) {
    chat("!every 7 5 15 4");  // every 5 ms, each run takes 15 ms
    ASSERT_TRUE(waitRuns(7, 4));
    const auto runs = probe.runs(7);
    ASSERT_EQ(runs.size(), 4u);
    for (size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i].start_ns, runs[i - 1].end_ns);
        EXPECT_GE(runs[i].start_ns - runs[i - 1].start_ns, 5'000'000);
    }
    EXPECT_EQ(runs[0].ctx, probe.context(0));
}

// Wake-ups on the deadline, not batched up to the kernel's default 50 µs later.
TEST_F(Timers, TimersRunOnAThreadWithMinimalTimerSlack) {
    chat("!once 15 1");
    ASSERT_TRUE(waitRuns(15, 1));
    EXPECT_EQ(probe.runs(15)[0].timer_slack_ns, 1);
}

TEST_F(Timers, CancelInsideTheSameTickPreventsTheRun) {
    chat("!cancelpair 8 9");  // 8 and 9 come due in one tick; 8 cancels 9
    chat("!once 10 20");      // due well after that tick
    ASSERT_TRUE(waitRuns(10, 1));
    EXPECT_EQ(probe.runs(8).size(), 1u);
    EXPECT_TRUE(probe.runs(9).empty());
}

TEST_F(Timers, ATimerSetDuringATickRunsAtALaterTick) {
    chat("!chain 11 12");  // 11 sets 12 with a zero delay
    ASSERT_TRUE(waitRuns(12, 1));
    EXPECT_GE(probe.runs(12)[0].start_ns, probe.runs(11)[0].end_ns);
    // A zero interval repeats once per tick, not in a busy loop.
    chat("!every 13 0 0 5");
    ASSERT_TRUE(waitRuns(13, 5));
    const auto runs = probe.runs(13);
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].start_ns - runs[i - 1].start_ns, 1'000'000);
}

TEST_F(Timers, EveryCallbackAnswersANullContext) {
    chat("!exercise");
    const std::vector<int32_t> expected = {4, 4, 0, 4, 4, 4, 0, 4, 4, 4, 4, 4, 4, 0, 0, 4, 0, 0, -1, -1, 0, 0};
    EXPECT_EQ(probe.exerciseResults(), expected);
    EXPECT_EQ(logs.count("never written"), 0u);
}

TEST_F(Timers, ShutdownStopsTimersBeforeThePluginsAndIsIdempotent) {
    chat("!every 14 1 0 1000000");
    ASSERT_TRUE(waitRuns(14, 2));
    loader->shutdown();
    const size_t after = probe.runs(14).size();
    EXPECT_EQ(probe.shutdowns(), 1);
    loader->shutdown();
    EXPECT_EQ(probe.shutdowns(), 1);
    EXPECT_EQ(probe.runs(14).size(), after);
    EXPECT_TRUE(loader->listPlugins().empty());
}

}  // namespace
}  // namespace Brimwell::Test
