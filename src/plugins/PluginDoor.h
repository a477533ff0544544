// PluginDoor: at its start-up step loads the plug-ins for each virtual server existing then
// and makes the loader that virtual server's PluginHost. Owned by the Server; destroying it
// shuts every loader down.
#pragma once

#include <memory>
#include <vector>

#include "plugins/PluginLoader.h"
#include "server/Door.h"

namespace Brimwell {

class PluginDoor final : public Door {
public:
    ~PluginDoor() override;

    void start(Server& server) override;

private:
    // One per virtual server registered at start-up, in creation order.
    std::vector<std::shared_ptr<PluginLoader>> loaders_;
};

}  // namespace Brimwell
