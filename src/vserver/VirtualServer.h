// VirtualServer: one independent chat server inside the process: its configuration copy,
// client registry, channel tree, bans, and the domain operations every door calls.
// Called from workers, accept threads and the admin doors; each lock guards only its own data
// and none is held while sending. Shared-owned by the Server's registry and by whoever may
// outlive its removal.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Metrics.h"
#include "db/IDatabase.h"
#include "vserver/BotEventSink.h"
#include "vserver/ChannelTree.h"
#include "vserver/ClientLink.h"
#include "vserver/Permissions.h"
#include "vserver/PluginHost.h"

namespace Brimwell {

class PrivilegeKeyManager;

struct VirtualServerConfig {
    uint16_t id = 1;
    std::string name = "Brimwell Server";
    std::string serverKey;
    std::string serverPassword;
    std::string welcomeMessage;
    int32_t maxSlots = 32;
    uint16_t tcpPort = 0;
    std::string dbPath;
};

struct Ban {
    std::string ip;
    std::string nickname;
    std::string reason;
    uint32_t bannedBy = 0;
    int64_t expiresAt = 0;  // Unix seconds; 0 = never
};

// Ignored: not permitted or no such client (nothing happens); NotStored: the database
// refused the change, which is then not made either.
enum class RoleChange : uint8_t { Changed, Ignored, NotStored };

class VirtualServer : public std::enable_shared_from_this<VirtualServer> {
public:
    using Clock = int64_t (*)();  // Unix seconds

    VirtualServer(VirtualServerConfig config, std::shared_ptr<DB::IDatabase> database = nullptr);

    uint16_t id() const { return config_.id; }  // never changes
    // A copy: an administrator may change the configuration while logins read it.
    VirtualServerConfig config() const {
        std::lock_guard lock(configMutex_);
        return config_;
    }
    // Takes name, maxSlots, serverKey, serverPassword and welcomeMessage from `changed`; the id,
    // port and database path stay.
    void updateConfig(const VirtualServerConfig& changed);
    const std::shared_ptr<DB::IDatabase>& database() const { return database_; }

    // ---- clients ----
    bool addClient(const std::shared_ptr<ClientLink>& session);
    void removeClient(uint32_t clientId);
    std::shared_ptr<ClientLink> findClient(uint32_t clientId) const;
    std::vector<std::shared_ptr<ClientLink>> listClients() const;
    uint32_t clientCount() const;
    // Stores the login's nickname only when no admitted session uses it (checked and stored
    // under one lock, so two racing logins with one nickname never both succeed).
    bool claimNickname(ClientLink& session, const std::string& nickname);

    void start() { running_.store(true); }
    void stop();
    bool running() const { return running_.load(); }

    // What happened on this virtual server since its creation (relaxed atomics: bump freely).
    VirtualServerCounters& counters() { return counters_; }
    const VirtualServerCounters& counters() const { return counters_; }

    void addBan(Ban ban);
    std::vector<Ban> bans() const;
    void setClockForTest(Clock clock) { clock_ = clock; }

    // ---- channels ----
    ChannelTree& channels() { return channels_; }
    const ChannelTree& channels() const { return channels_; }
    bool joinChannel(uint32_t clientId, uint16_t channelId, const std::string& password);
    void notifyEnteredChannel(uint32_t clientId, uint16_t channelId);
    void notifyLeftChannel(uint32_t clientId, uint16_t channelId);
    void loadChannels();

    // ---- sending ----
    void broadcast(std::span<const uint8_t> frame, uint32_t exceptClientId);
    void broadcastToChannel(uint16_t channelId, std::span<const uint8_t> frame);
    void broadcastChannelList();
    std::vector<uint8_t> buildChannelList() const;
    std::vector<uint8_t> buildClientList() const;

    // ---- roles and settings ----
    bool hasPermission(uint32_t actorId, uint32_t bit) const;
    RoleChange setRole(uint32_t targetId, uint32_t actorId, uint8_t role);
    DB::ServerSettings getServerSettings() const;

    // ---- chat (actor 0 = the server itself) ----
    uint64_t nextMessageId() { return messageCounter_.fetch_add(1) + 1; }
    // A client's channel message: the next id, delivery with the new count, then the bots;
    // returns the message id.
    uint64_t postChannelMessage(uint32_t senderId, uint16_t channelId, const std::string& nickname,
                                const std::string& text);
    void countChannelMessage(uint16_t channelId);
    // The channel's members receive the message; then every client the channel's new count.
    void deliverChannelMessage(uint16_t channelId, std::vector<uint8_t> chatFrame);
    bool sendDirectMessage(uint32_t fromId, uint32_t toId, const std::string& text);

