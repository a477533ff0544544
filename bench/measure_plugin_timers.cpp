// Plug-in timer service: how late a 20 ms interval timer runs, and what the server costs in
// CPU while idle with two virtual servers.
//
//   measure_plugin_timers lateness <pacer.so> [seconds=10]
//   measure_plugin_timers idle <plugin-dir> [seconds=60]   (an empty dir = no timers)
//   measure_plugin_timers tick [seconds=60]                (two 1 ms sleep loops, for comparison)
#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/AppServer.h"
#include "base/Logger.h"
#include "loadgen_support.h"
#include "plugins/PluginLoader.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using Brimwell::Load::percentile;

namespace {

// Returns user plus system CPU of this whole process in seconds. In idle mode that includes the
// in-process AppServer.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Prints p50, p99 and max of millisecond values; the max reads 0 for an empty vector.
void report(const char* what, const std::vector<double>& v) {
    std::printf("%-34s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  (n=%zu)\n", what, percentile(v, 0.5),
                percentile(v, 0.99), v.empty() ? 0 : *std::max_element(v.begin(), v.end()), v.size());
}

// Runs the pacer plug-in under a PluginLoader for `seconds`, then reads the stamps the plug-in
// exported. It reports two things: each period's excess over 20 ms, and each run's lateness
// against a fixed 20 ms grid.
int lateness(const std::string& path, int seconds) {
    // This handle keeps the library mapped after the loader shuts down, so the counters can still
    // be read through dlsym.
    void* self = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (self == nullptr) return std::fprintf(stderr, "%s\n", ::dlerror()), 1;
    auto vs = std::make_shared<VirtualServer>(VirtualServerConfig{});
    {
        // The inner scope destroys the loader after shutdown, before any stamp is read. The
        // pacer's exports are meant to be read only once its timer has stopped.
        PluginLoader loader(vs, nullptr, 1);
        if (!loader.load(path)) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        loader.shutdown();
    }
    const auto count = reinterpret_cast<int (*)()>(::dlsym(self, "pacer_count"))();
    const auto stamp = reinterpret_cast<int64_t (*)(int)>(::dlsym(self, "pacer_stamp"));
    const int64_t started = reinterpret_cast<int64_t (*)()>(::dlsym(self, "pacer_started"))();
    std::vector<double> period, schedule;
    int64_t previous = started;
    for (int i = 0; i < count; ++i) {
        // Each gap minus 20 ms; the first gap is measured from the arming time. Stamps at 20.4 and
        // 40.1 ms give +0.4 and −0.3 ms.
        period.push_back(static_cast<double>(stamp(i) - previous - 20'000'000) / 1e6);
        // Run i is due at started + (i+1)·20 ms, so lateness that builds up shows here even when
        // single periods look fine. The same stamps give +0.4 and +0.1 ms.
        schedule.push_back(static_cast<double>(stamp(i) - started - int64_t(i + 1) * 20'000'000) / 1e6);
        previous = stamp(i);
    }
    std::printf("20 ms interval timer for %d s: %d runs\n", seconds, count);
    report("lateness per period", period);
    report("lateness against fixed schedule", schedule);
    ::dlclose(self);
    return 0;
}

// Runs a full AppServer in this process with two virtual servers and the given plug-in directory.
// It measures only the process CPU spent while idle.
int idle(const std::string& pluginDir, int seconds) {
    // The directory name is fixed, so two idle runs at once share the config and database.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "brimwell-measure";
    std::filesystem::create_directories(dir);
    nlohmann::json config = {
        {"server",
         {{"tcpPort", 0},
          {"udpPort", 0},
          {"logFile", ""},
          {"logLevel", "warn"},
          {"dbPath", (dir / "server.db").string()},
          {"webPanel", {{"enabled", false}}},
          {"webClient", {{"enabled", false}}}}},
        {"globalApi", {{"listed", false}}},
        {"virtualServers", {{{"id", 1}, {"name", "One"}}, {{"id", 2}, {"name", "Two"}, {"tcpPort", 0}}}},
    };
    std::ofstream((dir / "server.json").string()) << config.dump(2);
    // The server runs on its own thread; stop() followed by join ends it.
    AppServer server(ServerOptions{.pluginDirectory = pluginDir});
    if (!server.init((dir / "server.json").string())) return 1;
    std::thread runner([&] { server.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up settle
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The sleeping main thread adds almost nothing, so this is close to the server's own idle
    // cost.
    const double used = cpuSeconds() - before;
    server.stop();
    runner.join();
    std::printf("idle server, two virtual servers, plug-ins from '%s': %.3f s CPU in %d s (%.3f%%)\n",
                pluginDir.c_str(), used, seconds, 100.0 * used / seconds);
    std::filesystem::remove_all(dir);
    return 0;
}

// A baseline for comparison: two threads that wake every 1 ms on an absolute monotonic schedule,
// measured over the same span.
int tick(int seconds) {
    std::atomic<bool> running{true};
    std::vector<std::thread> loops;
    const double before = cpuSeconds();
    for (int i = 0; i < 2; ++i) {
        loops.emplace_back([&] {
            timespec next{};
            ::clock_gettime(CLOCK_MONOTONIC, &next);
            while (running.load()) {
                next.tv_nsec += 1'000'000;
                // Carries a full second out of tv_nsec, which clock_nanosleep requires to stay
                // below 10⁹.
                if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
    for (auto& t : loops) t.join();
    const double used = cpuSeconds() - before;
    std::printf("two 1 ms tick loops: %.3f s CPU in %d s (%.3f%%)\n", used, seconds, 100.0 * used / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Reads an optional seconds argument at the given position; a non-number gives 0 through atoi.
    const auto seconds = [&](int index, int fallback) { return argc > index ? std::atoi(argv[index]) : fallback; };
    if (mode == "lateness" && argc > 2) return lateness(argv[2], seconds(3, 10));
    if (mode == "idle" && argc > 2) return idle(argv[2], seconds(3, 60));
    if (mode == "tick") return tick(seconds(2, 60));
    std::fprintf(stderr, "usage: %s lateness <pacer.so> [s] | idle <plugin-dir> [s] | tick [s]\n", argv[0]);
    return 2;
}
