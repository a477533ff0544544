/*
 * Parses the plug-in's text inputs, the settings file, the playlist and chat commands, as pure
 * functions over strings. forEachLine splits on '\n' and trim drops CR, so CRLF files read like LF
 * files. parseSettings applies key lines over a base, using wholeNumber's all-or-nothing parse and
 * building warnings through invalid and printable. parseVolume reads like strtol before clamping,
 * and truncateUtf8 cuts text on a sequence boundary.
 */
#include "jukebird/JukebirdConfig.h"

#include <charconv>
#include <climits>

namespace Jukebird {
namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Calls `fn` with every line of `text`, without its '\n'.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
    // A final '\n' adds no empty line: "a\n" yields only "a", while "a\n\nb" yields "a", "" and
    // "b".
    while (!text.empty()) {
        const size_t end = text.find('\n');
        fn(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The whole text as one decimal number of type T, or nullopt.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no white space and takes no '+', and for unsigned types no '-'; so "12x",
    // "+5" and "-1" for uint64_t are all rejected.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A value quoted in a log line: short, and no control bytes that could forge lines or colours.
std::string printable(std::string_view value) {
    // Cut to 64 bytes first, then every byte below 0x20, and DEL, becomes '?'.
    std::string out = truncateUtf8(value, 64);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

// kept is the target's current value, taken from the base or an earlier line.
std::string invalid(std::string_view key, std::string_view value, long kept) {
    return "[MusicBot] Invalid " + std::string(key) + " '" + printable(value) + "' in music_plugin.cfg, keeping " +
           std::to_string(kept);
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

ParsedSettings parseSettings(std::string_view text, const Settings& base) {
    ParsedSettings out{base, {}};
    Settings& s = out.settings;
    forEachLine(text, [&](std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') return;
        const size_t eq = line.find('=');
        // Lines without '=' and unknown keys are skipped without a warning.
        if (eq == std::string_view::npos) return;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "channel_id" || key == "announce_channel") {
            uint16_t& target = key == "channel_id" ? s.channelId : s.announceChannel;
            if (const auto n = wholeNumber<uint64_t>(value)) {
                target = static_cast<uint16_t>(*n);
            } else {
                out.warnings.push_back(invalid(key, value, target));
            }
        } else if (key == "volume") {
            if (const auto n = wholeNumber<int32_t>(value)) {
                // "150" becomes 100 and "-5" becomes 0; only a non-number, or one outside int32_t,
                // gives a warning.
                s.volume = *n < 0 ? 0 : (*n > 100 ? 100 : *n);
            } else {
                out.warnings.push_back(invalid(key, value, s.volume));
            }
        } else if (key == "loop") {
            // Any other value, such as "yes", sets false, with no warning.
            s.loop = value == "true" || value == "1";
        }
    });
    return out;
}

std::vector<std::string> parsePlaylist(std::string_view text) {
    std::vector<std::string> urls;
    forEachLine(text, [&](std::string_view raw) {
        const std::string_view line = trim(raw);
        // Lines are kept verbatim after trimming, with no check that they are URLs.
        if (!line.empty() && line.front() != '#') urls.emplace_back(line);
    });
    return urls;
}

std::optional<std::string> musicSubCommand(std::string_view text) {
    text = trim(text);
    if (!text.starts_with("!music")) return std::nullopt;
    // The prefix alone is matched: "!music" gives "", and "!musicfoo" gives "foo", which command
    // answers with its help text.
    return std::string(trim(text.substr(6)));
}

std::optional<int32_t> parseVolume(std::string_view argument) {
    size_t i = 0;
    // Space plus '\t' through '\r', the C locale's white space.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < argument.size() && space(argument[i])) ++i;
    bool negative = false;
    if (i < argument.size() && (argument[i] == '+' || argument[i] == '-')) negative = argument[i++] == '-';
    const size_t digits = i;
    int64_t value = 0;
    for (; i < argument.size() && argument[i] >= '0' && argument[i] <= '9'; ++i) {
        value = value * 10 + (argument[i] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
    }
    // No digits, as in "", "-" or "abc".
    if (i == digits) return std::nullopt;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    // "-7" gives 0, and "250abc" gives 100, since trailing text is ignored.
    return static_cast<int32_t>(value < 0 ? 0 : (value > 100 ? 100 : value));
}

std::string playlistListing(const std::vector<std::string>& playlist, int32_t currentIndex) {
    if (playlist.empty()) return "Queue is empty. Add URLs to youtube.txt.";
    std::string out = "\xF0\x9F\x8E\xB5 Playlist (" + std::to_string(playlist.size()) + " tracks):\n";
    for (size_t i = 0; i < playlist.size(); ++i) {
        // A currentIndex of -1 marks no line; displayed numbers are 1-based.
        out += static_cast<int64_t>(i) == currentIndex ? "\xE2\x96\xB6 " : "  ";
        out += std::to_string(i + 1);
        out += ". ";
        out += playlist[i];
        out += '\n';
    }
    return out;
}

std::string truncateUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // text[maxBytes] is in range, since the size exceeds maxBytes. For example, "a" followed by
    // the two-byte C3 A9, with maxBytes 2: byte 2 is a continuation byte, so end backs to 1 and
    // only "a" remains.
    size_t end = maxBytes;
    // Back off over continuation bytes to the lead byte of the cut sequence, and drop it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

}  // namespace Jukebird
