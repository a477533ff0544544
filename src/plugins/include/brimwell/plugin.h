/* brimwell/plugin.h: the binary interface between the Brimwell server and its plug-ins.
 *
 * A plug-in is a shared library in the server's "plugins" directory. It exports
 * bwp_plugin_info and bwp_plugin_init (required) and any of the optional entries below,
 * and acts on its virtual server through the bwp_host_api table it receives in init.
 * This is the only header a plug-in needs; it is plain C99 and usable from C++.
 *
 * Records use natural alignment on 64-bit targets; the offsets are part of the interface
 * and are checked at compile time below. Strings are NUL-terminated UTF-8.
 */
#ifndef BRIMWELL_PLUGIN_H
#define BRIMWELL_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define BWP_EXPORT __declspec(dllexport)
#else
#define BWP_EXPORT __attribute__((visibility("default")))
#endif

/* Results of the integer host callbacks. */
#define BWP_OK 0                      /* done */
#define BWP_REFUSED 1                 /* the operation was refused or failed */
#define BWP_NOT_FOUND 3               /* no such client or channel */
#define BWP_INVALID 4                 /* null context, context without virtual server, or a required pointer is null */
#define BWP_INVALID_TIMER 0xFFFFFFFFu /* set_timeout/set_interval outside a host-called function */

/* Export names, looked up by exact name. */
#define BWP_EXPORT_PLUGIN_INFO "bwp_plugin_info"
#define BWP_EXPORT_PLUGIN_INIT "bwp_plugin_init"
#define BWP_EXPORT_PLUGIN_SHUTDOWN "bwp_plugin_shutdown"
#define BWP_EXPORT_ON_CHAT_MESSAGE "bwp_on_chat_message"
/* Looked up and kept by the host, but never called; their signatures are not defined yet. */
#define BWP_EXPORT_ON_USER_CONNECTED "bwp_on_user_connected"
#define BWP_EXPORT_ON_USER_DISCONNECTED "bwp_on_user_disconnected"
#define BWP_EXPORT_ON_USER_JOIN_CHANNEL "bwp_on_user_join_channel"
#define BWP_EXPORT_ON_USER_LEAVE_CHANNEL "bwp_on_user_leave_channel"
#define BWP_EXPORT_ON_VOICE_FRAME "bwp_on_voice_frame"
#define BWP_EXPORT_ON_CHANNEL_CREATED "bwp_on_channel_created"
#define BWP_EXPORT_ON_CHANNEL_DELETED "bwp_on_channel_deleted"

/* The host's per-plug-in context. Opaque: pass the pointer back as the first argument of
 * every callback. It keeps its address from before bwp_plugin_init until after
 * bwp_plugin_shutdown. */
typedef struct bwp_context bwp_context;

/* Returned by bwp_plugin_info; owned by the plug-in. The host copies the strings at once
 * (a null field counts as ""). name is the log prefix and the chat sender name. */
typedef struct bwp_info {
    const char* name;
    const char* version;
    const char* author;
    const char* description;
} bwp_info;

/* Passed to bwp_on_chat_message; it and its strings are valid only during the call. */
typedef struct bwp_chat_event {
    uint64_t message_id;     /* the id the chat broadcast carried */
    uint32_t sender_id;      /* client id of the sender */
    uint16_t channel_id;     /* channel the message was posted in */
    uint16_t reserved1;      /* 0 */
    const char* sender_name; /* sender's nickname */
    const char* text;        /* message text */
    uint64_t reserved2;      /* 0 */
} bwp_chat_event;

/* Filled by get_client_info. The strings live in a per-thread host buffer: valid until the
 * same callback is called again on the same thread; copy what you keep. */
typedef struct bwp_client_info {
    uint32_t client_id;
    uint16_t channel_id;
    const char* nickname;
    const char* role; /* "guest", "member", "moderator", "admin" or "owner" */
    uint16_t reserved1;
    uint8_t reserved2;
} bwp_client_info;

/* Filled by get_channel_info; strings as for bwp_client_info. */
typedef struct bwp_channel_info {
    uint16_t channel_id;
    uint16_t parent_id; /* 0 = top level */
    const char* name;
    const char* description;
    const char* type;   /* "voice", "text", "news" or "spacer" */
    uint16_t max_users; /* 0 = no limit */
    uint32_t user_count;
    uint8_t permanent;
} bwp_channel_info;

/* A timer function: the context given when the timer was set, and the user value.
 * Runs on the loader's timer thread, one timer function at a time. */
typedef void (*bwp_timer_fn)(bwp_context* ctx, uint64_t user);

/* The host callbacks, in table order. Every entry may be called from any thread and
 * returns BWP_INVALID (or the stated neutral value) for a null ctx. Acting "as the
 * server" means the operation passes every permission check. */
