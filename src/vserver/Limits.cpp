/*
 * Checks nicknames and trims channel text against the byte caps declared in Limits.h. One table
 * pairs each ChannelInfo string field with a display name and a cap. channelLimitBreach walks the
 * table in order and reports the first field over its cap. cutChannelToLimits walks the same table
 * and trims every field that is over.
 */
#include "vserver/Limits.h"

#include <fmt/format.h>

#include "base/Text.h"
#include "vserver/ChannelTree.h"

namespace Brimwell {

namespace {

struct ChannelField {
    const char* name;
    std::string ChannelInfo::*member;
    size_t max;
};

constexpr ChannelField kChannelFields[] = {
    {"name", &ChannelInfo::name, kMaxChannelName},
    {"description", &ChannelInfo::description, kMaxChannelDescription},
    {"password", &ChannelInfo::password, kMaxChannelPassword},
    {"icon URL", &ChannelInfo::iconUrl, kMaxChannelUrl},
    {"banner URL", &ChannelInfo::bannerUrl, kMaxChannelUrl},
    {"text colour", &ChannelInfo::textColor, kMaxChannelColor},
};

}  // namespace

bool acceptableNickname(std::string_view nickname) {
    // All sizes count bytes, not characters, so 64 two-byte characters already exceed
    // kMaxNickname.
    return !nickname.empty() && nickname.size() <= kMaxNickname && isValidUtf8(nickname) &&
           !hasControlCharacters(nickname);
}

std::optional<std::string> channelLimitBreach(const ChannelInfo& channel) {
    for (const ChannelField& field : kChannelFields) {
        // field.member is a pointer to a member, so one loop serves all six string fields.
        const std::string& value = channel.*field.member;
        if (value.size() > field.max)
            return fmt::format("{} is {} bytes (max {})", field.name, value.size(), field.max);
    }
    return std::nullopt;
}

bool cutChannelToLimits(ChannelInfo& channel) {
    bool cut = false;
    for (const ChannelField& field : kChannelFields) {
        std::string& value = channel.*field.member;
        if (value.size() <= field.max) continue;
        // The length of the UTF-8 prefix is used as the new size, so a multibyte character is
        // never split.
        value.resize(utf8Prefix(value, field.max).size());
        cut = true;
    }
    return cut;
}

}  // namespace Brimwell
