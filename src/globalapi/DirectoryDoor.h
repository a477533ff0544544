// DirectoryDoor: the directory client as a door: at its start-up step it lists the main server
// and every other virtual server with its own port, and it keeps the user count current.
// Owned by the Server; destroying it stops the client.
#pragma once

#include <cstdint>

#include "globalapi/GlobalAPI.h"
#include "server/Door.h"

namespace Brimwell {

class DirectoryDoor final : public Door {
public:
    ~DirectoryDoor() override;

    void start(Server& server) override;
    void stop() override;
    void clientCountChanged(uint32_t total) override;

    GlobalAPI& globalApi() { return globalApi_; }

private:
    GlobalAPI globalApi_;
};

}  // namespace Brimwell
