// PluginHost: what a virtual server asks of the plug-ins attached to it: chat events and the
// list of loaded plug-ins. Implemented by the plug-in host; called on network threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Brimwell {

// One accepted chat message; the strings belong to the caller and live through the call.
struct ChatEvent {
    uint64_t messageId;
    uint32_t senderId;
    uint16_t channelId;
    const std::string& senderName;
    const std::string& text;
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
