/*
 * Reads single fields out of a bot's JSON argument text by searching for the quoted key followed
 * by a colon, without parsing the whole document. number and durationSec take the first digit run
 * after the key, bounded by a maximum; string takes the characters up to the next quote.
 */
#include "botapi/BotArguments.h"

#include <cstdint>
#include <string>

namespace Brimwell::BotArguments {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Position just past `"key":`, or npos.
size_t afterKey(std::string_view args, std::string_view key, std::string_view tail) {
    std::string pattern;
    pattern.reserve(key.size() + 2 + tail.size());
    pattern += '"';
    pattern += key;
    pattern += '"';
    pattern += tail;
    const size_t at = args.find(pattern);
    return at == std::string_view::npos ? at : at + pattern.size();
}

// The digit run starting at the first digit at or after `from`; npos when there is none.
size_t firstDigit(std::string_view args, size_t from) {
    for (size_t i = from; i < args.size(); ++i) {
        if (isDigit(args[i])) return i;
    }
    return std::string_view::npos;
}

// Throws before any step would pass `max`: with max 65535 and 6553 read, digit 6 fails since 6553
// exceeds (65535 - 6) / 10 = 6552, while digit 5 passes and gives 65535.
uint64_t digitsUpTo(std::string_view args, size_t at, uint64_t max) {
    uint64_t value = 0;
    for (size_t i = at; i < args.size() && isDigit(args[i]); ++i) {
        const auto digit = static_cast<uint64_t>(args[i] - '0');
        if (value > (max - digit) / 10) throw Unreadable("number out of range");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

uint64_t number(std::string_view args, std::string_view key, uint64_t max) {
    const size_t from = afterKey(args, key, ":");
    // A missing key reads as 0, but a key with no digit after it throws.
    if (from == std::string_view::npos) return 0;
    const size_t at = firstDigit(args, from);
    if (at == std::string_view::npos) throw Unreadable("no digit after key");
    return digitsUpTo(args, at, max);
}

std::string string(std::string_view args, std::string_view key) {
    const size_t from = afterKey(args, key, ":\"");
    // A missing key or unterminated value reads as empty.
    if (from == std::string_view::npos) return {};
    const size_t end = args.find('"', from);
    if (end == std::string_view::npos) return {};
    return std::string(args.substr(from, end - from));
}

bool all(std::string_view args) { return args.find("\"all\":true") != std::string_view::npos; }

int64_t durationSec(std::string_view args) {
    const size_t from = afterKey(args, "durationSec", ":");
    if (from == std::string_view::npos) return 0;
    const size_t at = firstDigit(args, from);
    // Unlike number, a key with no digit reads as 0 rather than throwing.
    if (at == std::string_view::npos) return 0;
    return static_cast<int64_t>(digitsUpTo(args, at, INT64_MAX));
}

}  // namespace Brimwell::BotArguments
