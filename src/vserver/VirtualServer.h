// VirtualServer: one independent chat server inside the process: its configuration copy
// and client registry (channels, bans and the domain operations grow around it).
// Called from workers, accept threads and admin doors; shared-owned by the Server's registry
// and by whoever may outlive its removal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace Brimwell {

class ClientSession;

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

class VirtualServer : public std::enable_shared_from_this<VirtualServer> {
public:
    explicit VirtualServer(VirtualServerConfig config);

    uint16_t id() const { return config_.id; }
    const VirtualServerConfig& config() const { return config_; }

    // Admission: refuses (and closes) the session when the server is full.
    bool addClient(const std::shared_ptr<ClientSession>& session);
    void removeClient(uint32_t clientId);
    std::shared_ptr<ClientSession> findClient(uint32_t clientId) const;
    std::vector<std::shared_ptr<ClientSession>> listClients() const;
    uint32_t clientCount() const;

    void start() { running_.store(true); }
    void stop();
    bool running() const { return running_.load(); }

    // Sends to every admitted session except exceptClientId (0 excludes nobody).
    void broadcast(std::span<const uint8_t> frame, uint32_t exceptClientId);

private:
    VirtualServerConfig config_;
    mutable std::mutex clientsMutex_;
    std::unordered_map<uint32_t, std::shared_ptr<ClientSession>> clients_;
    std::atomic<bool> running_{false};
};

}  // namespace Brimwell
