// Hosting requests of administrators: the virtual servers of this process and the plug-ins.
#include <vector>

#include "base/Logger.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "server/requests/Requests.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

void virtualServerListRequest(ClientSession& session, Server& server, PacketReader&) {
    const auto servers = server.listVirtualServers();
    PacketWriter list(code(MessageType::VirtualServerList));
    // The server count is cut to 16 bits, as are each server's slot and client counts below.
    list.writeU16(static_cast<uint16_t>(servers.size()));
    for (const auto& vs : servers) {
        list.writeU16(vs->id())
            .writeString(vs->config().name)
            .writeU16(vs->config().tcpPort)
            .writeU16(static_cast<uint16_t>(vs->config().maxSlots))
            .writeU16(static_cast<uint16_t>(vs->clientCount()))
            .writeBool(vs->running());
    }
    session.send(list.build());
}

void virtualServerStop(ClientSession& session, Server& server, PacketReader& reader) {
    const uint16_t id = reader.readU16();
    // Stop and start send no reply; the outcome only appears in the log.
    const bool ok = server.pauseVirtualServer(id);
    log(LogLevel::INFO, "Client {} ({}) {} vserver {}", session.clientId(), session.info().nickname,
        ok ? "stopped" : "failed to stop", id);
}

void virtualServerStart(ClientSession& session, Server& server, PacketReader& reader) {
    const uint16_t id = reader.readU16();
    const bool ok = server.resumeVirtualServer(id);
    log(LogLevel::INFO, "Client {} ({}) {} vserver {}", session.clientId(), session.info().nickname,
        ok ? "started" : "failed to start", id);
}

void pluginListRequest(ClientSession& session, VirtualServer& vs, PacketReader&) {
    // Virtual servers created after start-up have no plug-in host: their list is empty.
    std::vector<PluginListEntry> plugins;
    if (const auto host = vs.pluginHost()) plugins = host->listPlugins();
    // Entries are written into a scratch writer first, so their size can be measured before the
    // count is known. Its payload is then copied in after the count.
    PacketWriter body(0);
    uint16_t count = 0;
    for (const auto& plugin : plugins) {
        // Entries that would push the frame past the payload limit are left off.
        const size_t entry =
            8 + plugin.name.size() + plugin.version.size() + plugin.author.size() + plugin.description.size();
        // The loop stops at 0xFFFF entries, or when the 2-byte count plus the body plus this entry
        // would pass kMaxPayload. Later entries are dropped even if they are smaller.
        if (count == 0xFFFF || 2 + body.payload().size() + entry > kMaxPayload) break;
        body.writeString(plugin.name)
            .writeString(plugin.version)
            .writeString(plugin.author)
            .writeString(plugin.description);
        ++count;
    }
    PacketWriter reply(code(MessageType::PluginList));
    reply.writeU16(count).writeBytes(body.payload().data(), body.payload().size());
    session.send(reply.build());
}

}  // namespace Brimwell::Requests
