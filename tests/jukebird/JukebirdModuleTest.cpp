// The music plug-in driven directly through its exports by a stand-in host, for what the real
// server cannot stage on demand: a chat command from a sender the host cannot look up.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "brimwell/plugin.h"

namespace {

// sendChannelMessage may be called from whatever thread the plug-in uses, so the mutex guards
// channelTexts between it and the test's check.
std::mutex hostMutex;
std::vector<std::string> channelTexts;

int32_t sendChannelMessage(bwp_context*, uint16_t, const char* text) {
    std::lock_guard lock(hostMutex);
    channelTexts.emplace_back(text);
    return BWP_OK;
}
// Every lookup fails, so the plug-in cannot learn the sender's role.
int32_t unknownClient(bwp_context*, uint32_t, bwp_client_info*) { return BWP_NOT_FOUND; }
// Hands out timer id 1 and never calls the callback, so no timed work runs.
uint32_t interval(bwp_context*, int32_t, bwp_timer_fn, uint64_t) { return 1; }
void cancelTimer(bwp_context*, uint32_t) {}
void logMessage(bwp_context*, const char*, const char*) {}

}  // namespace

TEST(JukebirdModule, ACommandFromAnUnknownSenderIsRefused) {
    void* module = ::dlopen(BRIMWELL_JUKEBIRD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    const auto init = reinterpret_cast<bwp_plugin_init_fn>(::dlsym(module, "bwp_plugin_init"));
    const auto shutdown = reinterpret_cast<bwp_plugin_shutdown_fn>(::dlsym(module, "bwp_plugin_shutdown"));
    const auto onChat = reinterpret_cast<bwp_on_chat_message_fn>(::dlsym(module, "bwp_on_chat_message"));
    ASSERT_TRUE(init && shutdown && onChat);

    // Value-initialised, so every host function not set below is null.
    bwp_host_api api{};
    api.send_channel_message = sendChannelMessage;
    api.get_client_info = unknownClient;
    api.set_interval = interval;
    api.cancel_timer = cancelTimer;
    api.log_message = logMessage;
    // The context is passed only as a pointer here; 8 aligned zero bytes give it an address.
    alignas(8) char contextStorage[8] = {};
    auto* ctx = reinterpret_cast<bwp_context*>(contextStorage);
    ASSERT_EQ(init(ctx, &api), 0);

    bwp_chat_event event{};
    event.sender_id = 42;
    event.channel_id = 1;
    event.sender_name = "gone";
    event.text = "!music volume 5";
    // With the lookup failing, the refusal is the only channel message expected.
    onChat(ctx, &event);
    {
        std::lock_guard lock(hostMutex);
        EXPECT_EQ(channelTexts,
                  std::vector<std::string>{"\xE2\x9D\x8C Only moderators and admins can control the music bot."});
    }
    EXPECT_EQ(shutdown(ctx), 0);
    ::dlclose(module);
}
