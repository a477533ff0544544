// Jukebird's readers on arbitrary text: the settings file, the playlist and a chat command.
// They must never crash, and what they accept must keep its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jukebird/JukebirdConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Jukebird;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedSettings parsed = parseSettings(text);
    if (parsed.settings.volume < 0 || parsed.settings.volume > 100) std::abort();
    for (const std::string& warning : parsed.warnings) {
        for (char c : warning) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
        }
    }
    for (const std::string& url : parsePlaylist(text)) {
        if (url.empty() || url.front() == '#' || url.find('\n') != std::string::npos || trim(url) != url) std::abort();
    }
    if (const auto sub = musicSubCommand(text)) {
        if (trim(*sub) != *sub) std::abort();
        if (sub->starts_with("volume ")) {
            const auto volume = parseVolume(std::string_view(*sub).substr(7));
            if (volume && (*volume < 0 || *volume > 100)) std::abort();
        }
    }
    const std::string cut = truncateUtf8(text, size / 2);
    if (cut.size() > size / 2 || text.substr(0, cut.size()) != cut) std::abort();
    return 0;
}
