// Limits: how much a client may store in what the server later sends to everyone, so every
// frame the server builds fits the codec by construction. At these sizes one channel-list
// entry stays far below its u16 length, and a ChannelList of 250 channels or a ClientList of
// 1,000 clients still fits in one frame. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/Text.h"

namespace Brimwell {

struct ChannelInfo;
struct ClientInfo;

inline constexpr size_t kMaxChannelName = 128;
inline constexpr size_t kMaxChannelDescription = 8192;
inline constexpr size_t kMaxChannelPassword = 256;
inline constexpr size_t kMaxChannelUrl = 2048;
inline constexpr size_t kMaxChannelColor = 32;
inline constexpr size_t kMaxNickname = 64;
inline constexpr size_t kMaxAuthExtra = 512;
inline constexpr size_t kMaxProfileText = 1024;
inline constexpr size_t kMaxChatText = 4096;
// The most a codec string holds: what the server's own doors (bots, plug-ins) may post.
inline constexpr size_t kMaxWireString = 0xFFFF;

// A chat or direct message text the server relays: not empty, not over its cap.
constexpr bool acceptableChatText(std::string_view text) { return !text.empty() && text.size() <= kMaxChatText; }

// A login's nickname: 1 to kMaxNickname bytes of valid UTF-8 without control characters, so it
// shows as text wherever it is shown.
bool acceptableNickname(std::string_view nickname);

// The first field of a channel over its cap, as "description is 9000 bytes (max 8192)".
std::optional<std::string> channelLimitBreach(const ChannelInfo& channel);

// Cuts every field over its cap (on a UTF-8 boundary); true when anything was cut.
bool cutChannelToLimits(ChannelInfo& channel);

}  // namespace Brimwell
