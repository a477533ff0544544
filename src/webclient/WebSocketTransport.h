// WebSocketTransport: a browser's connection on the epoll core: the client protocol's frames
// as WebSocket binary messages both ways, voice datagrams on the same connection to and from
// the relay, pings and the close handshake. write/close/deliverVoice from any thread; received
// from the one worker holding the receive. Shared by its session, the network core and (weakly)
// the relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/WebSocket.h"
#include "server/SocketTransport.h"
#include "voice/VoiceSink.h"

namespace Brimwell {

class UdpVoiceServer;

class WebSocketTransport final : public SocketTransport, public VoiceSink {
public:
    // Voice still waiting to leave past this is dropped: late voice is useless, and voice
    // alone must never push a session over its send cap.
    static constexpr size_t kVoiceBacklog = 64u << 10;

    WebSocketTransport(Socket socket, std::string peerAddress, UdpVoiceServer& voice);

    bool write(std::span<const uint8_t> frames) override;
    void close(std::string_view reason) override;
    void received(ClientSession& session, const uint8_t* bytes, size_t count) override;
    bool deliverVoice(std::span<const uint8_t> datagram) override;

private:
    bool sendMessage(WebSocket::Opcode opcode, std::span<const uint8_t> payload);
    // The Close frame goes out once; a second one is dropped.
    void sendClose(uint16_t code, std::string_view reason);

    UdpVoiceServer& voice_;
    // The receiving worker's.
    WebSocket::Decoder decoder_;
    bool voiceAttached_ = false;
    std::atomic<bool> closeSent_{false};
};

}  // namespace Brimwell
