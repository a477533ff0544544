// Domain-level login for tests that drive a VirtualServer without the network: admitted, a
// slot and the nickname claimed, broadcasts begun, as the login request leaves a client.
#pragma once

#include <memory>
#include <string>

#include "vserver/VirtualServer.h"

namespace Brimwell {

inline bool admitLoggedIn(VirtualServer& vs, const std::shared_ptr<ClientLink>& client, const std::string& nickname) {
    if (!vs.addClient(client) || vs.claimLogin(*client, nickname) != LoginClaim::Claimed) return false;
    vs.beginDelivery(client->clientId());
    return true;
}

}  // namespace Brimwell
