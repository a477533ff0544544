// VirtualServer: one independent chat server inside the process: its configuration copy,
// client registry, channel tree, bans, and the domain operations every door calls.
// Called from workers, accept threads and the admin doors; each lock guards only its own data
// and none is held while sending. Shared-owned by the Server's registry and by whoever may
// outlive its removal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/IDatabase.h"
#include "vserver/ChannelTree.h"
#include "vserver/ClientInfo.h"
#include "vserver/Permissions.h"

namespace Brimwell {

class ClientSession;
class BotAPI;
class PluginLoader;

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

class VirtualServer : public std::enable_shared_from_this<VirtualServer> {
public:
    using Clock = int64_t (*)();  // Unix seconds

    VirtualServer(VirtualServerConfig config, std::shared_ptr<DB::IDatabase> database = nullptr);

    uint16_t id() const { return config_.id; }
    const VirtualServerConfig& config() const { return config_; }
    const std::shared_ptr<DB::IDatabase>& database() const { return database_; }

    // ---- clients ----
    bool addClient(const std::shared_ptr<ClientSession>& session);
    void removeClient(uint32_t clientId);
    std::shared_ptr<ClientSession> findClient(uint32_t clientId) const;
    std::vector<std::shared_ptr<ClientSession>> listClients() const;
    uint32_t clientCount() const;
    // Stores the login's nickname only when no admitted session uses it (checked and stored
    // under one lock, so two racing logins with one nickname never both succeed).
    bool claimNickname(ClientSession& session, const std::string& nickname);

    void start() { running_.store(true); }
    void stop();
    bool running() const { return running_.load(); }

    void addBan(Ban ban);
    std::vector<Ban> bans() const;
    void setClockForTest(Clock clock) { clock_ = clock; }

    // ---- channels ----
    ChannelTree& channels() { return channels_; }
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
    bool setRole(uint32_t targetId, uint32_t actorId, uint8_t role);
    DB::ServerSettings getServerSettings() const;

private:
    VirtualServerConfig config_;
    std::shared_ptr<DB::IDatabase> database_;
    std::atomic<uint64_t> messageCounter_{0};

    mutable std::mutex clientsMutex_;
    std::unordered_map<uint32_t, std::shared_ptr<ClientSession>> clients_;
    // Registry order for listings: admission order.
    std::vector<uint32_t> clientOrder_;

    mutable std::mutex botUsersMutex_;
    std::unordered_map<uint32_t, ClientInfo> botUsers_;

    ChannelTree channels_;

    mutable std::mutex bansMutex_;
    std::vector<Ban> bans_;
    Clock clock_;

    std::atomic<bool> running_{false};
};

}  // namespace Brimwell
