// ChannelTree: the channels of one virtual server with their member lists.
// Every operation holds the tree's own mutex for its whole duration; any thread may call.
// Owned by its VirtualServer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Snapshot.h"

namespace Brimwell {

class PacketWriter;

enum class ChannelType : uint8_t { Voice = 0, Text = 1, News = 2, Spacer = 3 };

struct ChannelInfo {
    uint16_t id = 0;
    uint16_t parentId = 0;
    std::string name;
    std::string description;
    std::string password;  // never sent to clients
    bool hasPassword = false;
    uint16_t maxUsers = 0;
    uint32_t userCount = 0;
    uint8_t sortOrder = 0;
    bool isPermanent = false;
    uint8_t requiredRole = 0;
    uint8_t channelType = 0;
    bool logMode = false;
    std::string iconUrl;
    std::string bannerUrl;
    std::string textColor;
    uint32_t messageCount = 0;

    // The wire entry: u16 entry length, then the fields.
    void writeTo(PacketWriter& writer) const;
    // The bytes writeTo appends, the length prefix included.
    size_t wireSize() const;
};

// Why a join was refused; Joined when the member lists were changed.
enum class JoinOutcome { Joined, Refused };

class ChannelTree {
public:
    ChannelTree();

    uint16_t add(ChannelInfo channel);
    bool remove(uint16_t id);
    std::optional<ChannelInfo> find(uint16_t id) const;
    std::vector<ChannelInfo> list() const;
    // The ChannelList payload size of the current tree (member counts have a fixed width).
    size_t listWireSize() const;
    bool addMember(uint16_t channelId, uint32_t clientId);
    bool removeMember(uint16_t channelId, uint32_t clientId);
    uint32_t memberCount(uint16_t channelId) const;
    std::vector<uint32_t> members(uint16_t channelId) const;
    // The same list as an immutable snapshot, replaced whenever membership changes, so the
    // voice relay reads it without copying and without the tree's lock (never waiting for a
    // worker that holds it). Null when the channel does not exist.
    std::shared_ptr<const std::vector<uint32_t>> memberSnapshot(uint16_t channelId) const;
    void clear();
    // Stores a record under its own id and moves nextChannelId past it.
    void insertLoaded(ChannelInfo channel);

    // The rule checks of a join (not a spacer, the password, the member limit) and the move
    // from `fromChannel` (0 = none) into `channelId`, all in one critical section, so racing
    // joins never exceed a channel's limit.
    JoinOutcome join(uint16_t channelId, uint32_t clientId, const std::string& password, uint16_t fromChannel);

    // Changes one record in place under the lock; false when the channel does not exist.
    template <typename F>
    bool modify(uint16_t channelId, F&& change) {
        std::lock_guard lock(mutex_);
        const auto it = channels_.find(channelId);
        if (it == channels_.end()) return false;
        change(it->second);
        return true;
    }

private:
    mutable std::mutex mutex_;
    // Listing order is insertion order (the order loadChannels sorted them in).
    std::vector<uint16_t> order_;
    std::unordered_map<uint16_t, ChannelInfo> channels_;
    std::unordered_map<uint16_t, std::vector<uint32_t>> members_;
    // Sorted by channel id; replaced as a whole under the lock, read without it.
    using Snapshots = std::vector<std::pair<uint16_t, std::shared_ptr<const std::vector<uint32_t>>>>;
    Snapshot<Snapshots> snapshots_;
    uint16_t nextChannelId_ = 2;

    void storeLocked(ChannelInfo channel);
    void publishLocked(uint16_t channelId);
};

}  // namespace Brimwell
