/* The test plug-in: records every call the host makes into it, runs the commands a test
 * sends it as chat ("!every", "!once", "!cancelpair", "!chain", "!say", "!exercise"), and
 * lets the test read what happened through its probe_* exports. */
#define _POSIX_C_SOURCE 200809L
#include "probe.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

/* Capacities. Events past MAX_EVENTS are dropped, while runs and jobs past their limit keep
   overwriting the last slot. */
#define MAX_LOADERS 4
#define MAX_EVENTS 64
#define MAX_RUNS 512
#define MAX_JOBS 64

/* A timer job. Jobs are set up by a zero-delay timer, so ids are stored on the timer thread
 * before any tick can run them, and only the timer thread touches a job after that. */
typedef struct job {
    uint64_t tag;
    /* The sign encodes the kind of timer: "!once 7 5" stores -6, which start_job turns back into a
       5 ms timeout, and -1 means a zero-delay timeout. */
    int interval_ms; /* < 0: one-shot after -interval_ms - 1 */
    int sleep_ms;
    int remaining;
    uint32_t id;
    int cancel_job; /* >= 0: the job whose timer this one cancels when it runs */
    int chain_job;  /* >= 0: the job this one sets up when it runs */
    int partner;    /* >= 0: a job set up together with this one */
} job;

/* Filled by the chat thread without the lock; only exercise_count is published under it. */
static int32_t exercise_results[32];
static int exercise_count;
static const bwp_info info = {"Probe", "2.5", "Brimwell tests", "records every call"};
/* Guards the counters and the recorded tables. Job fields are not taken under it. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static bwp_context* contexts[MAX_LOADERS];
static const bwp_host_api* apis[MAX_LOADERS];
static uint32_t init_timer_ids[MAX_LOADERS];
static int loader_count, shutdown_count;
static probe_event events[MAX_EVENTS];
static int event_count;
static probe_run runs[MAX_RUNS];
static int run_count;
static job jobs[MAX_JOBS];
static int job_count;
static int32_t last_result;

/* Monotonic time as a single nanosecond count: seconds times 1e9 plus the nanoseconds. */
static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* A linear search of the registered loaders. It returns null for a context that never went through
   init, and the last match wins if a context repeats. */
static const bwp_host_api* api_of(bwp_context* ctx) {
    const bwp_host_api* api = 0;
    int i;
    pthread_mutex_lock(&lock);
    for (i = 0; i < loader_count; ++i) {
        if (contexts[i] == ctx) api = apis[i];
    }
    pthread_mutex_unlock(&lock);
    return api;
}

/* Only the index is reserved under the lock; the fields are filled afterwards. Once 64 jobs exist,
   every new job reuses index 63. */
static int new_job(uint64_t tag, int interval_ms, int sleep_ms, int count) {
    int index;
    pthread_mutex_lock(&lock);
    index = job_count < MAX_JOBS ? job_count++ : MAX_JOBS - 1;
    pthread_mutex_unlock(&lock);
    memset(&jobs[index], 0, sizeof jobs[index]);
    jobs[index].tag = tag;
    jobs[index].interval_ms = interval_ms;
    jobs[index].sleep_ms = sleep_ms;
    jobs[index].remaining = count;
    jobs[index].cancel_job = -1;
    jobs[index].chain_job = -1;
    jobs[index].partner = -1;
    return index;
}

static void run_job(bwp_context* ctx, uint64_t user);

/* Stores the timer id the host returns so a later cancel_timer can reach this job. */
static void start_job(bwp_context* ctx, const bwp_host_api* api, int index) {
    job* j = &jobs[index];
    if (j->interval_ms >= 0)
        j->id = api->set_interval(ctx, j->interval_ms, run_job, (uint64_t)index);
    else
        j->id = api->set_timeout(ctx, -j->interval_ms - 1, run_job, (uint64_t)index);
}

/* Runs as a zero-delay timeout queued by command, so both timers are created on the timer thread
   and their ids are stored before either can tick. The partner is started right after the first
   job. */
static void setup_job(bwp_context* ctx, uint64_t user) {
    const bwp_host_api* api = api_of(ctx);
    start_job(ctx, api, (int)user);
    if (jobs[user].partner >= 0) start_job(ctx, api, jobs[user].partner);
}

/* The start time is taken before the sleep, so a run's duration includes it. A tick that arrives
   after remaining reached zero returns without recording anything. */
