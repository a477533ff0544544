// Channel management: create, delete, update and reorder, for clients and the admin doors, and
// the console's channels that live in the running tree only.
#include <fmt/format.h>

#include "base/Logger.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ChannelRows.h"
#include "vserver/ClientLink.h"
#include "vserver/Limits.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

// What an update may change; id, member count and message count stay.
void applyEditableFields(ChannelInfo& c, const ChannelInfo& from) {
    // Every field here is also written by channelToRow. id, userCount and messageCount are not
    // copied, so the target keeps its own values.
    c.parentId = from.parentId;
    c.name = from.name;
    c.description = from.description;
    c.password = from.password;
    c.hasPassword = from.hasPassword;
    c.maxUsers = from.maxUsers;
    c.sortOrder = from.sortOrder;
    c.isPermanent = from.isPermanent;
    c.requiredRole = from.requiredRole;
    c.channelType = from.channelType;
    c.logMode = from.logMode;
    c.iconUrl = from.iconUrl;
    c.bannerUrl = from.bannerUrl;
    c.textColor = from.textColor;
}

}  // namespace

// Refuses (with the WARN) a record no client could be sent: a field over its cap, or a
// channel list that would outgrow one frame with `listSize` bytes in it.
bool VirtualServer::channelFits(const ChannelInfo& channel, size_t listSize, std::string_view action) const {
    // The per-field caps are checked first, so their message wins when both checks fail. listSize
    // is the caller's estimate of the list after the change.
    std::optional<std::string> breach = channelLimitBreach(channel);
    if (!breach && listSize > kMaxPayload) breach = fmt::format("channel list would be {} bytes", listSize);
    if (!breach) return true;
    log(LogLevel::WARN, "[VServer {}] Channel {} refused: {}", config_.id, action, *breach);
    return false;
}

// Permission and the name are checked outside channelWriteMutex_. Holding that mutex keeps the
// size check, the database write and the tree insert consistent against other channel writers.
uint16_t VirtualServer::createChannel(ChannelInfo channel, uint32_t actorId) {
    if (!hasPermission(actorId, CREATE_CHANNELS)) {
        log(LogLevel::WARN, "[VServer {}] Client {} denied: CREATE_CHANNELS", config_.id, actorId);
        return 0;
    }
    if (channel.name.empty()) return 0;
    // Any id or counts the caller sent are discarded, and the id comes from the database row or
    // from the tree's counter.
    channel.id = 0;
    channel.userCount = 0;
    channel.messageCount = 0;
    {
        std::lock_guard turn(channelWriteMutex_);
        // The check uses the current list plus the new entry. For example, a 52-byte entry added
        // to a 10000-byte list is checked as 10052 against kMaxPayload.
        if (!channelFits(channel, channels_.listWireSize() + channel.wireSize(), "create")) return 0;
        if (database_) {
            // The row id becomes the channel id, so tree and database never drift apart; a
            // channel the database did not take is not created at all.
            int64_t rowId = 0;
            try {
                rowId = database_->SaveChannel(channelToRow(channel));
            } catch (const std::exception& e) {
                log(LogLevel::WARN, "[VServer {}] DB save channel failed: {}", config_.id, e.what());
                return 0;
            }
            // A wire channel id is a u16 and 0 means unassigned, so a row id outside 1..65535 is
            // unusable. The row just saved is deleted again, and a failure of that delete is only
            // logged.
            if (rowId <= 0 || rowId > 0xFFFF) {
                log(LogLevel::WARN, "[VServer {}] DB save channel failed: {}", config_.id, "row id out of range");
                try {
                    database_->DeleteChannel(rowId);
                } catch (const std::exception& e) {
                    log(LogLevel::WARN, "[VServer {}] DB delete channel {} failed: {}", config_.id, rowId, e.what());
                }
                return 0;
            }
            channel.id = static_cast<uint16_t>(rowId);
            // insertLoaded is used rather than add so the tree's counter moves past the database
            // id and a later add cannot hand out the same id.
            channels_.insertLoaded(channel);
        } else {
            channel.id = channels_.add(channel);
        }
    }
    // The broadcast, the bot event and the log run after channelWriteMutex_ is released.
    broadcastChannelList();
    if (botApi_) bump(counters_.botEvents, botApi_->onChannelCreated(channel.id, channel.name, channel.parentId));
    log(LogLevel::INFO, "[VServer {}] Channel '{}' (id={}) created by client {}", config_.id, channel.name, channel.id,
        actorId);
    return channel.id;
}

