// Chat requests: channel messages, their withdrawal, and direct messages.
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/requests/Requests.h"
#include "vserver/Limits.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

void chatSend(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const std::string text = reader.readString();
    // me is a single copy of the client's info, so the nickname, role and channel all come from
    // one snapshot.
    const ClientInfo me = session.info();
    const auto author = ChatAuthor::client(session.clientId(), me.nickname, me.role);
    // Only the AdminsOnly result produces an error for the sender; every other outcome is silent
    // here.
    if (vs.postChannelMessage(author, me.channelId, text) == PostResult::AdminsOnly) {
        session.sendError("Only admins can post in announcement channels.");
    }
}

void chatDelete(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint64_t messageId = reader.readU64();
    // The deletion notice goes to everyone in the sender's current channel, carrying the message
    // id exactly as the client sent it.
    vs.broadcastToChannel(session.info().channelId,
                          PacketWriter(code(MessageType::ChatDeleted)).writeU64(messageId).build());
}

void directMessageSend(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const uint32_t recipient = reader.readU32();
    const std::string text = reader.readString();
    // Text that fails acceptableChatText, or a message addressed to the sender, is dropped without
    // a reply.
    if (!acceptableChatText(text) || recipient == session.clientId()) return;
    vs.sendDirectMessage(session.clientId(), recipient, text);
}

}  // namespace Brimwell::Requests
