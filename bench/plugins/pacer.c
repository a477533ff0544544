/* Measurement plug-in: one 20 ms interval timer (for the first virtual server only) that
 * stamps each run with the monotonic clock. */
#define _POSIX_C_SOURCE 200809L
#include <brimwell/plugin.h>
#include <time.h>

#define MAX_STAMPS 8192

static const bwp_info info = {"Pacer", "1", "bench", "a 20 ms timer that records its runs"};
static int64_t stamps[MAX_STAMPS];
static int count;
static int64_t started;
static int armed;

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void tick(bwp_context* ctx, uint64_t user) {
    (void)ctx;
    (void)user;
    if (count < MAX_STAMPS) stamps[count++] = now_ns();
}

BWP_EXPORT const bwp_info* bwp_plugin_info(void) { return &info; }

BWP_EXPORT int32_t bwp_plugin_init(bwp_context* ctx, const bwp_host_api* api) {
    if (armed++) return 0;
    started = now_ns();
    api->set_interval(ctx, 20, tick, 0);
    return 0;
}

/* Read after the loaders have shut down (the timer thread is joined by then). */
BWP_EXPORT int pacer_count(void) { return count; }
BWP_EXPORT int64_t pacer_stamp(int i) { return stamps[i]; }
BWP_EXPORT int64_t pacer_started(void) { return started; }
