// BotApiDoor: opens the Bot API at its start-up step for the first virtual server and hands it
// to every virtual server created later. Owned by the Server; destroying it stops the service.
#pragma once

#include <memory>

#include "botapi/BotAPI.h"
#include "server/Door.h"

namespace Brimwell {

class BotApiDoor final : public Door {
public:
    ~BotApiDoor() override;

    void start(Server& server) override;
    void stop() override;
    void virtualServerCreated(VirtualServer& vs) override;

    // The Bot API, or null when it is not running.
    const std::shared_ptr<BotAPI>& botApi() const { return botApi_; }

private:
    std::shared_ptr<BotAPI> botApi_;
};

}  // namespace Brimwell
