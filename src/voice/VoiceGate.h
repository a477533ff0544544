// VoiceGate: per-client admission of voice datagrams that passed the address check: the
// learned endpoint, sticky against another port of the same address, and a datagram budget.
// A client whose voice travels on its control connection (a stream) has the budget and a
// sink instead of an endpoint, and no UDP datagram of its id is ever admitted.
// Not thread-safe: UdpVoiceServer calls it under its endpoints mutex. Owned by UdpVoiceServer.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/TokenBucket.h"
#include "voice/VoiceSink.h"

namespace Brimwell {

// Host byte order.
struct VoiceEndpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const VoiceEndpoint&) const = default;
};

class VoiceGate {
public:
    enum class Verdict : uint8_t { Relay, OverBudget, EndpointHeld };
    // A new endpoint replaces the recorded one only after this long without a datagram from it.
    static constexpr int64_t kEndpointHoldNanos = 10'000'000'000;

    // Applies to clients first heard from afterwards.
    void setBudget(uint32_t perSecond, uint32_t burst) {
        perSecond_ = perSecond;
        burst_ = burst;
    }

    // Records the endpoint of a datagram of `clientId` from `from` at `now` and spends one
    // datagram of its budget. A new record keeps `virtualServerId`: the one whose registry
    // admitted the client, so its later datagrams need no look-up there.
    Verdict admit(uint32_t clientId, VoiceEndpoint from, int64_t now, uint16_t virtualServerId = 0);
    // Makes `clientId` a stream client (replacing what UDP recorded for it).
    void attachSink(uint32_t clientId, std::weak_ptr<VoiceSink> sink);
    // Spends one datagram of a stream client's budget: Relay or OverBudget.
    Verdict admitStream(uint32_t clientId, int64_t now);
    // Where a client's voice goes: a UDP endpoint, or a sink (null when neither or gone).
    const VoiceEndpoint* endpoint(uint32_t clientId) const;
    std::shared_ptr<VoiceSink> sink(uint32_t clientId) const;
    // A datagram of `clientId` naming `virtualServerId` from `address` (host byte order), as the
    // record of the client's first accepted datagram sees it: Recorded when it came the same
    // way, OtherAddress when the client speaks from another address, Unknown without a record
    // for that virtual server.
    enum class Sender : uint8_t { Unknown, Recorded, OtherAddress };
    Sender sender(uint32_t clientId, uint16_t virtualServerId, uint32_t address) const;
    // Client ids are never reused, so a departed client's record would only pile up.
    void forget(uint32_t clientId) { clients_.erase(clientId); }
    size_t size() const { return clients_.size(); }
    uint64_t overBudget() const { return overBudget_; }
    uint64_t held() const { return held_; }

private:
    struct Client {
        VoiceEndpoint endpoint;
        uint16_t virtualServerId = 0;
        int64_t lastHeard = 0;
        TokenBucket budget;
        bool stream = false;
        std::weak_ptr<VoiceSink> sink;
    };

    // The client's record, made (with a full budget) when there is none; `first` tells which.
    Client& record(uint32_t clientId, bool* first = nullptr);

    std::unordered_map<uint32_t, Client> clients_;
    uint32_t perSecond_ = 100;
    uint32_t burst_ = 50;
    uint64_t overBudget_ = 0;
    uint64_t held_ = 0;
};

}  // namespace Brimwell
