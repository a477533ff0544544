#include "vserver/VirtualServer.h"

#include <algorithm>
#include <ctime>

#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketWriter.h"
#include "vserver/ChannelRows.h"
#include "vserver/Limits.h"

namespace Brimwell {

namespace {
int64_t systemSeconds() { return static_cast<int64_t>(::time(nullptr)); }
}  // namespace

VirtualServer::VirtualServer(VirtualServerConfig config, std::shared_ptr<DB::IDatabase> database)
    : config_(std::move(config)), database_(std::move(database)), clock_(systemSeconds) {}

void VirtualServer::updateConfig(const VirtualServerConfig& changed) {
    std::lock_guard lock(configMutex_);
    config_.name = changed.name;
    config_.maxSlots = changed.maxSlots;
    config_.serverKey = changed.serverKey;
    config_.serverPassword = changed.serverPassword;
    config_.welcomeMessage = changed.welcomeMessage;
}

// ---- clients ------------------------------------------------------------------------------

bool VirtualServer::addClient(const std::shared_ptr<ClientLink>& session) {
    const uint32_t id = session->clientId();
    const std::string& address = session->remoteAddress();
    const int32_t maxSlots = config().maxSlots;
    const auto full = [&] { return maxSlots <= 0 || clients_.size() >= static_cast<size_t>(maxSlots); };
    const auto refuseFull = [&] {
        log(LogLevel::WARN, "[VServer {}] Rejected client {} \xE2\x80\x93 server full", config_.id, id);
        session->disconnect("Server is full");
        return false;
    };
    {
        std::lock_guard lock(clientsMutex_);
        if (full()) return refuseFull();
    }
    {
        std::lock_guard lock(bansMutex_);
        const int64_t now = clock_();
        const bool banned = std::any_of(bans_.begin(), bans_.end(), [&](const Ban& ban) {
            return !ban.ip.empty() && ban.ip == address && (ban.expiresAt == 0 || now < ban.expiresAt);
        });
        if (banned) {
            session->disconnect("You are banned from this server");
            return false;
        }
    }
    {
        // Checked again where the session is inserted, so racing admissions never exceed it.
        std::lock_guard lock(clientsMutex_);
        if (full()) return refuseFull();
        session->setVirtualServer(shared_from_this());
        session->updateInfo([&](ClientInfo& info) { info.virtualServerId = config_.id; });
        if (clients_.emplace(id, session).second) clientOrder_.push_back(id);
    }
    log(LogLevel::INFO, "[VServer {}] Client {} ({}) accepted", config_.id, id, address);
    return true;
}

void VirtualServer::removeClient(uint32_t clientId) {
    std::shared_ptr<ClientLink> session;
    {
        std::lock_guard lock(clientsMutex_);
        const auto it = clients_.find(clientId);
        if (it == clients_.end()) return;
        session = std::move(it->second);
        clients_.erase(it);
        clientOrder_.erase(std::find(clientOrder_.begin(), clientOrder_.end(), clientId));
    }
    const ClientInfo info = session->info();
    if (info.channelId != 0) {
        channels_.removeMember(info.channelId, clientId);
        notifyLeftChannel(clientId, info.channelId);
    }
    broadcast(PacketWriter(code(MessageType::ClientLeft)).writeU32(clientId).build(), 0);
    if (botApi_) bump(counters_.botEvents, botApi_->onClientLeft(clientId, info.nickname));
    log(LogLevel::INFO, "[VServer {}] Client {} ({}) disconnected", config_.id, clientId, session->remoteAddress());
}

std::shared_ptr<ClientLink> VirtualServer::findClient(uint32_t clientId) const {
    std::lock_guard lock(clientsMutex_);
    const auto it = clients_.find(clientId);
    return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ClientLink>> VirtualServer::listClients() const {
    std::lock_guard lock(clientsMutex_);
    std::vector<std::shared_ptr<ClientLink>> out;
    out.reserve(clientOrder_.size());
    for (uint32_t id : clientOrder_) out.push_back(clients_.at(id));
    return out;
}

uint32_t VirtualServer::clientCount() const {
    std::lock_guard lock(clientsMutex_);
    return static_cast<uint32_t>(clients_.size());
}

bool VirtualServer::claimNickname(ClientLink& session, const std::string& nickname) {
    std::lock_guard lock(clientsMutex_);
    for (const auto& [id, other] : clients_) {
        if (other->info().nickname == nickname) return false;
    }
    session.updateInfo([&](ClientInfo& info) { info.nickname = nickname; });
    return true;
}

void VirtualServer::stop() {
    if (!running_.exchange(false)) return;
    for (const auto& session : listClients()) session->disconnect("Server shutting down");
    log(LogLevel::INFO, "[VServer {}] Stopped", config_.id);
}

void VirtualServer::addBan(Ban ban) {
    std::lock_guard lock(bansMutex_);
    bans_.erase(std::remove_if(bans_.begin(), bans_.end(), [&](const Ban& b) { return b.ip == ban.ip; }), bans_.end());
    bans_.push_back(std::move(ban));
}

std::vector<Ban> VirtualServer::bans() const {
    std::lock_guard lock(bansMutex_);
    return bans_;
}

// ---- channels -----------------------------------------------------------------------------

bool VirtualServer::joinChannel(uint32_t clientId, uint16_t channelId, const std::string& password) {
    const auto session = findClient(clientId);
    if (!session) return false;
    const auto channel = channels_.find(channelId);
    if (!channel || channel->channelType == static_cast<uint8_t>(ChannelType::Spacer)) return false;
    if (!roleGrants(session->info().role, JOIN_CHANNELS)) return false;

    const uint16_t from = session->info().channelId;
    if (channels_.join(channelId, clientId, password, from) != JoinOutcome::Joined) return false;
    if (from != 0) notifyLeftChannel(clientId, from);
    session->updateInfo([&](ClientInfo& info) { info.channelId = channelId; });
    notifyEnteredChannel(clientId, channelId);
    session->send(PacketWriter(code(MessageType::ChannelJoinResult)).writeU16(0).writeU16(channelId).build());
    return true;
}

// Both membership notices go to every client followed by the fresh channel list; the two
// frames leave in one send per client (the same bytes, a third of the system calls).
void VirtualServer::notifyLeftChannel(uint32_t clientId, uint16_t channelId) {
    std::vector<uint8_t> frames =
        PacketWriter(code(MessageType::ClientLeftChannel)).writeU32(clientId).writeU16(channelId).build();
    const std::vector<uint8_t> list = buildChannelList();
    frames.insert(frames.end(), list.begin(), list.end());
    broadcast(frames, 0);
}

void VirtualServer::notifyEnteredChannel(uint32_t clientId, uint16_t channelId) {
    const auto session = findClient(clientId);
    if (!session) return;
    const ClientInfo info = session->info();
    PacketWriter entered(code(MessageType::ClientEnteredChannel));
    info.writeTo(entered);
    std::vector<uint8_t> frames = entered.build();
    const std::vector<uint8_t> list = buildChannelList();
    frames.insert(frames.end(), list.begin(), list.end());
    broadcast(frames, 0);
    if (botApi_) bump(counters_.botEvents, botApi_->onClientEnteredChannel(clientId, info.nickname, channelId));
}

void VirtualServer::loadChannels() {
    if (!database_) return;
    try {
        auto rows = database_->GetChannels();
        if (rows.empty()) return;
        std::stable_sort(rows.begin(), rows.end(),
                         [](const DB::Channel& a, const DB::Channel& b) { return a.sort_order < b.sort_order; });
        channels_.clear();
        for (const DB::Channel& row : rows) {
            ChannelInfo channel = channelFromRow(row);
            // Older files may hold what no client could be sent; serve it cut rather than not at all.
            if (cutChannelToLimits(channel)) {
                log(LogLevel::WARN, "[VServer {}] Channel {} ('{}') exceeds the field limits; loaded cut to fit",
                    config_.id, channel.id, channel.name);
            }
            channels_.insertLoaded(std::move(channel));
        }
        log(LogLevel::INFO, "[VServer {}] Loaded {} channels from DB", config_.id, rows.size());
    } catch (const std::exception& e) {
        log(LogLevel::WARN, "[VServer {}] Failed to load channels from DB: {}", config_.id, e.what());
    }
}

// ---- sending ------------------------------------------------------------------------------

void VirtualServer::broadcast(std::span<const uint8_t> frame, uint32_t exceptClientId) {
    for (const auto& session : listClients()) {
        if (session->clientId() != exceptClientId) session->send(frame);
    }
}

void VirtualServer::broadcastToChannel(uint16_t channelId, std::span<const uint8_t> frame) {
    for (uint32_t id : channels_.members(channelId)) {
        if (id == 0) continue;
        if (const auto session = findClient(id)) session->send(frame);
    }
}

std::vector<uint8_t> VirtualServer::buildChannelList() const {
    const auto list = channels_.list();
    PacketWriter w(code(MessageType::ChannelList));
    w.writeU16(static_cast<uint16_t>(list.size()));
    for (const auto& channel : list) channel.writeTo(w);
    return w.build();
}

std::vector<uint8_t> VirtualServer::buildClientList() const {
    const auto sessions = listClients();
    const auto bots = listBotUsers();
    PacketWriter w(code(MessageType::ClientList));
    w.writeU32(static_cast<uint32_t>(sessions.size() + bots.size()));
    for (const auto& session : sessions) session->info().writeTo(w);
    for (const auto& bot : bots) bot.writeTo(w);
    return w.build();
}

void VirtualServer::broadcastChannelList() { broadcast(buildChannelList(), 0); }

// ---- roles and settings -------------------------------------------------------------------

bool VirtualServer::hasPermission(uint32_t actorId, uint32_t bit) const {
    if (actorId == 0) return true;
    const auto session = findClient(actorId);
    if (!session) return false;
    return roleGrants(session->info().role, bit);
}

RoleChange VirtualServer::setRole(uint32_t targetId, uint32_t actorId, uint8_t role) {
    if (!hasPermission(actorId, MANAGE_USERS)) return RoleChange::Ignored;
    const auto target = findClient(targetId);
    if (!target) return RoleChange::Ignored;
    const std::string identity = target->identity();
    if (database_ && !identity.empty()) {
        // Stored first: a role the database did not take is not given either.
        try {
            if (const auto user = database_->GetUserByIdentifier(identity)) database_->UpdateUserRole(user->id, role);
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "[VServer {}] DB role change of client {} failed: {}", config_.id, targetId, e.what());
            return RoleChange::NotStored;
        }
    }
    target->updateInfo([&](ClientInfo& info) { info.role = role; });
    PacketWriter updated(code(MessageType::ClientUpdated));
    target->info().writeTo(updated);
    broadcast(updated.build(), 0);
    return RoleChange::Changed;
}

DB::ServerSettings VirtualServer::getServerSettings() const {
    if (!database_) return DB::ServerSettings{};
    return database_->GetServerSettings();
}

}  // namespace Brimwell
