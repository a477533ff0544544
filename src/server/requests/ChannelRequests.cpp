// Channel requests: joining, leaving, and managing the tree.
#include <vector>

#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/requests/Requests.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

namespace {

// Caps the ids one reorder request may carry, which also bounds the vector sized from the client's
// count.
constexpr uint16_t kMaxReorder = 512;

// The channel fields of ChannelCreate and ChannelUpdate, with their optional tail.
ChannelInfo readChannelFields(PacketReader& r) {
    // The fields are read in a fixed order, and the optional tail relies on the reader's position
    // after logMode.
    ChannelInfo c;
    c.parentId = r.readU16();
    c.name = r.readString();
    c.description = r.readString();
    c.password = r.readString();
    // hasPassword follows from whether any password text was sent, so an empty string means an
    // open channel.
    c.hasPassword = !c.password.empty();
    c.maxUsers = r.readU16();
    c.sortOrder = r.readU8();
    c.isPermanent = r.readBool();
    c.channelType = r.readU8();
    c.logMode = r.readBool();
    // Tail fields are read only while bytes remain, so a request that ends after logMode still
    // parses and the missing fields keep ChannelInfo's defaults.
    if (r.hasMore()) c.requiredRole = r.readU8();
    // The two reserved bytes are read and dropped only to reach iconUrl and the fields after it.
    if (r.hasMore()) r.readU8();  // reserved
    if (r.hasMore()) r.readU8();  // reserved
    if (r.hasMore()) c.iconUrl = r.readString();
    if (r.hasMore()) c.bannerUrl = r.readString();
    if (r.hasMore()) c.textColor = r.readString();
    return c;
}

}  // namespace

void channelJoin(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint16_t channelId = reader.readU16();
    const std::string password = reader.readString();
    const auto refuse = [&] {
        // A refusal is a ChannelJoinResult with status 4 followed by the channel id.
        session.send(PacketWriter(code(MessageType::ChannelJoinResult)).writeU16(4).writeU16(channelId).build());
    };
    // A channel password is a secret like any other: past the address's failure budget the
    // join is refused without looking at it, and a wrong one counts against the budget.
    const auto channel = vs.channels().find(channelId);
    // A join is guarded only if the channel exists, has a password and is not already the client's
    // channel, so staying put spends no budget.
    const bool guarded = channel && !channel->password.empty() && session.info().channelId != channelId;
    if (guarded && !maySpendSecretCheck(session)) return refuse();
    // A wrong password is counted here, but joinChannel still runs, rejects it itself and leads to
    // the refusal.
    if (guarded && password != channel->password) secretCheckFailed(session);
    if (!vs.joinChannel(session.clientId(), channelId, password)) refuse();
}

void channelLeave(ClientSession& session, VirtualServer& vs, PacketReader&) {
    // Leaving moves the client to channel 1. A client already there gets nothing.
    if (session.info().channelId == 1) return;
    vs.joinChannel(session.clientId(), 1, "");
}

void channelCreate(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    // createChannel returns 0 to signal failure.
    if (vs.createChannel(readChannelFields(reader), session.clientId()) == 0)
        session.sendError("Cannot create channel");
}

void channelDelete(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    if (!vs.deleteChannel(reader.readU16(), session.clientId())) session.sendError("Cannot delete channel");
}

void channelUpdate(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint16_t id = reader.readU16();
    ChannelInfo channel = readChannelFields(reader);
    channel.id = id;
    if (!vs.updateChannel(channel, session.clientId())) session.sendError("Cannot update channel");
}

void channelReorder(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint16_t count = reader.readU16();
    // A zero count or one above kMaxReorder is dropped silently, before any ids are read.
    if (count == 0 || count > kMaxReorder) return;
    std::vector<uint16_t> ids(count);
    for (auto& id : ids) id = reader.readU16();
    if (!vs.reorderChannels(ids, session.clientId())) session.sendError("Cannot reorder channels");
}

}  // namespace Brimwell::Requests
