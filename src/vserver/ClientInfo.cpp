/*
 * Appends a client record to a packet field by field in declaration order, with no length prefix,
 * unlike ChannelInfo::writeTo, whose entries carry one.
 */
#include "vserver/ClientInfo.h"

#include "protocol/PacketWriter.h"

namespace Brimwell {

void ClientInfo::writeTo(PacketWriter& writer) const {
    writer.writeU32(clientId)
        .writeU16(virtualServerId)
        .writeU16(channelId)
        .writeString(nickname)
        .writeU8(role)
        .writeU8(voiceFlags)
        .writeU32(pingMs)
        .writeString(authExtra1)
        .writeString(authExtra2)
        .writeU8(statusByte)
        .writeString(profileText)
        .writeBool(isBot)
        .writeString(botDescription);
}

}  // namespace Brimwell
