// Decoders of the server's wire records for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/PacketReader.h"
#include "support/TestClient.h"
#include "vserver/ChannelTree.h"
#include "vserver/ClientInfo.h"

namespace Brimwell::Test {

// A ChatMessage; the welcome text carries no message id.
struct Chat {
    uint32_t sender = 0;
    uint16_t channel = 0;
    std::string name, text;
    std::optional<uint64_t> id;
};

// Reads the fields in the order the server writes them; the id is read only when bytes remain
// after the text, so a payload ending at the text leaves it nullopt.
inline Chat readChat(const Frame& f) {
    PacketReader r = f.reader();
    Chat c;
    c.sender = r.readU32();
    c.channel = r.readU16();
    c.name = r.readString();
    c.text = r.readString();
    if (r.hasMore()) c.id = r.readU64();
    return c;
}

// Takes the reader by reference and leaves it just past the record, so a caller can read several
// records from one payload in turn; a field added, dropped or reordered on either side shifts
// every read after it.
inline ClientInfo readClientInfo(PacketReader& r) {
    ClientInfo c;
    c.clientId = r.readU32();
    c.virtualServerId = r.readU16();
    c.channelId = r.readU16();
    c.nickname = r.readString();
    c.role = r.readU8();
    c.voiceFlags = r.readU8();
    c.pingMs = r.readU32();
    c.authExtra1 = r.readString();
    c.authExtra2 = r.readString();
    c.statusByte = r.readU8();
    c.profileText = r.readString();
    c.isBot = r.readBool();
    c.botDescription = r.readString();
    return c;
}

// The channels of a ChannelList payload, in order.
inline std::vector<ChannelInfo> readChannelList(PacketReader& r) {
    std::vector<ChannelInfo> out;
    const uint16_t count = r.readU16();
    for (uint16_t i = 0; i < count; ++i) {
        // Each entry carries its own byte length; for a reader at the payload's start, the count
        // and first length fill bytes 0 to 3, so a length of 40 puts that entry's end at 44.
        const uint16_t length = r.readU16();
        const uint64_t end = r.position() + length;
        ChannelInfo c;
        c.id = r.readU16();
        c.parentId = r.readU16();
        c.name = r.readString();
        c.description = r.readString();
        c.hasPassword = r.readBool();
        c.maxUsers = r.readU16();
        c.userCount = r.readU32();
        c.sortOrder = r.readU8();
        c.isPermanent = r.readBool();
        c.requiredRole = r.readU8();
        c.channelType = r.readU8();
        c.logMode = r.readBool();
        c.iconUrl = r.readString();
        c.bannerUrl = r.readString();
        c.textColor = r.readString();
        c.messageCount = r.readU32();
        // Consuming more or fewer bytes than declared throws, so a field changed on one side fails
        // at that entry.
        if (r.position() != end) throw std::runtime_error("channel entry length mismatch");
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace Brimwell::Test
