// BotJson: the compact JSON texts of Bot API results and events, members in their fixed
// order, strings through the shared escaper. Pure builders; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Brimwell {

class VirtualServer;

namespace BotJson {

// A codec string holds at most this many bytes.
inline constexpr size_t kMaxText = 0xFFFF;

// The admitted clients in registry order (phantom users left out); the channels by id.
// Entries that would push the text past kMaxText are left off, so the array stays whole.
std::string clientList(const VirtualServer& vs);
std::string channelList(const VirtualServer& vs);

// {"ok":false,"error":message}: what a command could not do.
std::string failure(std::string_view message);

std::string clientEnteredChannel(uint32_t clientId, std::string_view nickname, uint16_t channelId);
std::string clientLeft(uint32_t clientId, std::string_view nickname);
std::string chatMessage(uint32_t clientId, uint16_t channelId, std::string_view nickname, std::string_view text);
std::string channelCreated(uint16_t channelId, std::string_view name, uint16_t parentId);
std::string channelDeleted(uint16_t channelId);

}  // namespace BotJson
}  // namespace Brimwell
