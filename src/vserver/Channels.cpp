// Channel management: create, delete, update and reorder, for clients and the admin doors.
#include "core/Logger.h"
#include "protocol/ClientSession.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ChannelRows.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

constexpr size_t kMaxChannelName = 128;
constexpr uint16_t kMaxReorder = 512;

bool acceptableName(const std::string& name) { return !name.empty() && name.size() <= kMaxChannelName; }

// The channel fields of ChannelCreate and ChannelUpdate, with their optional tail.
ChannelInfo readChannelFields(PacketReader& r) {
    ChannelInfo c;
    c.parentId = r.readU16();
    c.name = r.readString();
    c.description = r.readString();
    c.password = r.readString();
    c.hasPassword = !c.password.empty();
    c.maxUsers = r.readU16();
    c.sortOrder = r.readU8();
    c.isPermanent = r.readBool();
    c.channelType = r.readU8();
    c.logMode = r.readBool();
    if (r.hasMore()) c.requiredRole = r.readU8();
    if (r.hasMore()) r.readU8();  // reserved
    if (r.hasMore()) r.readU8();  // reserved
    if (r.hasMore()) c.iconUrl = r.readString();
    if (r.hasMore()) c.bannerUrl = r.readString();
    if (r.hasMore()) c.textColor = r.readString();
    return c;
}

}  // namespace

uint16_t VirtualServer::createChannel(ChannelInfo channel, uint32_t actorId) {
    if (!hasPermission(actorId, CREATE_CHANNELS)) {
        log(LogLevel::WARN, "[VServer {}] Client {} denied: CREATE_CHANNELS", config_.id, actorId);
        return 0;
    }
    if (!acceptableName(channel.name)) return 0;
    channel.id = 0;
    channel.userCount = 0;
    channel.messageCount = 0;
    uint16_t id = 0;
    if (database_) {
        // The row id becomes the channel id, so tree and database never drift apart.
        try {
            const int64_t rowId = database_->SaveChannel(channelToRow(channel));
            if (rowId > 0 && rowId <= 0xFFFF) {
                channel.id = static_cast<uint16_t>(rowId);
                channels_.insertLoaded(channel);
                id = channel.id;
            } else {
                database_->DeleteChannel(rowId);
                log(LogLevel::WARN, "[VServer {}] DB save channel failed: {}", config_.id, "row id out of range");
            }
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "[VServer {}] DB save channel failed: {}", config_.id, e.what());
        }
    }
    if (id == 0) id = channels_.add(channel);
    broadcastChannelList();
    if (botApi_) botApi_->onChannelCreated(id, channel.name, channel.parentId);
    log(LogLevel::INFO, "[VServer {}] Channel '{}' (id={}) created by client {}", config_.id, channel.name, id, actorId);
    return id;
}

bool VirtualServer::deleteChannel(uint16_t channelId, uint32_t actorId) {
    if (channelId == 1) return false;
    if (!hasPermission(actorId, DELETE_CHANNELS)) {
        log(LogLevel::WARN, "[VServer {}] Client {} denied: DELETE_CHANNELS", config_.id, actorId);
        return false;
    }
    const auto channel = channels_.find(channelId);
    if (!channel) return false;
    if (channel->isPermanent && channel->channelType != static_cast<uint8_t>(ChannelType::Spacer)) return false;
    for (uint32_t member : channels_.members(channelId)) joinChannel(member, 1, "");
    channels_.remove(channelId);
    if (database_) {
        try {
            database_->DeleteChannel(channelId);
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "[VServer {}] DB delete channel {} failed: {}", config_.id, channelId, e.what());
        }
    }
    broadcastChannelList();
    if (botApi_) botApi_->onChannelDeleted(channelId);
    log(LogLevel::INFO, "[VServer {}] Channel {} deleted by client {}", config_.id, channelId, actorId);
    return true;
}

bool VirtualServer::updateChannel(const ChannelInfo& channel, uint32_t actorId) {
    if (!hasPermission(actorId, EDIT_CHANNELS)) {
        log(LogLevel::WARN, "[VServer {}] Client {} denied: EDIT_CHANNELS", config_.id, actorId);
        return false;
    }
    if (!acceptableName(channel.name)) return false;
    ChannelInfo updated;
    const bool found = channels_.modify(channel.id, [&](ChannelInfo& c) {
        c.parentId = channel.parentId;
        c.name = channel.name;
        c.description = channel.description;
        c.password = channel.password;
        c.hasPassword = channel.hasPassword;
        c.maxUsers = channel.maxUsers;
        c.sortOrder = channel.sortOrder;
        c.isPermanent = channel.isPermanent;
        c.requiredRole = channel.requiredRole;
        c.channelType = channel.channelType;
        c.logMode = channel.logMode;
        c.iconUrl = channel.iconUrl;
        c.bannerUrl = channel.bannerUrl;
        c.textColor = channel.textColor;
        updated = c;
    });
    if (!found) return false;
    if (database_) {
        try {
            database_->UpdateChannel(channelToRow(updated));
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "[VServer {}] DB update channel failed: {}", config_.id, e.what());
        }
    }
    broadcastChannelList();
    log(LogLevel::INFO, "[VServer {}] Channel {} updated by client {}", config_.id, channel.id, actorId);
    return true;
}

bool VirtualServer::reorderChannels(const std::vector<uint16_t>& ids, uint32_t actorId) {
    if (!hasPermission(actorId, EDIT_CHANNELS)) {
        log(LogLevel::WARN, "[VServer {}] Client {} denied: EDIT_CHANNELS (reorder)", config_.id, actorId);
        return false;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        channels_.modify(ids[i], [&](ChannelInfo& c) { c.sortOrder = static_cast<uint8_t>(i); });
    }
    if (database_) {
        try {
            database_->ReorderChannels(std::vector<int64_t>(ids.begin(), ids.end()));
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "[VServer {}] DB reorder failed: {}", config_.id, e.what());
        }
    }
    broadcastChannelList();
    PacketWriter reorder(code(MessageType::ChannelReorder));
    reorder.writeU16(static_cast<uint16_t>(ids.size()));
    for (uint16_t id : ids) reorder.writeU16(id);
    broadcast(reorder.build(), 0);
    log(LogLevel::INFO, "[VServer {}] Channels reordered by client {}", config_.id, actorId);
    return true;
}

void ClientSession::handleChannelCreate(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    if (vs->createChannel(readChannelFields(reader), clientId_) == 0) sendError("Cannot create channel");
}

void ClientSession::handleChannelDelete(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    if (!vs->deleteChannel(reader.readU16(), clientId_)) sendError("Cannot delete channel");
}

void ClientSession::handleChannelUpdate(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    const uint16_t id = reader.readU16();
    ChannelInfo channel = readChannelFields(reader);
    channel.id = id;
    if (!vs->updateChannel(channel, clientId_)) sendError("Cannot update channel");
}

void ClientSession::handleChannelReorder(PacketReader& reader) {
    const auto vs = authenticatedServer();
    if (!vs) return;
    const uint16_t count = reader.readU16();
    if (count == 0 || count > kMaxReorder) return;
    std::vector<uint16_t> ids(count);
    for (auto& id : ids) id = reader.readU16();
    if (!vs->reorderChannels(ids, clientId_)) sendError("Cannot reorder channels");
}

}  // namespace Brimwell
