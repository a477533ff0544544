// VoiceSink: a client that takes its voice over its control connection (a browser on the web
// client's WebSocket) instead of UDP. The relay calls deliverVoice from its receive thread and
// from the workers relaying a browser's voice; it never blocks. Registered with the relay per
// client id and held there weakly; owned by the client's connection.
#pragma once

#include <cstdint>
#include <span>

namespace Brimwell {

class VoiceSink {
public:
    virtual ~VoiceSink() = default;

    // One whole voice datagram; false when the client's backlog is full and it was dropped.
    virtual bool deliverVoice(std::span<const uint8_t> datagram) = 0;

protected:
    VoiceSink() = default;
    VoiceSink(const VoiceSink&) = default;
    VoiceSink& operator=(const VoiceSink&) = default;
};

}  // namespace Brimwell
