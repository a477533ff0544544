#include "voice/VoiceGate.h"

namespace Brimwell {

VoiceGate::Verdict VoiceGate::admit(uint32_t clientId, VoiceEndpoint from, int64_t now, uint16_t virtualServerId) {
    auto [it, first] = clients_.try_emplace(clientId);
    Client& client = it->second;
    if (first) {
        client.endpoint = from;
        client.virtualServerId = virtualServerId;
        client.budget = TokenBucket(perSecond_, burst_);
    } else if (!(client.endpoint == from)) {
        // Without a transport secret this is the best we can do: a second client behind the same
        // address must not take over a live stream; a client whose NAT moved it gets back in.
        if (now - client.lastHeard < kEndpointHoldNanos) {
            ++held_;
            return Verdict::EndpointHeld;
        }
        client.endpoint = from;
    }
    client.lastHeard = now;
    if (!client.budget.take(now)) {
        ++overBudget_;
        return Verdict::OverBudget;
    }
    return Verdict::Relay;
}

const VoiceEndpoint* VoiceGate::endpoint(uint32_t clientId) const {
    const auto it = clients_.find(clientId);
    return it == clients_.end() ? nullptr : &it->second.endpoint;
}

VoiceGate::Sender VoiceGate::sender(uint32_t clientId, uint16_t virtualServerId, uint32_t address) const {
    const auto it = clients_.find(clientId);
    if (it == clients_.end() || it->second.virtualServerId != virtualServerId) return Sender::Unknown;
    return it->second.endpoint.address == address ? Sender::Recorded : Sender::OtherAddress;
}

}  // namespace Brimwell