    // ---- channel management ----
    // Each stores first and changes memory only when the database took the change; a record
    // over the limits (vserver/Limits.h) is refused with a WARN.
    uint16_t createChannel(ChannelInfo channel, uint32_t actorId);
    bool deleteChannel(uint16_t channelId, uint32_t actorId);
    bool updateChannel(const ChannelInfo& channel, uint32_t actorId);
    bool reorderChannels(const std::vector<uint16_t>& ids, uint32_t actorId);

    // ---- access: privilege keys, bot tokens, accounts ----
    void setPrivilegeKeys(std::shared_ptr<PrivilegeKeyManager> keys) { privilegeKeys_ = std::move(keys); }
    bool redeemPrivilegeKey(const std::string& token, uint32_t clientId);
    DB::PrivilegeKey createPrivilegeKey(uint8_t roleIndex, const std::string& description);
    DB::BotToken createBotToken(const std::string& botName, const std::string& description, uint32_t permissions);
    uint16_t registerIdentity(const std::string& identity, const std::string& nickname);
    uint16_t loginAccount(const std::string& username, const std::string& password, uint32_t clientId,
                          std::string& sessionToken);

    // ---- bots: the Bot API to notify, and the phantom users of authenticated bots ----
    // Set before the virtual server is shared with other threads.
    void setBotApi(std::shared_ptr<BotEventSink> botApi) { botApi_ = std::move(botApi); }
    const std::shared_ptr<BotEventSink>& botApi() const { return botApi_; }
    static uint32_t phantomClientId(int64_t botId) { return 0x80000000u | static_cast<uint32_t>(botId); }
    void registerBotUser(int64_t botId, const std::string& name, const std::string& description);
    void removeBotUser(int64_t botId);
    std::vector<ClientInfo> listBotUsers() const;

    // ---- moderation ----
    bool kick(uint32_t targetId, uint32_t actorId, const std::string& reason);
    bool ban(uint32_t targetId, uint32_t actorId, const std::string& reason, int64_t durationSeconds);

    // ---- channel content (actor 0 = the server itself) ----
    // The channel's document ("" when none); nullopt when the channel does not exist.
    std::optional<std::string> getChannelContent(uint16_t channelId);
    // Stores and broadcasts; a document larger than one wire string is refused.
    bool updateChannelContent(uint32_t actorId, uint16_t channelId, const std::string& document);
    bool toggleChannelReaction(uint32_t clientId, uint16_t channelId, const std::string& postId,
                               const std::string& emoji);

    // ---- plug-ins: set at start-up for the virtual servers that exist then; null otherwise ----
    void setPluginHost(std::shared_ptr<PluginHost> host) { pluginHost_.store(std::move(host)); }
    std::shared_ptr<PluginHost> pluginHost() const { return pluginHost_.load(); }

private:
    // Raises the channel's stored and in-memory counts; the ChannelMessageCount frame to send.
    std::optional<std::vector<uint8_t>> takeChannelMessageCount(uint16_t channelId);
    bool channelFits(const ChannelInfo& channel, size_t listSize, std::string_view action) const;

    mutable std::mutex configMutex_;  // a leaf: held only to copy or assign fields
    VirtualServerConfig config_;
    std::shared_ptr<DB::IDatabase> database_;
    std::shared_ptr<PrivilegeKeyManager> privilegeKeys_;
    std::atomic<uint64_t> messageCounter_{0};
    VirtualServerCounters counters_;

    mutable std::mutex clientsMutex_;
    std::unordered_map<uint32_t, std::shared_ptr<ClientLink>> clients_;
    // Registry order for listings: admission order.
    std::vector<uint32_t> clientOrder_;

    // One phantom per bot id; it stays while any session of that bot is authenticated.
    struct BotUser {
        ClientInfo info;
        int sessions = 0;
    };
    mutable std::mutex botUsersMutex_;
    std::map<int64_t, BotUser> botUsers_;
    std::shared_ptr<BotEventSink> botApi_;

    ChannelTree channels_;
    // Held across a channel change's check, its store and its change in memory, so the tree
    // always holds what the database holds. Taken before the tree's and the database's locks;
    // a delete moves the members while holding it (sends never block).
    std::mutex channelWriteMutex_;

    mutable std::mutex bansMutex_;
    std::vector<Ban> bans_;
    Clock clock_;

    // Held across a content read-modify-write, its store and its broadcast, so no toggle or
    // update of this virtual server loses another's change. Sends never block and nothing
    // else is locked while it is held except the database's own lock.
    std::mutex contentMutex_;

    std::atomic<bool> running_{false};
    std::atomic<std::shared_ptr<PluginHost>> pluginHost_;
};

}  // namespace Brimwell
