// Phantom users: how authenticated bots appear to the clients of a virtual server.
#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketWriter.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

// The phantom id is derived from botId, so every session of the same bot shows up as the same
// phantom user. Each call overwrites the stored info, adds one session and broadcasts ClientJoined
// again.
void VirtualServer::registerBotUser(int64_t botId, const std::string& name, const std::string& description) {
    ClientInfo info;
    info.clientId = phantomClientId(botId);
    info.virtualServerId = config_.id;
    info.nickname = name;
    info.isBot = true;
    info.botDescription = description;
    {
        std::lock_guard lock(botUsersMutex_);
        // operator[] creates the entry on the first registration of this bot.
        BotUser& user = botUsers_[botId];
        user.info = info;
        ++user.sessions;
    }
    PacketWriter joined(code(MessageType::ClientJoined));
    info.writeTo(joined);
    broadcast(joined.build(), 0);
    log(LogLevel::INFO, "[BotUser] Bot '{}' (id={}) registered as phantom user {:08X}", name, botId, info.clientId);
}

// Ignores unknown bots. ClientLeft goes out only when the last session of the bot is removed,
// pairing with the session count kept by registerBotUser.
void VirtualServer::removeBotUser(int64_t botId) {
    {
        std::lock_guard lock(botUsersMutex_);
        const auto it = botUsers_.find(botId);
        if (it == botUsers_.end()) return;
        // Another session of the same bot still shows it.
        if (--it->second.sessions > 0) return;
        botUsers_.erase(it);
    }
    const uint32_t phantomId = phantomClientId(botId);
    broadcast(PacketWriter(code(MessageType::ClientLeft)).writeU32(phantomId).build(), 0);
    log(LogLevel::INFO, "[BotUser] Bot (id={}) phantom user {:08X} removed", botId, phantomId);
}

std::vector<ClientInfo> VirtualServer::listBotUsers() const {
    // Copies the infos under the lock, so callers get a snapshot that later registrations do not
    // touch.
    std::lock_guard lock(botUsersMutex_);
    std::vector<ClientInfo> out;
    out.reserve(botUsers_.size());
    for (const auto& [id, user] : botUsers_) out.push_back(user.info);
    return out;
}

}  // namespace Brimwell
