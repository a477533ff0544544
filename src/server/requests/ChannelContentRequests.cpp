// Channel dashboard requests: reading, replacing and reacting to a channel's document.
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/requests/Requests.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

void channelContentRequest(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint16_t channelId = reader.readU16();
    const auto document = vs.getChannelContent(channelId);
    // When getChannelContent yields nothing, the client gets no reply at all.
    if (!document) return;
    session.send(PacketWriter(code(MessageType::ChannelContent)).writeU16(channelId).writeString(*document).build());
}

void channelContentUpdate(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint16_t channelId = reader.readU16();
    const std::string document = reader.readString();
    // No reply is sent from here. The virtual server gets the client id and decides whether the
    // replacement applies.
    vs.updateChannelContent(session.clientId(), channelId, document);
}

void channelReaction(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint16_t channelId = reader.readU16();
    const std::string postId = reader.readString();
    const std::string emoji = reader.readString();
    // The client id, post id and emoji are passed on as read; this handler sends nothing back.
    vs.toggleChannelReaction(session.clientId(), channelId, postId, emoji);
}

}  // namespace Brimwell::Requests