static void run_job(bwp_context* ctx, uint64_t user) {
    job* j = &jobs[user];
    const bwp_host_api* api = api_of(ctx);
    int slot;
    int64_t start = now_ns();
    if (j->remaining <= 0) return;
    if (j->sleep_ms > 0) {
        /* The behaviour under test: a timer function slower than its own interval. */
        struct timespec pause = {j->sleep_ms / 1000, (long)(j->sleep_ms % 1000) * 1000000L};
        nanosleep(&pause, 0);
    }
    /* For "!cancelpair" this cancels the partner that setup_job started in the same pass. */
    if (j->cancel_job >= 0) api->cancel_timer(ctx, jobs[j->cancel_job].id);
    if (j->chain_job >= 0) start_job(ctx, api, j->chain_job);
    /* For a one-shot job, whose remaining is 1, this cancels its own timeout id after it has
       already fired. */
    if (--j->remaining == 0) api->cancel_timer(ctx, j->id);
    pthread_mutex_lock(&lock);
    /* When the table is full, later runs keep overwriting slot 511. */
    slot = run_count < MAX_RUNS ? run_count++ : MAX_RUNS - 1;
    runs[slot].tag = j->tag;
    runs[slot].ctx = ctx;
    runs[slot].start_ns = start;
    runs[slot].end_ns = now_ns();
    /* Records the timer slack of the thread that ran the job. */
    runs[slot].timer_slack_ns = (long)prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    pthread_mutex_unlock(&lock);
}

static void noop(bwp_context* ctx, uint64_t user) {
    (void)ctx;
    (void)user;
}

/* Every slot with a null context, in table order: the host must answer each without harm. */
static int exercise(const bwp_host_api* api, int32_t* out) {
    bwp_client_info client;
    bwp_channel_info channel;
    uint16_t id = 0;
    uint32_t ids[4];
    int16_t pcm[4] = {0};
    int n = 0;
    out[n++] = api->send_channel_message(0, 1, "x");
    out[n++] = api->send_direct_message(0, 1, "x");
    out[n++] = api->reserved_2(0);
    out[n++] = api->kick_client(0, 1, "x");
    out[n++] = api->ban_client(0, 1, "x", 10);
    out[n++] = api->move_client(0, 1, 1);
    out[n++] = api->reserved_6(0);
    out[n++] = api->set_client_role(0, 1, "admin");
    out[n++] = api->create_channel(0, 0, "x", &id);
    out[n++] = api->delete_channel(0, 1);
    out[n++] = api->rename_channel(0, 1, "x");
    out[n++] = api->get_client_info(0, 1, &client);
    out[n++] = api->get_channel_info(0, 1, &channel);
    out[n++] = api->list_clients(0, ids, 4);
    out[n++] = (int32_t)strlen(api->get_server_name(0));
    out[n++] = api->send_voice(0, 1, pcm, 4);
    out[n++] = api->reserved_16(0);
    out[n++] = api->reserved_17(0);
    out[n++] = (int32_t)api->set_timeout(0, 0, noop, 0);
    out[n++] = (int32_t)api->set_interval(0, 0, noop, 0);
    api->cancel_timer(0, 1);
    out[n++] = 0;
    api->log_message(0, "ERROR", "never written");
    out[n++] = 0;
    return n;
}

/* The patterns are tried in order, and each literal prefix fails on the others. "!every 5 10 30 3"
   makes a job with tag 5, a 10 ms interval, a 30 ms sleep and 3 runs. */
static void command(bwp_context* ctx, const bwp_host_api* api, const char* text) {
    unsigned long long tag = 0, tag2 = 0;
    int a = 0, b = 0, c = 0, consumed = 0, first = -1;
    if (sscanf(text, "!every %llu %d %d %d", &tag, &a, &b, &c) == 4) {
        first = new_job(tag, a, b, c);
    } else if (sscanf(text, "!once %llu %d", &tag, &a) == 2) {
        first = new_job(tag, -a - 1, 0, 1);
    } else if (sscanf(text, "!cancelpair %llu %llu", &tag, &tag2) == 2) {
        first = new_job(tag, -1, 0, 1);
        /* The second job is both the partner and the cancel target, so the first job's zero-delay
           run cancels a timer started in the same setup. */
        jobs[first].partner = jobs[first].cancel_job = new_job(tag2, -1, 0, 1);
    } else if (sscanf(text, "!chain %llu %llu", &tag, &tag2) == 2) {
        first = new_job(tag, -1, 0, 1);
        /* The second job is started only when the first one runs. */
        jobs[first].chain_job = new_job(tag2, -1, 0, 1);
    } else if (sscanf(text, "!say %d %n", &a, &consumed) == 1 && consumed > 0) {
        int32_t result = api->send_channel_message(ctx, (uint16_t)a, text + consumed);
        pthread_mutex_lock(&lock);
        last_result = result;
        pthread_mutex_unlock(&lock);
    } else if (strcmp(text, "!exercise") == 0) {
        int n = exercise(api, exercise_results);
        pthread_mutex_lock(&lock);
        exercise_count = n;
        pthread_mutex_unlock(&lock);
    }
    /* Defers job creation to the timer thread; see setup_job. */
    if (first >= 0) api->set_timeout(ctx, 0, setup_job, (uint64_t)first);
}

