/*
 * Builds the executable's Server by handing five doors to the base Server, one per DoorStep. Raw
 * pointers to four of them back the accessors; the plug-in door is registered without keeping one.
 */
#include "app/AppServer.h"

#include "botapi/BotApiDoor.h"
#include "globalapi/DirectoryDoor.h"
#include "plugins/PluginDoor.h"
#include "web/WebPanelDoor.h"
#include "webclient/WebClientDoor.h"

namespace Brimwell {

namespace {

// The Server owns the door through the unique_ptr; the returned pointer stays valid while the
// Server keeps it.
template <typename D>
D* registerDoor(Server& server, DoorStep step) {
    auto door = std::make_unique<D>();
    D* raw = door.get();
    server.addDoor(step, std::move(door));
    return raw;
}

}  // namespace

// The door initialisers run after Server's constructor, in member order: Bot API, web panel, web
// client and directory, then plug-ins in the body.
AppServer::AppServer(ServerOptions options)
    : Server(std::move(options)),
      botApiDoor_(registerDoor<BotApiDoor>(*this, DoorStep::BotApi)),
      webPanelDoor_(registerDoor<WebPanelDoor>(*this, DoorStep::WebPanel)),
      webClientDoor_(registerDoor<WebClientDoor>(*this, DoorStep::WebClient)),
      directoryDoor_(registerDoor<DirectoryDoor>(*this, DoorStep::Directory)) {
    registerDoor<PluginDoor>(*this, DoorStep::Plugins);
}

const std::shared_ptr<BotAPI>& AppServer::botApi() const { return botApiDoor_->botApi(); }

WebPanel* AppServer::webPanel() { return webPanelDoor_->webPanel(); }

uint16_t AppServer::webClientPort() const { return webClientDoor_->port(); }

GlobalAPI& AppServer::globalApi() { return directoryDoor_->globalApi(); }

}  // namespace Brimwell
