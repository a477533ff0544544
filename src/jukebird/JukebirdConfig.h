// Jukebird's text readers: the settings file, the playlist and the chat command line.
// Pure functions over strings, shared by the plug-in, its unit tests and the fuzzer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Jukebird {

struct Settings {
    uint16_t channelId = 0;        // 0 = not configured
    uint16_t announceChannel = 0;  // 0 = the music channel
    int32_t volume = 80;           // percent, 0..100
    bool loop = true;
};

struct ParsedSettings {
    Settings settings;
    std::vector<std::string> warnings;  // one log line per rejected value
};

// Strips space, tab, CR and LF at both ends.
std::string_view trim(std::string_view text);

// Applies "key = value" lines over `base`; a later line wins; a value that is no number, or out of range,
// keeps the default and yields a warning.
ParsedSettings parseSettings(std::string_view text, const Settings& base = {});

// One URL per line; blank lines and lines starting with '#' (after trimming) are skipped.
std::vector<std::string> parsePlaylist(std::string_view text);

// The sub-command of a "!music" chat text (empty for the bare word), or nullopt when the
// text is no music command.
std::optional<std::string> musicSubCommand(std::string_view text);

// The number after "volume " read the way strtol reads it (leading white space, a sign,
// trailing text ignored) and clamped to 0..100; nullopt when there is no number or it does
// not fit 32 bits.
std::optional<int32_t> parseVolume(std::string_view argument);

// The reply to "queue": the numbered playlist with the current track marked.
std::string playlistListing(const std::vector<std::string>& playlist, int32_t currentIndex);

// At most `maxBytes` bytes of `text`, never ending inside a UTF-8 sequence.
std::string truncateUtf8(std::string_view text, size_t maxBytes);

}  // namespace Jukebird
