/*
 * Holds one virtual server's connected clients, bans, channels and message-count writer, and sends
 * frames out to them. Under clientsMutex_, a client moves through three stages. addClient puts it
 * in clients_, with clientOrder_ keeping arrival order. claimLogin adds it to loggedIn_, and
 * beginDelivery then adds it to audience_. broadcast reaches only the audience, while findClient
 * and listClients see every connected link. Joins and leaves go through channels_, then send a
 * membership notice bundled with a fresh channel list. Bans have their own mutex and are checked
 * by remote address in addClient.
 */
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

VirtualServer::VirtualServer(VirtualServerConfig config, std::shared_ptr<DB::IDatabase> database,
                             std::chrono::milliseconds countWindow)
    : config_(std::move(config)), database_(std::move(database)), clock_(systemSeconds) {
    // The writer exists only with a database; flushMessageCounts checks for null.
    if (database_) messageCounts_ = std::make_unique<MessageCountWriter>(config_.id, database_, countWindow);
}

// Only these five fields are replaced; config_.id and every other field keep their values.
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
    {
        // Bans are checked before registration, so a banned address never enters clients_.
        std::lock_guard lock(bansMutex_);
        const int64_t now = clock_();
        const bool banned = std::any_of(bans_.begin(), bans_.end(), [&](const Ban& ban) {
            // An expiresAt of 0 means permanent. Expired bans stay in the list but no longer
            // match, and a ban with an empty address never matches.
            return !ban.ip.empty() && ban.ip == address && (ban.expiresAt == 0 || now < ban.expiresAt);
        });
        if (banned) {
            session->disconnect("You are banned from this server");
            return false;
        }
    }
    {
        std::lock_guard lock(clientsMutex_);
        session->setVirtualServer(shared_from_this());
        session->updateInfo([&](ClientInfo& info) { info.virtualServerId = config_.id; });
        // A duplicate id keeps the existing entry, so clientOrder_ holds each key of clients_
        // exactly once.
        if (clients_.emplace(id, session).second) clientOrder_.push_back(id);
    }
    log(LogLevel::INFO, "[VServer {}] Client {} ({}) accepted", config_.id, id, address);
    return true;
}

LoginClaim VirtualServer::claimLogin(ClientLink& session, const std::string& nickname) {
    const uint32_t id = session.clientId();
    const int32_t maxSlots = config().maxSlots;
    {
        std::lock_guard lock(clientsMutex_);
        // A second login of the same connection keeps the slot it holds.
        if (loggedIn_.contains(id) || (maxSlots > 0 && loggedIn_.size() < static_cast<size_t>(maxSlots))) {
            for (const auto& [otherId, other] : clients_) {
                // Nicknames are compared byte for byte against every connected client, logged in
                // or not.
                if (other->info().nickname == nickname) return LoginClaim::NicknameTaken;
            }
            session.updateInfo([&](ClientInfo& info) { info.nickname = nickname; });
            loggedIn_.insert(id);
            return LoginClaim::Claimed;
        }
    }
    log(LogLevel::WARN, "[VServer {}] Rejected client {} \xE2\x80\x93 server full", config_.id, id);
    return LoginClaim::Full;
}

void VirtualServer::beginDelivery(uint32_t clientId) {
    std::lock_guard lock(clientsMutex_);
    // Only logged-in clients join the audience, and each joins once.
    if (loggedIn_.contains(clientId) && std::find(audience_.begin(), audience_.end(), clientId) == audience_.end())
        audience_.push_back(clientId);
}

void VirtualServer::removeClient(uint32_t clientId) {
    std::shared_ptr<ClientLink> session;
    {
        std::lock_guard lock(clientsMutex_);
        const auto it = clients_.find(clientId);
        if (it == clients_.end()) return;
        // The link is moved out under the lock. All notices below are sent after the lock is
        // released, because broadcast takes clientsMutex_ again through listAudience.
        session = std::move(it->second);
        clients_.erase(it);
        // clientOrder_ holds every key of clients_, so this find always succeeds.
        clientOrder_.erase(std::find(clientOrder_.begin(), clientOrder_.end(), clientId));
        loggedIn_.erase(clientId);
        std::erase(audience_, clientId);
    }
    const ClientInfo info = session->info();
    if (info.channelId != 0) {
        channels_.removeMember(info.channelId, clientId);
        notifyLeftChannel(clientId, info.channelId);
    }
    // The departing client has already left audience_, so it does not receive its own ClientLeft.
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
    // at() relies on every id in clientOrder_ being present in clients_.
    for (uint32_t id : clientOrder_) out.push_back(clients_.at(id));
    return out;
}

std::vector<std::shared_ptr<ClientLink>> VirtualServer::listAudience() const {
    std::lock_guard lock(clientsMutex_);
    std::vector<std::shared_ptr<ClientLink>> out;
    out.reserve(audience_.size());
    // removeClient erases ids from audience_ and clients_ together, so at() finds each one.
    for (uint32_t id : audience_) out.push_back(clients_.at(id));
    return out;
}