typedef struct bwp_host_api {
    /* 0: chat message into the channel from "[<plug-in name>]"; no chat event, no count.
     * BWP_REFUSED for a text above 65535 bytes. */
    int32_t (*send_channel_message)(bwp_context* ctx, uint16_t channel_id, const char* text);
    /* 1: direct message from the server (sender id 0) to one client. */
    int32_t (*send_direct_message)(bwp_context* ctx, uint32_t client_id, const char* text);
    int32_t (*reserved_2)(bwp_context* ctx);
    /* 3: disconnects the client with "Kicked: <reason>"; reason may be null. Always BWP_OK. */
    int32_t (*kick_client)(bwp_context* ctx, uint32_t client_id, const char* reason);
    /* 4: bans for duration_sec seconds (0 or less: permanent). Always BWP_OK. */
    int32_t (*ban_client)(bwp_context* ctx, uint32_t client_id, const char* reason, int32_t duration_sec);
    /* 5: moves the client as if it joined (its own permission, password "", limit). Always BWP_OK. */
    int32_t (*move_client)(bwp_context* ctx, uint32_t client_id, uint16_t channel_id);
    int32_t (*reserved_6)(bwp_context* ctx);
    /* 7: "moderator", "admin", "owner"; any other name gives member. */
    int32_t (*set_client_role)(bwp_context* ctx, uint32_t client_id, const char* role);
    /* 8: creates a voice channel; *new_id (may be null) gets its id, 0 on failure. */
    int32_t (*create_channel)(bwp_context* ctx, uint16_t parent_id, const char* name, uint16_t* new_id);
    /* 9: BWP_OK deleted, BWP_REFUSED otherwise. */
    int32_t (*delete_channel)(bwp_context* ctx, uint16_t channel_id);
    /* 10: BWP_OK, BWP_REFUSED, or BWP_NOT_FOUND. */
    int32_t (*rename_channel)(bwp_context* ctx, uint16_t channel_id, const char* name);
    /* 11: BWP_NOT_FOUND leaves *out untouched. */
    int32_t (*get_client_info)(bwp_context* ctx, uint32_t client_id, bwp_client_info* out);
    /* 12: user_count counts the clients in this channel only. */
    int32_t (*get_channel_info)(bwp_context* ctx, uint16_t channel_id, bwp_channel_info* out);
    /* 13: writes up to max connected client ids (ids may be null to count); returns how many. */
    int32_t (*list_clients)(bwp_context* ctx, uint32_t* ids, int32_t max);
    /* 14: the virtual server's name in a per-thread buffer; "" for a null ctx. */
    const char* (*get_server_name)(bwp_context* ctx);
    /* 15: raw 16-bit PCM to every member of the channel, sent at once (960 samples = 20 ms
     * at 48 kHz). Nothing is sent for samples <= 0. */
    int32_t (*send_voice)(bwp_context* ctx, uint16_t channel_id, const int16_t* pcm, int32_t samples);
    int32_t (*reserved_16)(bwp_context* ctx);
    int32_t (*reserved_17)(bwp_context* ctx);
    /* 18, 19: a one-shot or repeating timer; returns its id (the first of a virtual server's
     * loader is 1). Only from inside bwp_plugin_init, bwp_on_chat_message or a timer
     * function; from any other thread, or in bwp_plugin_shutdown, BWP_INVALID_TIMER.
     * A repeating period counts from the run that ended the last one. */
    uint32_t (*set_timeout)(bwp_context* ctx, int32_t ms, bwp_timer_fn fn, uint64_t user);
    uint32_t (*set_interval)(bwp_context* ctx, int32_t ms, bwp_timer_fn fn, uint64_t user);
    /* 20: stops the timer before its next run; same thread rule as 18; unknown ids are ignored. */
    void (*cancel_timer)(bwp_context* ctx, uint32_t timer_id);
    /* 21: "[<plug-in name>] text" to the server log; level "ERROR", "WARN", else INFO. */
    void (*log_message)(bwp_context* ctx, const char* level, const char* text);
} bwp_host_api;

/* Exports. Called by the host:
 *   bwp_plugin_info      once at load, on the start-up thread.
 *   bwp_plugin_init      once per virtual server at start-up (a library loaded for two
 *                        virtual servers is one module: init runs twice, with two contexts);
 *                        0 = success. A failed init is unloaded without shutdown, and the
 *                        timers it set never run.
 *   bwp_plugin_shutdown  once, on the thread destroying the server, after the last timer
 *                        function has returned.
 *   bwp_on_chat_message  on a network thread, for every accepted chat message of the virtual
 *                        server, one at a time per virtual server; blocking here blocks
 *                        that network thread. Runs concurrently with timer functions. */
typedef const bwp_info* (*bwp_plugin_info_fn)(void);
typedef int32_t (*bwp_plugin_init_fn)(bwp_context* ctx, const bwp_host_api* api);
typedef int32_t (*bwp_plugin_shutdown_fn)(bwp_context* ctx);
typedef void (*bwp_on_chat_message_fn)(bwp_context* ctx, const bwp_chat_event* event);

BWP_EXPORT const bwp_info* bwp_plugin_info(void);
BWP_EXPORT int32_t bwp_plugin_init(bwp_context* ctx, const bwp_host_api* api);
BWP_EXPORT int32_t bwp_plugin_shutdown(bwp_context* ctx);
BWP_EXPORT void bwp_on_chat_message(bwp_context* ctx, const bwp_chat_event* event);

