// PluginLoader: the plug-ins of one virtual server: loads shared libraries, hands each its
// context and the host callback table, delivers chat events and runs plug-in timers on a
// thread of its own. Created by the PluginDoor for each virtual server existing at start-up,
// shared with that virtual server as its PluginHost; shut down when the door goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brimwell/plugin.h"
#include "platform/DynamicLibrary.h"
#include "vserver/PluginHost.h"

namespace Brimwell {
class VirtualServer;
class UdpVoiceServer;
}  // namespace Brimwell

// The host's side of the opaque context a plug-in passes back to every callback.
struct bwp_context {
    std::weak_ptr<Brimwell::VirtualServer> virtualServer;
    Brimwell::UdpVoiceServer* voice = nullptr;
    uint16_t virtualServerId = 0;
    std::string name;
    std::string directory;
    // Set once init has succeeded; until then the plug-in's timers count but never run.
    // Guarded by the loader's timer mutex.
    bool timersEnabled = false;
};

namespace Brimwell {

class PluginLoader final : public PluginHost {
public:
    // Info texts longer than this are cut (at a character boundary) so that every name fits
    // a chat frame and a plug-in list stays small.
    static constexpr size_t kMaxInfoText = 1024;

    // Starts the timer thread. `voice` may be null (send_voice then answers BWP_INVALID).
    PluginLoader(std::weak_ptr<VirtualServer> virtualServer, UdpVoiceServer* voice, uint16_t virtualServerId);
    ~PluginLoader() override;
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // Every regular *.so file of the directory, by name.
    void loadDirectory(const std::string& directory);
    bool load(const std::string& path);
    void dispatchChatMessage(const ChatEvent& event) override;
    std::vector<PluginListEntry> listPlugins() const override;
    // Timer thread first, then each plug-in's shutdown entry and unload. Idempotent.
    void shutdown();

    // The loader whose plug-in code this thread is running (init, chat event, timer), or null.
    static PluginLoader* current();
    uint32_t addTimer(bwp_context* context, int32_t milliseconds, bwp_timer_fn fn, uint64_t user, bool repeating);
    void cancelTimer(uint32_t id);

    static int64_t monotonicNanos();

private:
    struct LoadedPlugin {
        std::string name, version, author, description;
        std::string path;
        DynamicLibrary library;
        bwp_context context;
        bwp_host_api api{};
        bwp_plugin_shutdown_fn shutdown = nullptr;
        bwp_on_chat_message_fn onChatMessage = nullptr;
        void* onUserConnected = nullptr;
        void* onUserDisconnected = nullptr;
        void* onUserJoinChannel = nullptr;
        void* onUserLeaveChannel = nullptr;
        void* onVoiceFrame = nullptr;
        void* onChannelCreated = nullptr;
        void* onChannelDeleted = nullptr;
    };

    struct PluginTimer {
        uint32_t id = 0;
        bool repeating = false;
        int32_t intervalMs = 0;
        bwp_timer_fn fn = nullptr;
        uint64_t user = 0;
        bwp_context* context = nullptr;
        int64_t due = 0;  // monotonic ns
        std::atomic<bool> done{false};
    };

    void timerLoop();
    void runTimers(int64_t tickTime, const std::vector<PluginTimer*>& due);
    // After init: lets the plug-in's timers run (`keep`), or drops them (its library goes).
    void settleTimersOf(bwp_context* context, bool keep);
    // Whether the timer may be collected; timer mutex held.
    static bool runnable(const PluginTimer& timer) { return !timer.done.load() && timer.context->timersEnabled; }

    std::weak_ptr<VirtualServer> virtualServer_;
    UdpVoiceServer* voice_;
    uint16_t virtualServerId_;

    mutable std::mutex pluginsMutex_;
    std::list<LoadedPlugin> plugins_;  // elements never move: plug-ins hold their addresses

    std::mutex timerMutex_;
    std::condition_variable timerAdded_;
    std::list<PluginTimer> timers_;  // only the timer thread removes, so collected ones stay valid
    std::atomic<uint32_t> nextTimerId_{1};
    std::atomic<bool> running_{true};
    std::thread timerThread_;
};

}  // namespace Brimwell
