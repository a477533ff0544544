/* What the probe plug-in records, read by the tests through its probe_* exports. */
#ifndef BRIMWELL_TEST_PROBE_H
#define BRIMWELL_TEST_PROBE_H

#include <brimwell/plugin.h>

#define PROBE_TEXT_MAX 128

typedef struct probe_event {
    bwp_context* ctx;
    uint64_t message_id;
    uint32_t sender_id;
    uint16_t channel_id;
    uint16_t reserved1;
    uint64_t reserved2;
    char sender_name[PROBE_TEXT_MAX];
    char text[PROBE_TEXT_MAX];
} probe_event;

typedef struct probe_run {
    uint64_t tag;
    bwp_context* ctx;
    int64_t start_ns; /* CLOCK_MONOTONIC */
    int64_t end_ns;
    long timer_slack_ns; /* of the thread that ran it */
} probe_run;

#endif
