#include "vserver/VirtualServer.h"

#include "core/Logger.h"
#include "protocol/ClientSession.h"
#include "protocol/MessageType.h"
#include "protocol/PacketWriter.h"

namespace Brimwell {

VirtualServer::VirtualServer(VirtualServerConfig config) : config_(std::move(config)) {}

bool VirtualServer::addClient(const std::shared_ptr<ClientSession>& session) {
    bool admitted = false;
    {
        // Check and insert under one lock so racing admissions never exceed the capacity.
        std::lock_guard lock(clientsMutex_);
        if (config_.maxSlots > 0 && clients_.size() < static_cast<size_t>(config_.maxSlots)) {
            session->setVirtualServer(shared_from_this());
            session->updateInfo([&](ClientInfo& info) { info.virtualServerId = config_.id; });
            clients_[session->clientId()] = session;
            admitted = true;
        }
    }
    if (!admitted) {
        log(LogLevel::WARN, "[VServer {}] Rejected client {} \xE2\x80\x93 server full", config_.id, session->clientId());
        session->disconnect("Server is full");
        return false;
    }
    log(LogLevel::INFO, "[VServer {}] Client {} ({}) accepted", config_.id, session->clientId(),
        session->remoteAddress());
    return true;
}

void VirtualServer::removeClient(uint32_t clientId) {
    std::shared_ptr<ClientSession> session;
    {
        std::lock_guard lock(clientsMutex_);
        const auto it = clients_.find(clientId);
        if (it == clients_.end()) return;
        session = std::move(it->second);
        clients_.erase(it);
    }
    broadcast(PacketWriter(code(MessageType::ClientLeft)).writeU32(clientId).build(), 0);
    log(LogLevel::INFO, "[VServer {}] Client {} ({}) disconnected", config_.id, clientId, session->remoteAddress());
}

std::shared_ptr<ClientSession> VirtualServer::findClient(uint32_t clientId) const {
    std::lock_guard lock(clientsMutex_);
    const auto it = clients_.find(clientId);
    return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ClientSession>> VirtualServer::listClients() const {
    std::lock_guard lock(clientsMutex_);
    std::vector<std::shared_ptr<ClientSession>> out;
    out.reserve(clients_.size());
    for (const auto& [id, session] : clients_) out.push_back(session);
    return out;
}

uint32_t VirtualServer::clientCount() const {
    std::lock_guard lock(clientsMutex_);
    return static_cast<uint32_t>(clients_.size());
}

void VirtualServer::stop() {
    if (!running_.exchange(false)) return;
    for (const auto& session : listClients()) session->disconnect("Server shutting down");
    log(LogLevel::INFO, "[VServer {}] Stopped", config_.id);
}

void VirtualServer::broadcast(std::span<const uint8_t> frame, uint32_t exceptClientId) {
    for (const auto& session : listClients()) {
        if (session->clientId() != exceptClientId) session->send(frame);
    }
}

}  // namespace Brimwell
