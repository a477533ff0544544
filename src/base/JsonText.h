// JsonText: the one escaper for JSON texts built by hand (Bot API results and events,
// directory-service bodies). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace Brimwell {

// Appends `text` escaped for use between JSON double quotes: `"` `\` LF CR as \" \\ \n \r,
// every other byte below 0x20 as \u00XX, all other bytes unchanged (UTF-8 passes through).
void appendJsonEscaped(std::string& out, std::string_view text);

// `text` escaped and wrapped in double quotes.
std::string jsonQuoted(std::string_view text);

}  // namespace Brimwell
