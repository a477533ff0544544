// Text from outside (clients, bots, plug-ins): well-formed UTF-8, and how it is written where
// an operator reads it. Pure functions; any thread.
#pragma once

#include <string>
#include <cstddef>
#include <string_view>

namespace Brimwell {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// True when `text` holds a C0 control (below 0x20), DEL (0x7F) or, as UTF-8, a C1 control
// (U+0080 to U+009F).
bool hasControlCharacters(std::string_view text);

// The longest prefix of `text` of at most `max` bytes that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, size_t max);

// `text` with every byte below 0x20 and 0x7F written as \xNN (upper-case hex), so it can end
// no log line and move no terminal's cursor; everything else unchanged.
std::string escapeControlBytes(std::string_view text);
// Whether escapeControlBytes would change anything.
bool needsEscaping(std::string_view text);

}  // namespace Brimwell
