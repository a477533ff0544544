// PluginHost: what a virtual server asks of the plug-ins attached to it: chat events and the
// list of loaded plug-ins. Implemented by the plug-in host; called on network threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Brimwell {

struct ChatEvent {
    uint64_t messageId = 0;
    uint32_t senderId = 0;
    uint16_t channelId = 0;
    std::string_view senderName;
    std::string_view text;
};

struct PluginListEntry {
    std::string name;
    std::string version;
    std::string author;
    std::string description;
    bool loaded = true;
};

class PluginHost {
public:
    virtual ~PluginHost() = default;
    virtual void dispatchChatMessage(const ChatEvent& event) = 0;
    virtual std::vector<PluginListEntry> listPlugins() const = 0;
};

}  // namespace Brimwell
