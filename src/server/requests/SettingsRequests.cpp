// Server settings requests.
#include "base/Logger.h"
#include "protocol/PacketReader.h"
#include "server/ClientSession.h"
#include "server/requests/Requests.h"
#include "vserver/ServerSettings.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

// Parses the whole settings record and leaves both permission and validity to
// VirtualServer::updateServerSettings. Any refusal gets the same generic error.
void serverSettingsUpdate(ClientSession& session, VirtualServer& vs, PacketReader& reader) {
    const DB::ServerSettings settings = readServerSettings(reader);
    if (!vs.updateServerSettings(settings, session.clientId()))
        return session.sendError("Cannot update server settings");
    // Only the presence of welcome text and badge config is logged, as 0 or 1, never their
    // content.
    log(LogLevel::INFO,
        "Client {} ({}) updated server settings: name='{}', notifyChannelId={}, entryChannelId={}, hasWelcome={}, "
        "hasBadgeConfig={}",
        session.clientId(), session.info().nickname, settings.name, settings.notify_channel_id,
        settings.entry_channel_id, settings.welcome_message.empty() ? 0 : 1,
        settings.badge_config_json.empty() ? 0 : 1);
}

}  // namespace Brimwell::Requests
