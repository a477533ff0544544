/*
 * Decides, per client id, whether a voice datagram is relayed, held or over budget, and remembers
 * where that client's voice goes. record() finds or makes a client's entry; admit() serves UDP
 * datagrams, pinning the first endpoint seen and holding other endpoints until the recorded one
 * has been silent long enough. attachSink and admitStream turn a client into a stream client,
 * after which its UDP datagrams are held whatever their address. endpoint, sink and sender are
 * look-ups for the relay. No locking here, so calls must be serialised by the caller.
 */
#include "voice/VoiceGate.h"

namespace Brimwell {

VoiceGate::Client& VoiceGate::record(uint32_t clientId, bool* first) {
    // try_emplace builds a Client only for an unseen id. The budget therefore takes perSecond_ and
    // burst_ as they stand at that moment, and a later setBudget leaves existing records alone.
    auto [it, inserted] = clients_.try_emplace(clientId);
    if (inserted) it->second.budget = TokenBucket(perSecond_, burst_);
    if (first != nullptr) *first = inserted;
    return it->second;
}

VoiceGate::Verdict VoiceGate::admit(uint32_t clientId, VoiceEndpoint from, int64_t now, uint16_t virtualServerId) {
    bool first = false;
    Client& client = record(clientId, &first);
    // A stream client never sends voice by UDP, so any UDP datagram bearing its id is held,
    // whatever address it came from.
    if (client.stream) {
        ++held_;
        return Verdict::EndpointHeld;
    }
    if (first) {
        client.endpoint = from;
        client.virtualServerId = virtualServerId;
    } else if (!(client.endpoint == from)) {
        // Without a transport secret this is the best we can do: a second client behind the same
        // address must not take over a live stream; a client whose NAT moved it gets back in.
        if (now - client.lastHeard < kEndpointHoldNanos) {
            // Example: with A:5000 last heard at 3 s, a datagram from A:6000 at 8 s is held (5 s <
            // 10 s). The same datagram at 14 s replaces the endpoint.
            ++held_;
            return Verdict::EndpointHeld;
        }
        client.endpoint = from;
    }
    // Refreshed before the budget check, so over-budget datagrams still keep the endpoint held.
    client.lastHeard = now;
    if (!client.budget.take(now)) {
        ++overBudget_;
        return Verdict::OverBudget;
    }
    return Verdict::Relay;
}

void VoiceGate::attachSink(uint32_t clientId, std::weak_ptr<VoiceSink> sink) {
    Client& client = record(clientId);
    client.stream = true;
    // Clearing the endpoint and setting stream makes endpoint() return null, so the relay reaches
    // this client through its sink.
    client.endpoint = {};
    client.sink = std::move(sink);
}

VoiceGate::Verdict VoiceGate::admitStream(uint32_t clientId, int64_t now) {
    Client& client = record(clientId);
    // A stream is marked even without an attached sink, so UDP datagrams under this id are held
    // from now on.
    client.stream = true;
    if (!client.budget.take(now)) {
        ++overBudget_;
        return Verdict::OverBudget;
    }
    return Verdict::Relay;
}

const VoiceEndpoint* VoiceGate::endpoint(uint32_t clientId) const {
    const auto it = clients_.find(clientId);
    return it == clients_.end() || it->second.stream ? nullptr : &it->second.endpoint;
}

std::shared_ptr<VoiceSink> VoiceGate::sink(uint32_t clientId) const {
    const auto it = clients_.find(clientId);
    return it == clients_.end() ? nullptr : it->second.sink.lock();
}

VoiceGate::Sender VoiceGate::sender(uint32_t clientId, uint16_t virtualServerId, uint32_t address) const {
    const auto it = clients_.find(clientId);
    // Unknown also covers stream clients and records admitted under another virtual server. Only
    // the address is compared, not the port.
    if (it == clients_.end() || it->second.stream || it->second.virtualServerId != virtualServerId) return Sender::Unknown;
    return it->second.endpoint.address == address ? Sender::Recorded : Sender::OtherAddress;
}

}  // namespace Brimwell
