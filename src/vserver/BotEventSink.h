// BotEventSink: what the domain tells the Bot API about joins, removals, chat and channels.
// Implemented and registered by the Bot API; called from whichever thread made the change,
// with no virtual-server lock held. Must never block. Each call answers how many bots the event
// was sent to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Brimwell {

class BotEventSink {
public:
    virtual ~BotEventSink() = default;
    virtual size_t onClientEnteredChannel(uint32_t clientId, const std::string& nickname, uint16_t channelId) = 0;
    virtual size_t onClientLeft(uint32_t clientId, const std::string& nickname) = 0;
    virtual size_t onChatMessage(uint32_t clientId, uint16_t channelId, const std::string& nickname,
                                 const std::string& text) = 0;
    virtual size_t onChannelCreated(uint16_t channelId, const std::string& name, uint16_t parentId) = 0;
    virtual size_t onChannelDeleted(uint16_t channelId) = 0;
};

}  // namespace Brimwell
