// BotArguments: the Bot API's reading of command arguments. Bots send JSON-like texts that
// are searched for keys, not parsed as JSON, so quirks (digits skipped to, unescaped string
// values) are part of the contract. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Brimwell::BotArguments {

// A number argument or "durationSec" that is present but cannot be read.
struct Unreadable : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// `"key":` first occurrence, then the first decimal digit anywhere after it, then its digits.
// Absent key → 0. No digit after the key, or a value above `max` → Unreadable.
uint64_t number(std::string_view args, std::string_view key, uint64_t max);

// `"key":"` first occurrence, then everything up to the next double quote; absent or
// unterminated → empty. Escapes are not interpreted.
std::string string(std::string_view args, std::string_view key);

// The exact text "all":true anywhere.
bool all(std::string_view args);

// "durationSec" as a 64-bit count of seconds: absent or no digit → 0; above INT64_MAX →
// Unreadable. A sign before the digits is skipped like anything else.
int64_t durationSec(std::string_view args);

}  // namespace Brimwell::BotArguments
