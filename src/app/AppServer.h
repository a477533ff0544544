// AppServer: the Server as the executable runs it, with every door registered before init:
// the Bot API, the web panel, the plug-in host, the web client and the directory client. The
// entry and the tests build this one, so both run the same composition. Same threads and
// lifetime as Server.
#pragma once

#include <memory>

#include "botapi/BotAPI.h"
#include "globalapi/GlobalAPI.h"
#include "server/Server.h"
#include "web/WebPanel.h"

namespace Brimwell {

class BotApiDoor;
class DirectoryDoor;
class WebClientDoor;
class WebPanelDoor;

class AppServer : public Server {
public:
    explicit AppServer(ServerOptions options = {});

    // The Bot API, or null when it is not running.
    const std::shared_ptr<BotAPI>& botApi() const;
    WebPanel* webPanel();  // null when disabled or not started
    uint16_t webClientPort() const;  // 0 when disabled or not started
    GlobalAPI& globalApi();

private:
    // Owned by the Server, which destroys them before anything else of its own.
    BotApiDoor* botApiDoor_;
    WebPanelDoor* webPanelDoor_;
    WebClientDoor* webClientDoor_;
    DirectoryDoor* directoryDoor_;
};

}  // namespace Brimwell
