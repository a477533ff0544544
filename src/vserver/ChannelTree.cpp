/*
 * Keeps one virtual server's channels, their listing order and their member lists behind a single
 * mutex, and turns channel records into wire entries for the channel list. Each change to the
 * channel set or to membership ends in publishLocked. publishLocked rebuilds the id-sorted vector
 * of immutable member lists and swaps it in whole, so memberSnapshot can read without the lock.
 * The *Locked helpers expect the caller to hold mutex_. The constructor creates the lobby as
 * channel 1, which remove refuses to delete.
 */
#include "vserver/ChannelTree.h"

#include <algorithm>

#include "protocol/PacketWriter.h"

namespace Brimwell {

void ChannelInfo::writeTo(PacketWriter& writer) const {
    // The entry is built in its own writer so that its byte length is known before it is written
    // as the prefix. The password itself is never written, only hasPassword.
    PacketWriter entry(0);
    entry.writeU16(id)
        .writeU16(parentId)
        .writeString(name)
        .writeString(description)
        .writeBool(hasPassword)
        .writeU16(maxUsers)
        .writeU32(userCount)
        .writeU8(sortOrder)
        .writeBool(isPermanent)
        .writeU8(requiredRole)
        .writeU8(channelType)
        .writeBool(logMode)
        .writeString(iconUrl)
        .writeString(bannerUrl)
        .writeString(textColor)
        .writeU32(messageCount);
    const auto& bytes = entry.payload();
    // The field caps keep entries far below this; a record that slipped past them is refused here.
    if (bytes.size() > 0xFFFF) throw std::length_error("Channel entry too long");
    writer.writeU16(static_cast<uint16_t>(bytes.size()));
    writer.writeBytes(bytes.data(), bytes.size());
}

size_t ChannelInfo::wireSize() const {
    // There is one term per field in writeTo's order, each string counted as a 2-byte length
    // prefix, for 30 bytes in all. For example, the lobby with empty URLs takes 2 + 30 + 5
    // ("Lobby") + 15 ("Default channel") = 52 bytes.
    constexpr size_t kFixed = 2 + 2 + 2 + 2 + 1 + 2 + 4 + 1 + 1 + 1 + 1 + 1 + 2 + 2 + 2 + 4;
    return 2 + kFixed + name.size() + description.size() + iconUrl.size() + bannerUrl.size() + textColor.size();
}

// No lock is taken because no other thread can see the object yet. The lobby takes id 1 directly,
// and nextChannelId_ already starts at 2.
ChannelTree::ChannelTree() {
    ChannelInfo lobby;
    lobby.id = 1;
    lobby.name = "Lobby";
    lobby.description = "Default channel";
    lobby.isPermanent = true;
    storeLocked(std::move(lobby));
}

// An id that is already present keeps its listing position while its record is replaced, so order_
// holds no duplicates. Storing also empties the channel's member list, so storing over an existing
// id drops its members.
void ChannelTree::storeLocked(ChannelInfo channel) {
    const uint16_t id = channel.id;
    if (channels_.find(id) == channels_.end()) order_.push_back(id);
    channels_[id] = std::move(channel);
    members_[id].clear();
    publishLocked(id);
}

namespace {
template <typename Snapshots>
auto snapshotOf(Snapshots& all, uint16_t channelId) {
    return std::lower_bound(all.begin(), all.end(), channelId,
                            [](const auto& entry, uint16_t id) { return entry.first < id; });
}
}  // namespace

void ChannelTree::publishLocked(uint16_t channelId) {
    // Copy-on-write: readers holding the old vector keep it alive while this copy is edited. Only
    // the outer vector is copied, and the other channels' lists are shared through their pointers.
    auto next = std::make_shared<Snapshots>(*snapshots_.load());
    const auto at = snapshotOf(*next, channelId);
    const bool listed = at != next->end() && at->first == channelId;
    const auto it = members_.find(channelId);
    // A channel with no record or no member list loses its entry, so memberSnapshot returns null
    // for it.
    if (it == members_.end() || channels_.find(channelId) == channels_.end()) {
        if (listed) next->erase(at);
    } else {
        // Each publish copies the list into a fresh immutable vector, so later edits to members_
        // never touch a published one.
        auto members = std::make_shared<const std::vector<uint32_t>>(it->second);
        if (listed) {
            at->second = std::move(members);
        } else {
            // Inserting at the lower_bound position keeps the vector sorted by id.
            next->emplace(at, channelId, std::move(members));
        }
    }
    snapshots_.store(std::move(next));
}

uint16_t ChannelTree::add(ChannelInfo channel) {
    std::lock_guard lock(mutex_);
    // Id 0 takes the next counter value. Any other id is stored as given, replacing whatever
    // channel already has it, and unlike insertLoaded this does not move the counter past that id.
    if (channel.id == 0) channel.id = nextChannelId_++;
    const uint16_t id = channel.id;
    storeLocked(std::move(channel));
    return id;
}

void ChannelTree::insertLoaded(ChannelInfo channel) {
    std::lock_guard lock(mutex_);
    if (channel.id == 0) {
        channel.id = nextChannelId_++;
    } else if (nextChannelId_ <= channel.id) {
        nextChannelId_ = static_cast<uint16_t>(channel.id + 1);
    }
    storeLocked(std::move(channel));
}

bool ChannelTree::remove(uint16_t id) {
    std::lock_guard lock(mutex_);
    // members_ is erased before publishLocked runs, so the republish removes the channel's
    // snapshot entry.
    if (id == 1 || channels_.erase(id) == 0) return false;
    members_.erase(id);
    publishLocked(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    return true;
}

std::optional<ChannelInfo> ChannelTree::find(uint16_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(id);
    if (it == channels_.end()) return std::nullopt;
    return it->second;
}

std::vector<ChannelInfo> ChannelTree::list() const {
    std::lock_guard lock(mutex_);
    std::vector<ChannelInfo> out;
    out.reserve(order_.size());
    // Copies are returned in listing order, and userCount is filled from membership at the time of
    // the call, which overrides any stored value.
    for (uint16_t id : order_) {
        // at() cannot miss: storeLocked adds an id to order_ and channels_ together, and remove
        // takes it out of both.
        ChannelInfo info = channels_.at(id);
        const auto m = members_.find(id);
        info.userCount = m == members_.end() ? 0 : static_cast<uint32_t>(m->second.size());
        out.push_back(std::move(info));
    }
    return out;
}

size_t ChannelTree::listWireSize() const {
    std::lock_guard lock(mutex_);
    // The sum is 2 bytes for the list header plus each entry's wireSize, taken over the unordered
    // map. The order does not matter for a sum.
    size_t size = 2;
    for (const auto& [id, channel] : channels_) size += channel.wireSize();
    return size;
}

bool ChannelTree::addMember(uint16_t channelId, uint32_t clientId) {
    std::lock_guard lock(mutex_);
    if (channels_.find(channelId) == channels_.end()) return false;
    // There is no duplicate check, so a client added twice is listed twice, and removeMember then
    // erases both copies.
    members_[channelId].push_back(clientId);
    publishLocked(channelId);
    return true;
}

bool ChannelTree::removeMember(uint16_t channelId, uint32_t clientId) {
    std::lock_guard lock(mutex_);
    const auto it = members_.find(channelId);
    if (it == members_.end()) return false;
    auto& list = it->second;
    const auto before = list.size();
    // Every occurrence is erased. When none was found, the result is false and nothing is
    // republished.
    list.erase(std::remove(list.begin(), list.end(), clientId), list.end());
    if (list.size() == before) return false;
    publishLocked(channelId);
    return true;
}

uint32_t ChannelTree::memberCount(uint16_t channelId) const {
    std::lock_guard lock(mutex_);
    const auto it = members_.find(channelId);
    return it == members_.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

std::vector<uint32_t> ChannelTree::members(uint16_t channelId) const {
    std::lock_guard lock(mutex_);
    const auto it = members_.find(channelId);
    return it == members_.end() ? std::vector<uint32_t>{} : it->second;
}

std::shared_ptr<const std::vector<uint32_t>> ChannelTree::memberSnapshot(uint16_t channelId) const {
    // The current vector is loaded once and only that vector is searched. A concurrent publish
    // swaps in a new vector without affecting this one.
    const std::shared_ptr<const Snapshots> all = snapshots_.load();
    const auto at = snapshotOf(*all, channelId);
    return at != all->end() && at->first == channelId ? at->second : nullptr;
}

void ChannelTree::clear() {
    std::lock_guard lock(mutex_);
    channels_.clear();
    members_.clear();
    // The snapshot vector is replaced with an empty one rather than republished channel by
    // channel. The lobby is not recreated, so the tree stays empty until channels are stored
    // again.
    snapshots_.store(std::make_shared<const Snapshots>());
    order_.clear();
    nextChannelId_ = 2;
}

JoinOutcome ChannelTree::join(uint16_t channelId, uint32_t clientId, const std::string& password,
                              uint16_t fromChannel) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(channelId);
    if (it == channels_.end()) return JoinOutcome::Refused;
    const ChannelInfo& channel = it->second;
    if (channel.channelType == static_cast<uint8_t>(ChannelType::Spacer)) return JoinOutcome::Refused;
    // An empty password means the channel is open, and hasPassword is not consulted.
    if (!channel.password.empty() && password != channel.password) return JoinOutcome::Refused;
    auto& list = members_[channelId];
    // maxUsers 0 means unlimited. For example, with maxUsers 3 and three members, the fourth join
    // is refused.
    if (channel.maxUsers != 0 && list.size() >= channel.maxUsers) return JoinOutcome::Refused;
    // The client leaves its old channel only after every check has passed, so a refused join
    // leaves it where it was.
    if (fromChannel != 0) {
        const auto old = members_.find(fromChannel);
        if (old != members_.end()) {
            auto& from = old->second;
            from.erase(std::remove(from.begin(), from.end(), clientId), from.end());
            publishLocked(fromChannel);
        }
    }
    list.push_back(clientId);
    publishLocked(channelId);
    return JoinOutcome::Joined;
}

}  // namespace Brimwell
