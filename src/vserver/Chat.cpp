// Channel chat, message withdrawal, per-channel message counts and direct messages.
#include <algorithm>

#include "base/Logger.h"
#include "base/Metrics.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ClientLink.h"
#include "vserver/Limits.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

// Bumps the channel's message count and builds the ChannelMessageCount frame. It returns nothing
// for channel 0 or an unknown channel.
std::optional<std::vector<uint8_t>> VirtualServer::takeChannelMessageCount(uint16_t channelId) {
    if (channelId == 0) return std::nullopt;
    uint32_t count = 0;
    // Counted for the store under the tree's lock, so a deleted channel's pending count is
    // forgotten with it and never reaches the database.
    const bool exists = channels_.modify(channelId, [&](ChannelInfo& c) {
        // This is a pre-increment, so the first message in a channel whose count is 0 announces 1.
        count = ++c.messageCount;
        if (messageCounts_) messageCounts_->add(channelId);
    });
    if (!exists) return std::nullopt;
    return PacketWriter(code(MessageType::ChannelMessageCount)).writeU16(channelId).writeU32(count).build();
}

void VirtualServer::countChannelMessage(uint16_t channelId) {
    if (const auto frame = takeChannelMessageCount(channelId)) broadcast(*frame, 0);
}

void VirtualServer::deliverChannelMessage(uint16_t channelId, std::vector<uint8_t> chatFrame) {
    const auto countFrame = takeChannelMessageCount(channelId);
    // For channel 0 or a channel that no longer exists, the message still goes to the channel
    // broadcast, but no count is sent.
    if (!countFrame) {
        broadcastToChannel(channelId, chatFrame);
        return;
    }
    // Members get the message and the new count in one send; everyone else the count alone.
    std::vector<uint32_t> members = channels_.members(channelId);
    // The list is sorted once so each session's membership test is a binary search rather than a
    // scan.
    std::sort(members.begin(), members.end());
    // The count frame's bytes are appended after the chat frame, so a member receives both frames
    // in one send.
    chatFrame.insert(chatFrame.end(), countFrame->begin(), countFrame->end());
    for (const auto& session : listAudience()) {
        const bool member = std::binary_search(members.begin(), members.end(), session->clientId());
        session->send(member ? std::span<const uint8_t>(chatFrame) : std::span<const uint8_t>(*countFrame));
    }
}

namespace {

std::vector<uint8_t> chatFrame(uint32_t senderId, uint16_t channelId, const std::string& name, const std::string& text,
                               uint64_t messageId) {
    return PacketWriter(code(MessageType::ChatMessage))
        .writeU32(senderId)
        .writeU16(channelId)
        .writeString(name)
        .writeString(text)
        .writeU64(messageId)
        .build();
}

}  // namespace

PostResult VirtualServer::postChannelMessage(const ChatAuthor& author, uint16_t channelId, const std::string& text) {
    switch (author.kind) {
        case ChatAuthor::Kind::Client: {
            if (!acceptableChatText(text)) return PostResult::Ignored;
            // Roles at or below ROLE_MODERATOR cannot post in News channels, while higher roles
            // can.
            if (author.role <= ROLE_MODERATOR) {
                const auto channel = channels_.find(channelId);
                if (channel && channel->channelType == static_cast<uint8_t>(ChannelType::News))
                    return PostResult::AdminsOnly;
            }
            const uint64_t messageId = nextMessageId();
            bump(metrics().chatMessages);
            bump(counters_.chatMessages);
            deliverChannelMessage(channelId, chatFrame(author.clientId, channelId, author.name, text, messageId));
            if (botApi_)
                bump(counters_.botEvents, botApi_->onChatMessage(author.clientId, channelId, author.name, text));
            if (const auto plugins = pluginHost()) {
                plugins->dispatchChatMessage({messageId, author.clientId, channelId, author.name, text});
            }
            return PostResult::Posted;
        }
        case ChatAuthor::Kind::Plugin:
            // Plugin and bot texts only get the length check, not acceptableChatText. They are
            // also not counted, not sent to the bot API and not dispatched to plugins.
            if (text.size() > kMaxWireString) return PostResult::Ignored;
            // Sender id 0 and a bracketed plugin name mark the message as not coming from a
            // client.
            broadcastToChannel(channelId, chatFrame(0, channelId, "[" + author.name + "]", text, nextMessageId()));
            return PostResult::Posted;
        case ChatAuthor::Kind::Bot: {
            if (text.size() > kMaxWireString) return PostResult::Ignored;
            // Bot messages carry message id 0 instead of a value from nextMessageId.
            const auto frame = chatFrame(0, channelId, "[Bot] " + author.name, text, 0);
            if (channelId != 0) {
                broadcastToChannel(channelId, frame);
            } else {
                broadcast(frame, 0);  // a bot may speak to the whole server
            }
            return PostResult::Posted;
        }
    }
    // This line is reached only for a kind value outside the enum.
    return PostResult::Ignored;
}

bool VirtualServer::sendDirectMessage(uint32_t fromId, uint32_t toId, const std::string& text) {
    const auto recipient = findLoggedIn(toId);
    // The recipient must be logged in, while the sender only needs to be a known client.
    if (!recipient || !acceptableChatText(text)) return false;
    std::string senderName;
    if (fromId != 0) {
        const auto sender = findClient(fromId);
        if (!sender) return false;
        senderName = sender->info().nickname;
    } else {
        senderName = "Server";  // the server's own texts carry this name elsewhere too
    }
    recipient->send(PacketWriter(code(MessageType::DirectMessage))
                        .writeU32(fromId)
                        .writeString(senderName)
                        .writeString(text)
                        .build());
    // Only the length of the text is logged, never the text itself.
    log(LogLevel::TRACE, "[VServer {}] DM {} \xE2\x86\x92 {}: {} chars", config_.id, fromId, toId, text.size());
    return true;
}

}  // namespace Brimwell
