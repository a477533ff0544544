// Bot tokens on a virtual server: creation.
#include <ctime>

#include "access/Tokens.h"
#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ClientLink.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

// Builds an active token with a freshly generated secret and the current time. The id is filled
// only when a database is present, yet the token is returned either way, so the caller always gets
// the secret.
DB::BotToken VirtualServer::createBotToken(const std::string& botName, const std::string& description,
                                           uint32_t permissions) {
    DB::BotToken token;
    token.token = generateToken();
    token.bot_name = botName;
    token.description = description;
    token.permissions = static_cast<int32_t>(permissions);
    token.active = true;
    token.created_at = static_cast<int64_t>(::time(nullptr));
    if (database_) token.id = database_->SaveBotToken(token);
    log(LogLevel::INFO, "[VServer {}] Bot token created: name='{}', id={}", config_.id, botName, token.id);
    return token;
}

}  // namespace Brimwell