std::shared_ptr<ClientLink> VirtualServer::findLoggedIn(uint32_t clientId) const {
    std::lock_guard lock(clientsMutex_);
    if (!loggedIn_.contains(clientId)) return nullptr;
    const auto it = clients_.find(clientId);
    return it == clients_.end() ? nullptr : it->second;
}

uint32_t VirtualServer::clientCount() const {
    std::lock_guard lock(clientsMutex_);
    return static_cast<uint32_t>(clients_.size());
}

void VirtualServer::stop() {
    // exchange ensures the disconnects happen only once, while the flush runs on every call.
    if (running_.exchange(false)) {
        // listClients returns copies, so disconnect runs without clientsMutex_ held.
        for (const auto& session : listClients()) session->disconnect("Server shutting down");
        log(LogLevel::INFO, "[VServer {}] Stopped", config_.id);
    }
    flushMessageCounts();
}

void VirtualServer::flushMessageCounts() {
    if (messageCounts_) messageCounts_->flush();
}

void VirtualServer::addBan(Ban ban) {
    std::lock_guard lock(bansMutex_);
    // This keeps at most one ban per address; the newest one wins.
    bans_.erase(std::remove_if(bans_.begin(), bans_.end(), [&](const Ban& b) { return b.ip == ban.ip; }), bans_.end());
    bans_.push_back(std::move(ban));
}

std::vector<Ban> VirtualServer::bans() const {
    std::lock_guard lock(bansMutex_);
    return bans_;
}

// ---- channels -----------------------------------------------------------------------------

bool VirtualServer::joinChannel(uint32_t clientId, uint16_t channelId, const std::string& password) {
    const auto session = findLoggedIn(clientId);
    if (!session) return false;
    const auto joined = [&] {
        session->send(PacketWriter(code(MessageType::ChannelJoinResult)).writeU16(0).writeU16(channelId).build());
        return true;
    };
    const uint16_t from = session->info().channelId;
    // Already there: nothing changes, so nobody else hears of it.
    if (from == channelId && channelId != 0) return joined();
    const auto channel = channels_.find(channelId);
    // Spacer channels exist only for layout and cannot be joined.
    if (!channel || channel->channelType == static_cast<uint8_t>(ChannelType::Spacer)) return false;
    if (!roleGrants(session->info().role, JOIN_CHANNELS)) return false;

    // channels_.join is given the old channel, and notices go out only after it reports Joined.
    if (channels_.join(channelId, clientId, password, from) != JoinOutcome::Joined) return false;
    // The leave notice goes first, then the record update, then the enter notice, so clients see
    // the leave before the enter.
    if (from != 0) notifyLeftChannel(clientId, from);
    session->updateInfo([&](ClientInfo& info) { info.channelId = channelId; });
    notifyEnteredChannel(clientId, channelId);
    return joined();
}

// Both membership notices go to every client followed by the fresh channel list; the two
// frames leave in one send per client (the same bytes, a third of the system calls).
void VirtualServer::notifyLeftChannel(uint32_t clientId, uint16_t channelId) {
    std::vector<uint8_t> frames =
        PacketWriter(code(MessageType::ClientLeftChannel)).writeU32(clientId).writeU16(channelId).build();
    // The channel list is built after channels_ has changed, so it already shows the new
    // membership.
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
        // An empty table keeps the channels already in memory, since clear is never reached.
        if (rows.empty()) return;
        // stable_sort keeps rows with equal sort_order in the order the database returned them.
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
    for (const auto& session : listAudience()) {
        // Callers pass 0 to reach the whole audience.
        if (session->clientId() != exceptClientId) session->send(frame);
    }
}

void VirtualServer::broadcastToChannel(uint16_t channelId, std::span<const uint8_t> frame) {
    // Channel members get the frame whether or not they are in the audience. Ids that are 0 or no
    // longer connected are skipped.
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
    // The count covers every connected link, logged in or not, plus the bot users written after
    // them.
    w.writeU32(static_cast<uint32_t>(sessions.size() + bots.size()));
    for (const auto& session : sessions) session->info().writeTo(w);
    for (const auto& bot : bots) bot.writeTo(w);
    return w.build();
}

void VirtualServer::broadcastChannelList() { broadcast(buildChannelList(), 0); }

// ---- roles and settings -------------------------------------------------------------------

bool VirtualServer::hasPermission(uint32_t actorId, uint32_t bit) const {
    // Actor 0 passes every check; an unknown actor passes none.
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
            // A target whose identity has no stored user is changed in memory only, with no error.
            if (const auto user = database_->GetUserByIdentifier(identity)) database_->UpdateUserRole(user->id, role);
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "[VServer {}] DB role change of client {} failed: {}", config_.id, targetId, e.what());
            return RoleChange::NotStored;
        }
    }
    // Without a database or an identity, the new role lasts only as long as the connection.
    target->updateInfo([&](ClientInfo& info) { info.role = role; });
    PacketWriter updated(code(MessageType::ClientUpdated));
    target->info().writeTo(updated);
    broadcast(updated.build(), 0);
    return RoleChange::Changed;
}

DB::ServerSettings VirtualServer::getServerSettings() const {
    // Without a database, default-constructed settings are returned.
    if (!database_) return DB::ServerSettings{};
    return database_->GetServerSettings();
}

}  // namespace Brimwell
