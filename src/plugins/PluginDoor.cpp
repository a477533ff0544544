#include "plugins/PluginDoor.h"

#include "server/Server.h"

namespace Brimwell {

PluginDoor::~PluginDoor() {
    for (const auto& loader : loaders_) loader->shutdown();
}

// The registry stays locked across the loading so no virtual server is created or removed
// halfway; plug-in init code may call back into the virtual servers but never into the registry.
void PluginDoor::start(Server& server) {
    server.forEachVirtualServer([&](const std::shared_ptr<VirtualServer>& vs) {
        auto loader = std::make_shared<PluginLoader>(vs, &server.udpVoice(), vs->id());
        loader->loadDirectory(server.pluginDirectory());
        vs->setPluginHost(loader);
        loaders_.push_back(std::move(loader));
    });
}

}  // namespace Brimwell
