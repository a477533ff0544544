// VirtualServer: one independent chat server inside the process: its configuration copy,
// client registry, channel tree, bans, and the domain operations every door calls.
// Called from workers, accept threads and the admin doors; each lock guards only its own data
// and none is held while sending. Shared-owned by the Server's registry and by whoever may
// outlive its removal.
//
// Errors: an operation the caller may have to answer returns what it came to, named for what
// the caller must do (PostResult, RoleChange, AccountResult, ChannelAddition; a bool or a 0 id
// where "not done" has one meaning). A database failure is caught here only where the
// operation can go on or must leave memory as stored: a change of channels, roles or channel
// content that the database refused is logged, changes nothing and comes back as "not done";
// a message count or the stored channels that cannot be written or read are logged and the
// operation goes on. Every other database failure passes through as its exception, and each
// door translates it once: the client session logs "packet processing error" and keeps the
// connection, the panel answers "Internal error", the Bot API drops the frame, the plug-in
// host answers BWP_REFUSED, the console prints "Error: ".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "access/AccountResult.h"
#include "base/Metrics.h"
#include "db/IDatabase.h"
#include "vserver/BotEventSink.h"
#include "vserver/ChannelTree.h"
#include "vserver/ClientLink.h"
#include "vserver/MessageCountWriter.h"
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

// What a login's claim came to: a slot and the nickname, or why not.
enum class LoginClaim : uint8_t { Claimed, NicknameTaken, Full };
// Who posts into a channel. Each kind keeps the form its door has always given its messages
// (sender id, name, message id, count, events), decided in postChannelMessage alone. The name
// is the client's nickname, or the bot's or the plug-in's own name, and lives through the call.
struct ChatAuthor {
    enum class Kind : uint8_t { Client, Bot, Plugin };
    Kind kind;
    const std::string& name;
    uint32_t clientId = 0;
    uint8_t role = 0;  // a client's, for the news-channel rule

    static ChatAuthor client(uint32_t id, const std::string& nickname, uint8_t role) {
        return {Kind::Client, nickname, id, role};
    }
    static ChatAuthor bot(const std::string& botName) { return {Kind::Bot, botName}; }
    static ChatAuthor plugin(const std::string& pluginName) { return {Kind::Plugin, pluginName}; }
};

enum class PostResult : uint8_t {
    Posted,      // delivered, to no one when the channel is empty
    Ignored,     // a text empty or over its cap: nothing was sent, no id was taken
    AdminsOnly,  // a client below admin in a news channel: tell it so
};

// Adding a channel to the running tree only; `id` is set when Added.
struct ChannelAddition {
    enum class Outcome : uint8_t { Added, NoSuchParent, NoFreeId, OverLimits };
    Outcome outcome;
    uint16_t id = 0;
};

class VirtualServer : public std::enable_shared_from_this<VirtualServer> {
public:
    using Clock = int64_t (*)();  // Unix seconds

    // `countWindow`: how long message counts may wait in memory before they are stored.
    VirtualServer(VirtualServerConfig config, std::shared_ptr<DB::IDatabase> database = nullptr,
                  std::chrono::milliseconds countWindow = MessageCountWriter::kWindow);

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
    // Admission: every connection that is not banned is admitted and listed; a slot is taken
    // only at login (claimLogin), so connections that never log in cannot fill the server.
    bool addClient(const std::shared_ptr<ClientLink>& session);
    void removeClient(uint32_t clientId);
    std::shared_ptr<ClientLink> findClient(uint32_t clientId) const;
    // Every admitted client, logged in or not, in admission order.
    std::vector<std::shared_ptr<ClientLink>> listClients() const;
    uint32_t clientCount() const;
    // A login's slot and nickname, checked and taken under one lock, so racing logins never
    // exceed maxSlots nor share a nickname: Full (WARN logged) when logged-in clients hold
    // every slot, NicknameTaken when another admitted client uses the nickname.
    LoginClaim claimLogin(ClientLink& session, const std::string& nickname);
    // From here the logged-in client receives what is sent to every client; before, it gets
    // only the answers to its own requests.
    void beginDelivery(uint32_t clientId);

    void start() { running_.store(true); }
    // Disconnects every client and stores the message counts not stored yet.
    void stop();
    // Stores the message counts not stored yet (the process is stopping).
    void flushMessageCounts();
    bool running() const { return running_.load(); }

