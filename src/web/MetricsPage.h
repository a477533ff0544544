// MetricsPage: the panel's /metrics answer in the text exposition format 0.0.4: the
// process-wide counters and what the server holds at the moment of the scrape. Called from
// the panel's handler threads; reads atomics and the virtual servers' own locked views.
#pragma once

#include <string>
#include <string_view>

namespace Brimwell {

class Server;

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// `server` may be null: then only the process-wide figures are shown.
std::string renderMetrics(const Server* server);

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace Brimwell
