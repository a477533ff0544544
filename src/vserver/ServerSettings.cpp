// Server settings: the record's wire form in both directions, and their update.
#include "vserver/ServerSettings.h"

#include <exception>

#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ClientLink.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

// The field order here must mirror readServerSettings exactly. The badge configuration is written
// last so that readers can treat it as optional.
std::vector<uint8_t> buildServerSettings(const DB::ServerSettings& s) {
    return PacketWriter(code(MessageType::ServerSettings))
        .writeString(s.name)
        .writeString(s.description)
        .writeString(s.icon_url)
        .writeString(s.banner_url)
        .writeU32(s.accent_color)
        .writeU16(s.notify_channel_id)
        .writeString(s.welcome_message)
        .writeU16(s.entry_channel_id)
        .writeString(s.badge_config_json)
        .build();
}

DB::ServerSettings readServerSettings(PacketReader& reader) {
    DB::ServerSettings s;
    s.name = reader.readString();
    s.description = reader.readString();
    s.icon_url = reader.readString();
    s.banner_url = reader.readString();
    s.accent_color = reader.readU32();
    s.notify_channel_id = reader.readU16();
    s.welcome_message = reader.readString();
    s.entry_channel_id = reader.readU16();
    // A frame that ends after entry_channel_id yields an empty badge configuration rather than a
    // read past the end.
    s.badge_config_json = reader.hasMore() ? reader.readString() : std::string();
    return s;
}

// Settings are stored before anyone is told. A failed save returns false and broadcasts nothing.
// Without a database the settings are broadcast but not kept, and getServerSettings then returns
// defaults.
bool VirtualServer::updateServerSettings(const DB::ServerSettings& settings, uint32_t actorId) {
    if (database_) {
        try {
            database_->SaveServerSettings(settings);
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "Client {}: server settings not stored: {}", actorId, e.what());
            return false;
        }
    }
    // The broadcast goes to every client in the audience, the actor included.
    broadcast(buildServerSettings(settings), 0);
    return true;
}

}  // namespace Brimwell
