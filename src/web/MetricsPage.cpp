/*
 * Builds the /metrics page as one string: each family is a HELP and a TYPE line followed by its
 * samples, appended with fmt. The process-wide counters come from metrics() through relaxed loads,
 * so each figure is read on its own and the page is no single consistent snapshot.
 * Per-virtual-server gauges and the connection count appear only when a Server is given. The
 * plug-in timer histogram comes last, with its buckets made cumulative as they are printed.
 */
#include "web/MetricsPage.h"

#include <array>
#include <chrono>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/Metrics.h"
#include "server/Server.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

// The drop loop below prints the name at index i next to voiceDropped[i], so the order here must
// follow the order of those counters.
constexpr std::array<std::string_view, kVoiceDropReasons> kDropReasons{
    "malformed", "unknown_session", "wrong_address", "not_member", "over_budget", "slow_reader"};

// Relaxed order is enough for a scrape, because only the counter's own value is wanted and nothing
// is ordered against other counters.
uint64_t load(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// Appends to out. The format string is checked at compile time, and a doubled brace prints one
// literal brace.
template <typename... Args>
void put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// For example, name x with type gauge gives "# HELP x ..." and then "# TYPE x gauge". The format
// wants these lines once per family, before its samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A family with one unlabelled sample.
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
    family(out, name, type, help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

}  // namespace

// For example, Bob "B" becomes Bob \"B\", and a line feed becomes a backslash followed by n. Every
// other byte passes unchanged. The reserve is only a lower bound, since each escape adds a byte.
std::string escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '"': escaped += "\\\""; break;
            case '\n': escaped += "\\n"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string renderMetrics(const Server* server) {
    const Metrics& m = metrics();
    std::string out;
    out.reserve(4096);

    family(out, "brimwell_build_info", "gauge", "Version of the running server; always 1.");
    // The compiler string goes through escapeLabelValue because it is outside this code's control
    // and could hold a quote or a backslash.
    put(out, "brimwell_build_info{{version=\"1.0.0\",compiler=\"{}\"}} 1\n", escapeLabelValue(__VERSION__));
    family(out, "brimwell_uptime_seconds", "gauge", "Seconds since the process started.");
    // Measured on the steady clock from m.started, so changes to the wall clock never move it. It
    // is printed with three decimals.
    put(out, "brimwell_uptime_seconds {:.3f}\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m.started).count());

    if (server != nullptr) {
        // A single pass fills two side buffers, so every brimwell_clients line follows that
        // family's one header and every brimwell_channels line follows its own. The format groups
        // samples by family.
        const auto servers = server->listVirtualServers();
        std::string clients, channels;
        for (const auto& vs : servers) {
            // Both lines share the same labels: the numeric id and the escaped configured name.
            const std::string labels =
                fmt::format("{{vserver=\"{}\",name=\"{}\"}}", vs->id(), escapeLabelValue(vs->config().name));
            fmt::format_to(std::back_inserter(clients), "brimwell_clients{} {}\n", labels, vs->clientCount());
            fmt::format_to(std::back_inserter(channels), "brimwell_channels{} {}\n", labels,
                           vs->channels().list().size());
        }
        family(out, "brimwell_clients", "gauge", "Clients connected to a virtual server.");
        out += clients;
        family(out, "brimwell_channels", "gauge", "Channels of a virtual server.");
        out += channels;
        single(out, "brimwell_connections", "gauge", "Client connections held, logged in or not.",
               server->connectionCount());
    }

    single(out, "brimwell_logins_total", "counter", "Successful client logins.", load(m.logins));
    single(out, "brimwell_failed_logins_total", "counter", "Refused client logins.", load(m.failedLogins));
    single(out, "brimwell_chat_messages_total", "counter", "Channel chat messages posted.", load(m.chatMessages));
    single(out, "brimwell_voice_datagrams_received_total", "counter", "Voice datagrams received.",
           load(m.voiceReceived));
    single(out, "brimwell_voice_datagrams_relayed_total", "counter", "Voice datagrams sent on, one per recipient.",
           load(m.voiceRelayed));
    family(out, "brimwell_voice_datagrams_dropped_total", "counter", "Voice datagrams dropped, by reason.");
    // Prints one labelled line per reason name, even when its count is zero.
    for (size_t i = 0; i < kDropReasons.size(); ++i) {
        put(out, "brimwell_voice_datagrams_dropped_total{{reason=\"{}\"}} {}\n", kDropReasons[i],
            load(m.voiceDropped[i]));
    }
    single(out, "brimwell_send_queue_overflow_disconnects_total", "counter",
           "Clients disconnected because they stopped reading.", load(m.sendQueueOverflows));
    family(out, "brimwell_botapi_sessions", "gauge", "Authenticated Bot API sessions connected.");
    // This is a gauge and can fall as sessions end; the bot totals around it only rise.
    put(out, "brimwell_botapi_sessions {}\n", m.botSessions.load(std::memory_order_relaxed));
    single(out, "brimwell_botapi_sessions_total", "counter", "Bot API sessions authenticated.",
           load(m.botSessionsOpened));
    single(out, "brimwell_botapi_events_total", "counter", "Bot API events sent, one per receiving bot.",
           load(m.botEvents));

    family(out, "brimwell_panel_requests_total", "counter", "Web panel requests answered, by HTTP status.");
    // The index is the HTTP status, and index 0 is printed as status "other". Statuses with a zero
    // count are skipped, so a status line appears only after that status was first answered.
    for (size_t status = 0; status < m.panelRequests.size(); ++status) {
        if (const uint64_t n = load(m.panelRequests[status]); n != 0) {
            put(out, "brimwell_panel_requests_total{{status=\"{}\"}} {}\n",
                status == 0 ? std::string("other") : std::to_string(status), n);
        }
    }

    family(out, "brimwell_plugin_timer_lateness_seconds", "histogram",
           "How late plug-in timers ran after they were due.");
    const NanosHistogram& lateness = m.pluginTimerLateness;
    uint64_t cumulative = 0;
    // The stored buckets hold per-bucket counts, but each le bucket must count everything at or
    // below its bound, so they are summed as the loop goes. Bounds are kept in nanoseconds and
    // printed in seconds; for example, 2500000 prints as le="0.0025". Any bucket past the last
    // bound prints as +Inf.
    for (size_t i = 0; i < lateness.buckets.size(); ++i) {
        cumulative += load(lateness.buckets[i]);
        if (i < NanosHistogram::kUpperBounds.size()) {
            put(out, "brimwell_plugin_timer_lateness_seconds_bucket{{le=\"{}\"}} {}\n",
                static_cast<double>(NanosHistogram::kUpperBounds[i]) / 1e9, cumulative);
        } else {
            put(out, "brimwell_plugin_timer_lateness_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
        }
    }
    // The sum is read separately from the buckets, so while timers run it may not match them
    // exactly. The count repeats the final cumulative total, which the +Inf bucket also shows.
    put(out, "brimwell_plugin_timer_lateness_seconds_sum {}\n", static_cast<double>(load(lateness.sumNanos)) / 1e9);
    put(out, "brimwell_plugin_timer_lateness_seconds_count {}\n", cumulative);
    return out;
}

}  // namespace Brimwell
