#include "botapi/BotApiDoor.h"

#include <algorithm>

#include "base/Logger.h"
#include "server/Server.h"

namespace Brimwell {

BotApiDoor::~BotApiDoor() {
    if (botApi_) botApi_->stop();
}

// The Bot API is optional: without it the server runs on.
void BotApiDoor::start(Server& server) {
    const uint16_t port = server.config().getPort("server.botApiPort", 9989);
    BotApiLimits limits;
    limits.authTimeout =
        std::chrono::seconds(std::max(server.config().getInt("server.botApi.authTimeoutSeconds", 5), 1));
    limits.failures = server.authFailures();
    auto botApi = std::make_shared<BotAPI>(port, server.database(), std::move(limits));
    const std::shared_ptr<VirtualServer> first = server.firstVirtualServer();
    // Both references are set before the accept thread exists; a failed start takes them back.
    if (first) {
        botApi->setVirtualServer(first);
        first->setBotApi(botApi);
    }
    if (!botApi->start()) {
        if (first) first->setBotApi(nullptr);
        log(LogLevel::WARN, "Bot API server failed to start on port {}", port);
        return;
    }
    log(LogLevel::INFO, "Bot API server started on port {}", botApi->port());
    botApi_ = std::move(botApi);
}

void BotApiDoor::stop() {
    if (botApi_) botApi_->stop();
}

void BotApiDoor::virtualServerCreated(VirtualServer& vs) {
    if (botApi_) vs.setBotApi(botApi_);
}

}  // namespace Brimwell
