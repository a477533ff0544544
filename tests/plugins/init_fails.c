/* A plug-in that sets timers and asks for a chat handler, then fails its init with 7.
 * Its counters tell a test whether the host still called into it afterwards. */
#include <brimwell/plugin.h>

static const bwp_info info = {"InitFails", "0.1", "tests", "init returns 7"};
static volatile int timer_runs;
static volatile int shutdown_calls;
static volatile int chat_calls;

static void on_timer(bwp_context* ctx, uint64_t user) {
    (void)ctx;
    (void)user;
    ++timer_runs;
}

BWP_EXPORT const bwp_info* bwp_plugin_info(void) { return &info; }

BWP_EXPORT int32_t bwp_plugin_init(bwp_context* ctx, const bwp_host_api* api) {
    api->set_timeout(ctx, 0, on_timer, 1);
    api->set_interval(ctx, 1, on_timer, 2);
    return 7;
}

BWP_EXPORT int32_t bwp_plugin_shutdown(bwp_context* ctx) {
    (void)ctx;
    ++shutdown_calls;
    return 0;
}

BWP_EXPORT void bwp_on_chat_message(bwp_context* ctx, const bwp_chat_event* event) {
    (void)ctx;
    (void)event;
    ++chat_calls;
}

BWP_EXPORT int init_fails_timer_runs(void) { return timer_runs; }
BWP_EXPORT int init_fails_shutdown_calls(void) { return shutdown_calls; }
BWP_EXPORT int init_fails_chat_calls(void) { return chat_calls; }
