/*
 * Carries a client session over a WebSocket. Outgoing protocol frames and voice datagrams each
 * leave as one binary message. Incoming bytes are decoded into messages, and each is routed by its
 * first four bytes either to the session or to the voice relay. Pings are answered, and a Close
 * from the browser ends the session. A close from this side first sends a Close frame whose code
 * is chosen from the reason text. closeSent_ lets that frame go out once and stops voice after it.
 */
#include "webclient/WebSocketTransport.h"

#include "base/Logger.h"
#include "protocol/Frame.h"
#include "server/ClientSession.h"
#include "voice/UdpVoiceServer.h"

namespace Brimwell {

namespace {

using WebSocket::Opcode;

// Four fixed leading bytes mark a protocol message; anything else, including a message shorter
// than four bytes, is treated as voice.
bool startsWithMagic(std::span<const uint8_t> message) {
    return message.size() >= 4 && message[0] == 0x43 && message[1] == 0x53 && message[2] == 0x57 && message[3] == 0x42;
}

// The close code that tells the browser why its session ended; the reason travels beside it.
uint16_t closeCode(std::string_view reason) {
    if (reason == "Server shutting down") return WebSocket::kCloseGoingAway;
    if (reason == "Protocol error" || reason == "Version mismatch") return WebSocket::kCloseProtocolError;
    if (reason == "Oversized packet") return WebSocket::kCloseTooBig;
    if (reason == "Send queue overflow" || reason == "Login timeout") return WebSocket::kClosePolicy;
    return WebSocket::kCloseNormal;
}

}  // namespace

WebSocketTransport::WebSocketTransport(Socket socket, std::string peerAddress, UdpVoiceServer& voice)
    : SocketTransport(std::move(socket), std::move(peerAddress)),
      voice_(voice),
      decoder_(kHeaderSize + ClientSession::kMaxPayloadBeforeLogin) {}

bool WebSocketTransport::write(std::span<const uint8_t> frames) { return sendMessage(Opcode::Binary, frames); }

bool WebSocketTransport::sendMessage(Opcode opcode, std::span<const uint8_t> payload) {
    const WebSocket::FrameHeader header = WebSocket::frameHeader(opcode, payload.size());
    return sendBytes(header.view(), payload);
}

void WebSocketTransport::sendClose(uint16_t code, std::string_view reason) {
    // exchange returns the earlier value, so of two threads closing at once only the first sends
    // the frame.
    if (closeSent_.exchange(true)) return;
    sendBytes(WebSocket::closeFrame(code, reason));
}

void WebSocketTransport::close(std::string_view reason) {
    sendClose(closeCode(reason), reason);
    // The Close frame is queued before the socket closes, so it leaves ahead of the shutdown.
    SocketTransport::close(reason);
}

bool WebSocketTransport::deliverVoice(std::span<const uint8_t> datagram) {
    // Voice stops once a Close has gone out, or while more than 65536 bytes (64u << 10) wait to
    // leave. The false return tells the relay the datagram was dropped. A send that fails after
    // this check still returns true.
    if (closeSent_.load(std::memory_order_relaxed) || queuedBytes() > kVoiceBacklog) return false;
    sendMessage(Opcode::Binary, datagram);
    return true;
}

void WebSocketTransport::received(ClientSession& session, const uint8_t* bytes, size_t count) {
    // The flag is touched only by the receiving worker, so the stream is attached exactly once, on
    // the first bytes.
    if (!voiceAttached_) {
        // The session's id is known from its first bytes on; voice for it can only follow a login.
        voiceAttached_ = true;
        voice_.attachStream(session.clientId(), std::static_pointer_cast<WebSocketTransport>(shared_from_this()));
    }
    // A message carries whole frames: one of the largest the session accepts, with its header.
    const bool loggedIn = session.state() == SessionState::Authenticated;
    // The limit is recomputed on every call, so the same decoder accepts the larger post-login
    // messages as soon as the login completes.
    decoder_.setMaxMessage(kHeaderSize + (loggedIn ? kMaxPayload : ClientSession::kMaxPayloadBeforeLogin));
    std::span<const uint8_t> input(bytes, count);
    bool delivered = false;
    // Once the session is closed, any input still left in this call is ignored.
    while (!session.closed()) {
        const WebSocket::Decoder::Event event = decoder_.next(input);
        switch (event.kind) {
            case WebSocket::Decoder::Kind::NeedMore:
                // A message not yet whole counts with the unfinished frames of every session.
                return session.countUnfinished(decoder_.unfinishedBytes(), delivered);
            case WebSocket::Decoder::Kind::Message:
                delivered = true;
                // The Close with UnsupportedData goes out first, so the close that disconnect
                // triggers finds closeSent_ set and adds no second frame.
                if (event.opcode != Opcode::Binary) {
                    log(LogLevel::WARN, "Client {}: text message on the WebSocket \xE2\x80\x93 disconnecting",
                        session.clientId());
                    sendClose(WebSocket::kCloseUnsupportedData, "Binary messages only");
                    return session.disconnect("Protocol error");
                }
                if (startsWithMagic(event.payload)) {
                    session.onMessage(event.payload.data(), event.payload.size());
                } else {
                    voice_.relayStream(session, event.payload);
                }
                break;
            case WebSocket::Decoder::Kind::Ping: sendMessage(Opcode::Pong, event.payload); break;
            case WebSocket::Decoder::Kind::Pong: break;
            case WebSocket::Decoder::Kind::Close:
                // The browser left: the same as a TCP client closing its connection.
                sendClose(event.code == WebSocket::kCloseNoCode ? WebSocket::kCloseNormal : event.code, "");
                return session.disconnect("");
            case WebSocket::Decoder::Kind::Fault:
                log(LogLevel::WARN, "Client {}: WebSocket protocol error: {} \xE2\x80\x93 disconnecting",
                    session.clientId(), event.fault);
                // The fault's own close code and text go to the browser before the session ends as
                // a protocol error.
                sendClose(event.code, event.fault);
                return session.disconnect("Protocol error");
        }
    }
}

}  // namespace Brimwell