bool VirtualServer::deleteChannel(uint16_t channelId, uint32_t actorId) {
    // The lobby is refused before any permission check, and it is also where the members of a
    // deleted channel are sent.
    if (channelId == 1) return false;
    if (!hasPermission(actorId, DELETE_CHANNELS)) {
        log(LogLevel::WARN, "[VServer {}] Client {} denied: DELETE_CHANNELS", config_.id, actorId);
        return false;
    }
    {
        std::lock_guard turn(channelWriteMutex_);
        const auto channel = channels_.find(channelId);
        if (!channel) return false;
        // Permanent channels cannot be deleted unless they are spacers, which are deleted even
        // when permanent.
        if (channel->isPermanent && channel->channelType != static_cast<uint8_t>(ChannelType::Spacer)) return false;
        if (database_) {
            try {
                // The database row is deleted first, and if that fails the tree is left untouched.
                database_->DeleteChannel(channelId);
            } catch (const std::exception& e) {
                log(LogLevel::WARN, "[VServer {}] DB delete channel {} failed: {}", config_.id, channelId, e.what());
                return false;
            }
        }
        // members() returns a copy, so this loop is not disturbed while joinChannel changes the
        // member lists.
        for (uint32_t member : channels_.members(channelId)) joinChannel(member, 1, "");
        channels_.remove(channelId);
        // After the removal no message can count for it any more.
        if (messageCounts_) messageCounts_->forget(channelId);
    }
    broadcastChannelList();
    if (botApi_) bump(counters_.botEvents, botApi_->onChannelDeleted(channelId));
    log(LogLevel::INFO, "[VServer {}] Channel {} deleted by client {}", config_.id, channelId, actorId);
    return true;
}

bool VirtualServer::updateChannel(const ChannelInfo& channel, uint32_t actorId) {
    if (!hasPermission(actorId, EDIT_CHANNELS)) {
        log(LogLevel::WARN, "[VServer {}] Client {} denied: EDIT_CHANNELS", config_.id, actorId);
        return false;
    }
    if (channel.name.empty()) return false;
    {
        std::lock_guard turn(channelWriteMutex_);
        const auto current = channels_.find(channel.id);
        if (!current) return false;
        // The edit is made on a copy so the size check and the database write see the final record
        // while the tree still holds the old one.
        ChannelInfo updated = *current;
        applyEditableFields(updated, channel);
        // For example, with a 10000-byte list where this entry grows from 52 to 70 bytes, the
        // check is against 10018.
        const size_t listSize = channels_.listWireSize() - current->wireSize() + updated.wireSize();
        if (!channelFits(updated, listSize, "update")) return false;
        if (database_) {
            try {
                database_->UpdateChannel(channelToRow(updated));
            } catch (const std::exception& e) {
                log(LogLevel::WARN, "[VServer {}] DB update channel failed: {}", config_.id, e.what());
                return false;
            }
        }
        // The fields are applied again to the live record instead of storing `updated`. A message
        // count that chat bumped in the meantime, through modify without channelWriteMutex_, is
        // therefore kept.
        channels_.modify(channel.id, [&](ChannelInfo& c) { applyEditableFields(c, channel); });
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
    {
        std::lock_guard turn(channelWriteMutex_);
        if (database_) {
            try {
                // The database receives the same ids in the same order, widened to int64.
                database_->ReorderChannels(std::vector<int64_t>(ids.begin(), ids.end()));
            } catch (const std::exception& e) {
                log(LogLevel::WARN, "[VServer {}] DB reorder failed: {}", config_.id, e.what());
                return false;
            }
        }
        // sortOrder is the position in `ids`, cast to 8 bits, so position 256 becomes 0. Ids with
        // no channel are skipped by modify, and the tree's listing order is not changed.
        for (size_t i = 0; i < ids.size(); ++i) {
            channels_.modify(ids[i], [&](ChannelInfo& c) { c.sortOrder = static_cast<uint8_t>(i); });
        }
    }
    broadcastChannelList();
    PacketWriter reorder(code(MessageType::ChannelReorder));
    // The frame repeats the requested ids as given, including any that matched no channel, and the
    // count is cast to u16.
    reorder.writeU16(static_cast<uint16_t>(ids.size()));
    for (uint16_t id : ids) reorder.writeU16(id);
    broadcast(reorder.build(), 0);
    log(LogLevel::INFO, "[VServer {}] Channels reordered by client {}", config_.id, actorId);
    return true;
}

// Console channels exist only in the tree: there is no permission check and no database row. Ids
// are searched downward from 0xFFFF, while the tree's counter counts upward.
ChannelAddition VirtualServer::addChannelInMemory(ChannelInfo channel) {
    using Outcome = ChannelAddition::Outcome;
    channel.userCount = 0;
    channel.messageCount = 0;
    std::lock_guard turn(channelWriteMutex_);
    // A parent id of 0 means top level, and any other parent must exist.
    if (channel.parentId != 0 && !channels_.find(channel.parentId)) return {Outcome::NoSuchParent};
    // A channel stored later under the same id would silently replace this one.
    uint16_t id = 0xFFFF;
    while (id > 1 && channels_.find(id)) --id;
    // Reaching 1 means every id from 2 to 65535 is taken. For example, if 65535 and 65534 are in
    // use, the new channel gets 65533.
    if (id == 1) return {Outcome::NoFreeId};
    channel.id = id;
    if (!channelFits(channel, channels_.listWireSize() + channel.wireSize(), "create")) return {Outcome::OverLimits};
    // add keeps this nonzero id as given and leaves nextChannelId_ unchanged.
    channels_.add(std::move(channel));
    return {Outcome::Added, id};
}

bool VirtualServer::removeChannelInMemory(uint16_t channelId) {
    std::lock_guard turn(channelWriteMutex_);
    // The channel goes straight out of the tree: no permission check, no database delete, and its
    // members are not moved to the lobby. The tree refuses id 1.
    return channels_.remove(channelId);
}

}  // namespace Brimwell