/* Layout checks: a slip here must fail the build, never a plug-in at run time. */
#if defined(__cplusplus)
#define BWP_LAYOUT(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define BWP_LAYOUT(cond, what) _Static_assert(cond, what)
#else
#define BWP_LAYOUT_CAT2(a, b) a##b
#define BWP_LAYOUT_CAT(a, b) BWP_LAYOUT_CAT2(a, b)
#define BWP_LAYOUT(cond, what) typedef char BWP_LAYOUT_CAT(bwp_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

BWP_LAYOUT(sizeof(void*) == 8, "the interface needs 64-bit pointers");
BWP_LAYOUT(offsetof(bwp_info, name) == 0 && offsetof(bwp_info, version) == 8, "bwp_info");
BWP_LAYOUT(offsetof(bwp_info, author) == 16 && offsetof(bwp_info, description) == 24, "bwp_info");
BWP_LAYOUT(sizeof(bwp_info) == 32, "bwp_info size");
BWP_LAYOUT(offsetof(bwp_chat_event, message_id) == 0 && offsetof(bwp_chat_event, sender_id) == 8, "bwp_chat_event");
BWP_LAYOUT(offsetof(bwp_chat_event, channel_id) == 12 && offsetof(bwp_chat_event, reserved1) == 14, "bwp_chat_event");
BWP_LAYOUT(offsetof(bwp_chat_event, sender_name) == 16 && offsetof(bwp_chat_event, text) == 24, "bwp_chat_event");
BWP_LAYOUT(offsetof(bwp_chat_event, reserved2) == 32 && sizeof(bwp_chat_event) == 40, "bwp_chat_event");
BWP_LAYOUT(offsetof(bwp_client_info, client_id) == 0 && offsetof(bwp_client_info, channel_id) == 4, "bwp_client_info");
BWP_LAYOUT(offsetof(bwp_client_info, nickname) == 8 && offsetof(bwp_client_info, role) == 16, "bwp_client_info");
BWP_LAYOUT(offsetof(bwp_client_info, reserved1) == 24 && offsetof(bwp_client_info, reserved2) == 26, "bwp_client_info");
BWP_LAYOUT(sizeof(bwp_client_info) == 32, "bwp_client_info size");
BWP_LAYOUT(offsetof(bwp_channel_info, channel_id) == 0 && offsetof(bwp_channel_info, parent_id) == 2,
           "bwp_channel_info");
BWP_LAYOUT(offsetof(bwp_channel_info, name) == 8 && offsetof(bwp_channel_info, description) == 16, "bwp_channel_info");
BWP_LAYOUT(offsetof(bwp_channel_info, type) == 24 && offsetof(bwp_channel_info, max_users) == 32, "bwp_channel_info");
BWP_LAYOUT(offsetof(bwp_channel_info, user_count) == 36 && offsetof(bwp_channel_info, permanent) == 40,
           "bwp_channel_info");
BWP_LAYOUT(sizeof(bwp_channel_info) == 48, "bwp_channel_info size");
BWP_LAYOUT(offsetof(bwp_host_api, send_channel_message) == 0 && offsetof(bwp_host_api, send_direct_message) == 8,
           "slots 0-1");
BWP_LAYOUT(offsetof(bwp_host_api, reserved_2) == 16 && offsetof(bwp_host_api, kick_client) == 24, "slots 2-3");
BWP_LAYOUT(offsetof(bwp_host_api, ban_client) == 32 && offsetof(bwp_host_api, move_client) == 40, "slots 4-5");
BWP_LAYOUT(offsetof(bwp_host_api, reserved_6) == 48 && offsetof(bwp_host_api, set_client_role) == 56, "slots 6-7");
BWP_LAYOUT(offsetof(bwp_host_api, create_channel) == 64 && offsetof(bwp_host_api, delete_channel) == 72, "slots 8-9");
BWP_LAYOUT(offsetof(bwp_host_api, rename_channel) == 80 && offsetof(bwp_host_api, get_client_info) == 88,
           "slots 10-11");
BWP_LAYOUT(offsetof(bwp_host_api, get_channel_info) == 96 && offsetof(bwp_host_api, list_clients) == 104,
           "slots 12-13");
BWP_LAYOUT(offsetof(bwp_host_api, get_server_name) == 112 && offsetof(bwp_host_api, send_voice) == 120, "slots 14-15");
BWP_LAYOUT(offsetof(bwp_host_api, reserved_16) == 128 && offsetof(bwp_host_api, reserved_17) == 136, "slots 16-17");
BWP_LAYOUT(offsetof(bwp_host_api, set_timeout) == 144 && offsetof(bwp_host_api, set_interval) == 152, "slots 18-19");
BWP_LAYOUT(offsetof(bwp_host_api, cancel_timer) == 160 && offsetof(bwp_host_api, log_message) == 168, "slots 20-21");
BWP_LAYOUT(sizeof(bwp_host_api) == 22 * 8, "bwp_host_api has 22 slots");

#ifdef __cplusplus
}
#endif

#endif /* BRIMWELL_PLUGIN_H */