BWP_EXPORT const bwp_info* bwp_plugin_info(void) { return &info; }

/* Creates and cancels an interval only to capture the loader's first timer id. Past four loaders
   nothing is recorded, but init still returns 0. */
BWP_EXPORT int32_t bwp_plugin_init(bwp_context* ctx, const bwp_host_api* api) {
    /* The first timer of a loader has id 1. */
    uint32_t id = api->set_interval(ctx, 20, noop, 0);
    api->cancel_timer(ctx, id);
    pthread_mutex_lock(&lock);
    if (loader_count < MAX_LOADERS) {
        contexts[loader_count] = ctx;
        apis[loader_count] = api;
        init_timer_ids[loader_count] = id;
        ++loader_count;
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

BWP_EXPORT int32_t bwp_plugin_shutdown(bwp_context* ctx) {
    (void)ctx;
    pthread_mutex_lock(&lock);
    ++shutdown_count;
    pthread_mutex_unlock(&lock);
    return 0;
}

/* The event is copied under the lock, with names and text cut to 127 characters plus the
   terminator. Command runs only after unlocking, because api_of and command lock the same
   non-recursive mutex. Commands still run once the event table is full. */
BWP_EXPORT void bwp_on_chat_message(bwp_context* ctx, const bwp_chat_event* event) {
    pthread_mutex_lock(&lock);
    if (event_count < MAX_EVENTS) {
        probe_event* e = &events[event_count++];
        e->ctx = ctx;
        e->message_id = event->message_id;
        e->sender_id = event->sender_id;
        e->channel_id = event->channel_id;
        e->reserved1 = event->reserved1;
        e->reserved2 = event->reserved2;
        snprintf(e->sender_name, sizeof e->sender_name, "%s", event->sender_name);
        snprintf(e->text, sizeof e->text, "%s", event->text);
    }
    pthread_mutex_unlock(&lock);
    if (event->text[0] == '!') command(ctx, api_of(ctx), event->text);
}

/* ---- read by the tests ---- */

static int locked_read(const int* value) {
    int n;
    pthread_mutex_lock(&lock);
    n = *value;
    pthread_mutex_unlock(&lock);
    return n;
}

/* Zeroes the counts but not the tables. A last_result of -1 means no "!say" has run yet. */
BWP_EXPORT void probe_reset(void) {
    pthread_mutex_lock(&lock);
    loader_count = shutdown_count = event_count = run_count = job_count = exercise_count = 0;
    last_result = -1;
    pthread_mutex_unlock(&lock);
}

BWP_EXPORT int probe_loader_count(void) { return locked_read(&loader_count); }
/* These three read without the lock, and i must be below probe_loader_count. */
BWP_EXPORT bwp_context* probe_context(int i) { return contexts[i]; }
BWP_EXPORT const bwp_host_api* probe_api(int i) { return apis[i]; }
BWP_EXPORT uint32_t probe_init_timer_id(int i) { return init_timer_ids[i]; }
BWP_EXPORT int probe_shutdown_count(void) { return locked_read(&shutdown_count); }
BWP_EXPORT int32_t probe_last_result(void) {
    int32_t result;
    pthread_mutex_lock(&lock);
    result = last_result;
    pthread_mutex_unlock(&lock);
    return result;
}

/* Copies min(event_count, max) events and returns that number. */
BWP_EXPORT int probe_events(probe_event* out, int max) {
    int i, n;
    pthread_mutex_lock(&lock);
    n = event_count < max ? event_count : max;
    for (i = 0; i < n; ++i) out[i] = events[i];
    pthread_mutex_unlock(&lock);
    return n;
}

BWP_EXPORT int probe_runs(probe_run* out, int max) {
    int i, n;
    pthread_mutex_lock(&lock);
    n = run_count < max ? run_count : max;
    for (i = 0; i < n; ++i) out[i] = runs[i];
    pthread_mutex_unlock(&lock);
    return n;
}

/* Copies at most max entries but returns the full exercise_count. */
BWP_EXPORT int probe_exercise_results(int32_t* out, int max) {
    int i;
    pthread_mutex_lock(&lock);
    for (i = 0; i < exercise_count && i < max; ++i) out[i] = exercise_results[i];
    i = exercise_count;
    pthread_mutex_unlock(&lock);
    return i;
}
