// Test plug-ins: where CMake built them, a directory of chosen ones, and a handle on the
// probe plug-in's own exports (holding it keeps the module and its records alive).
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/probe.h"

namespace Brimwell::Test {

// Builds the path from the build-time BRIMWELL_TEST_PLUGIN_DIR plus the name and ".so", so "probe"
// gives "<dir>/probe.so"; nothing checks that the file exists.
inline std::string testPlugin(const std::string& name) {
    return std::string(BRIMWELL_TEST_PLUGIN_DIR) + "/" + name + ".so";
}

// `directory` with a link to each named test plug-in.
inline std::string pluginDirectory(const std::filesystem::path& directory, std::initializer_list<const char*> names) {
    // create_directories is fine when the directory is already there, but create_symlink throws
    // std::filesystem::filesystem_error if a link of that name exists, so each name may appear
    // only once per directory.
    std::filesystem::create_directories(directory);
    for (const char* name : names) {
        std::filesystem::create_symlink(testPlugin(name), directory / (std::string(name) + ".so"));
    }
    return directory.string();
}

// dlopen of a test plug-in by the test itself, for its test-only exports.
class PluginModule {
public:
    // RTLD_NOW resolves every symbol at load time and RTLD_LOCAL keeps the exports out of the
    // global namespace. If the library is already loaded, dlopen returns that same instance with a
    // raised reference count, so the test reads the statics the host's copy writes. A failed load
    // throws with the dlerror text.
    explicit PluginModule(const std::string& name)
        : handle_(::dlopen(testPlugin(name).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(::dlerror());
    }
    // Drops this reference only. Copies are deleted so each handle is closed exactly once.
    ~PluginModule() { ::dlclose(handle_); }
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // Looks the symbol up again on every call and throws std::runtime_error carrying the symbol
    // name when it is absent.
    template <typename Fn>
    Fn* fn(const char* name) const {
        void* symbol = ::dlsym(handle_, name);
        if (symbol == nullptr) throw std::runtime_error(name);
        return reinterpret_cast<Fn*>(symbol);
    }

    // RTLD_NOLOAD never loads anything; it returns a handle only if the library is already
    // resident and raises its count, which the dlclose then gives back.
    static bool isLoaded(const std::string& name) {
        void* handle = ::dlopen(testPlugin(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) ::dlclose(handle);
        return handle != nullptr;
    }

private:
    void* handle_;
};

class Probe : public PluginModule {
public:
    // Calls probe_reset so the counters start at zero for each test. The context, api and
    // init-timer tables are not cleared.
    Probe() : PluginModule("probe") { fn<void()>("probe_reset")(); }

    int loaders() const { return fn<int()>("probe_loader_count")(); }
    bwp_context* context(int i) const { return fn<bwp_context*(int)>("probe_context")(i); }
    const bwp_host_api* api(int i = 0) const { return fn<const bwp_host_api*(int)>("probe_api")(i); }
    uint32_t initTimerId(int i) const { return fn<uint32_t(int)>("probe_init_timer_id")(i); }
    int shutdowns() const { return fn<int()>("probe_shutdown_count")(); }
    int32_t lastResult() const { return fn<int32_t()>("probe_last_result")(); }
    std::vector<probe_event> events() const {
        std::vector<probe_event> out(64);
        // The 64-entry buffer matches MAX_EVENTS; it is shrunk to the count probe_events reports.
        out.resize(static_cast<size_t>(fn<int(probe_event*, int)>("probe_events")(out.data(), 64)));
        return out;
    }
    std::vector<probe_run> runs() const {
        std::vector<probe_run> out(512);
        // 512 matches MAX_RUNS, so no recorded run is cut off.
        out.resize(static_cast<size_t>(fn<int(probe_run*, int)>("probe_runs")(out.data(), 512)));
        return out;
    }
    // Fetches every run and keeps only those whose tag matches, in recording order.
    std::vector<probe_run> runs(uint64_t tag) const {
        std::vector<probe_run> all = runs(), out;
        for (const auto& run : all) {
            if (run.tag == tag) out.push_back(run);
        }
        return out;
    }
    std::vector<int32_t> exerciseResults() const {
        std::vector<int32_t> out(32);
        // probe_exercise_results reports exercise_count, which is 22 entries after one
        // "!exercise", so 32 slots hold them.
        out.resize(static_cast<size_t>(fn<int(int32_t*, int)>("probe_exercise_results")(out.data(), 32)));
        return out;
    }
};

}  // namespace Brimwell::Test