    // What happened on this virtual server since its creation (relaxed atomics: bump freely).
    VirtualServerCounters& counters() { return counters_; }
    const VirtualServerCounters& counters() const { return counters_; }

    void addBan(Ban ban);
    std::vector<Ban> bans() const;
    void setClockForTest(Clock clock) { clock_ = clock; }

    // ---- channels ----
    // Read only: every change goes through the operations below.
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
    // Stores, then announces to every client; false (WARN) when the database refused them.
    bool updateServerSettings(const DB::ServerSettings& settings, uint32_t actorId);

    // ---- chat (actor 0 = the server itself) ----
    // The one way into a channel. A client's message (1 to 4096 bytes) takes the next id,
    // reaches the members with the channel's new count, then the bots and the plug-ins hear of
    // it; a plug-in's takes the next id and reaches the members only; a bot's has id 0 and
    // reaches the members, or with channel 0 every client. Neither of the last two is counted
    // or raises an event.
    PostResult postChannelMessage(const ChatAuthor& author, uint16_t channelId, const std::string& text);
    void countChannelMessage(uint16_t channelId);
    bool sendDirectMessage(uint32_t fromId, uint32_t toId, const std::string& text);

    // ---- channel management ----
    // Each stores first and changes memory only when the database took the change; a record
    // over the limits (vserver/Limits.h) is refused with a WARN.
    uint16_t createChannel(ChannelInfo channel, uint32_t actorId);
    bool deleteChannel(uint16_t channelId, uint32_t actorId);
    bool updateChannel(const ChannelInfo& channel, uint32_t actorId);
    bool reorderChannels(const std::vector<uint16_t>& ids, uint32_t actorId);
    // The console's channels: the running tree only, neither stored nor announced. An added
    // channel takes the highest free id (from 65535 down, so the database's next row id never
    // meets it); a removal never takes the Lobby, and the members keep their channel id.
    ChannelAddition addChannelInMemory(ChannelInfo channel);
    bool removeChannelInMemory(uint16_t channelId);

    // ---- access: privilege keys, bot tokens, accounts ----
    void setPrivilegeKeys(std::shared_ptr<PrivilegeKeyManager> keys) { privilegeKeys_ = std::move(keys); }
    bool redeemPrivilegeKey(const std::string& token, uint32_t clientId);
    DB::PrivilegeKey createPrivilegeKey(uint8_t roleIndex, const std::string& description);
    DB::BotToken createBotToken(const std::string& botName, const std::string& description, uint32_t permissions);
    AccountResult registerIdentity(const std::string& identity, const std::string& nickname);
    AccountResult loginAccount(const std::string& username, const std::string& password, uint32_t clientId,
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
    // The clients that receive broadcasts (logged in, delivery begun).
    std::vector<std::shared_ptr<ClientLink>> listAudience() const;
    // The client, when it has logged in; moves and direct messages reach no one else.
    std::shared_ptr<ClientLink> findLoggedIn(uint32_t clientId) const;
    uint64_t nextMessageId() { return messageCounter_.fetch_add(1) + 1; }
    // The channel's members receive the message; then every client the channel's new count.
    void deliverChannelMessage(uint16_t channelId, std::vector<uint8_t> chatFrame);
    // Raises the channel's count in memory (stored within a count window); the
    // ChannelMessageCount frame to send.
    std::optional<std::vector<uint8_t>> takeChannelMessageCount(uint16_t channelId);
    bool channelFits(const ChannelInfo& channel, size_t listSize, std::string_view action) const;

    mutable std::mutex configMutex_;  // a leaf: held only to copy or assign fields
    VirtualServerConfig config_;
    std::shared_ptr<DB::IDatabase> database_;
    std::shared_ptr<PrivilegeKeyManager> privilegeKeys_;
    std::atomic<uint64_t> messageCounter_{0};
    std::unique_ptr<MessageCountWriter> messageCounts_;  // null without a database
    VirtualServerCounters counters_;

    mutable std::mutex clientsMutex_;
    std::unordered_map<uint32_t, std::shared_ptr<ClientLink>> clients_;
    // Registry order for listings: admission order.
    std::vector<uint32_t> clientOrder_;
    // Logged-in clients, each holding a slot; those among them that receive broadcasts.
    std::unordered_set<uint32_t> loggedIn_;
    std::vector<uint32_t> audience_;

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
