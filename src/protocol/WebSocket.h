// WebSocket: the server's side of RFC 6455 without sockets: the opening handshake checked
// against the allowed origins, a decoder for what a browser sends and an encoder for what the
// server sends. The web client's transport feeds bytes in and writes what comes out.
// Pure functions; a Decoder belongs to one connection and is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HttpRequest.h"

namespace Brimwell::WebSocket {

enum class Opcode : uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// Close codes: those the server sends, and 1005 for a Close that named none.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseUnsupportedData = 1003;
inline constexpr uint16_t kCloseNoCode = 1005;
inline constexpr uint16_t kCloseInvalidData = 1007;
inline constexpr uint16_t kClosePolicy = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseInternalError = 1011;

// A control frame's payload, and so a Close reason with its two code bytes.
inline constexpr size_t kMaxControlPayload = 125;

// ---- opening handshake ---------------------------------------------------------------------

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string acceptValue(std::string_view key);

struct HandshakeCheck {
    int status = 101;    // 101 accepted; otherwise the HTTP status of the refusal
    std::string reason;  // why it was refused, for the log
};

// Whether `request` may open a WebSocket: GET, the Upgrade and Connection tokens, version 13,
// a key of 16 bytes in base64, and an Origin naming the Host it was sent to or one of
// `allowedOrigins` (a request without Origin comes from no browser and passes).
HandshakeCheck checkHandshake(const HttpRequest& request, const std::vector<std::string>& allowedOrigins);

// The 101 answer to a request that passed the check.
std::string acceptResponse(const HttpRequest& request);

// The answer to a request that did not (426 names the version spoken here).
HttpResponse refusal(const HandshakeCheck& check);

// ---- frames from the client ----------------------------------------------------------------

class Decoder {
public:
    enum class Kind : uint8_t { NeedMore, Message, Ping, Pong, Close, Fault };
    struct Event {
        Kind kind = Kind::NeedMore;
        Opcode opcode = Opcode::Binary;    // Message: Text or Binary
        std::span<const uint8_t> payload;  // Message, Ping, Pong, Close: valid until the next call
        uint16_t code = 0;                 // Close: the client's code (1005 when none); Fault: the code to close with
        const char* fault = "";            // Fault: what was wrong, for the log
    };

    // Messages (all fragments together) of more than `maxMessage` bytes are a fault (1009).
    explicit Decoder(size_t maxMessage) : maxMessage_(maxMessage) {}

    // Applies from the next frame on.
    void setMaxMessage(size_t maxMessage) { maxMessage_ = maxMessage; }

    // Takes bytes from the front of `input` until one event is complete (NeedMore when
    // `input` ran out first). After a Close or a Fault it takes nothing and returns the same.
    Event next(std::span<const uint8_t>& input);

    // Memory held for a data message begun but not yet whole (0 between messages).
    size_t unfinishedBytes() const { return inMessage_ ? message_.capacity() : 0; }

private:
    enum class Stage : uint8_t { Header, Payload, Ended };

    Event fail(uint16_t code, const char* what);
    // The header is complete in header_: checks it and sets up the payload.
    Event startFrame();
    Event endFrame();

    size_t maxMessage_;
    Stage stage_ = Stage::Header;
    Event ended_;

    std::array<uint8_t, 14> header_{};
    size_t headerHave_ = 0;
    size_t headerNeed_ = 2;

    Opcode opcode_ = Opcode::Binary;  // of the current frame
    bool fin_ = false;
    std::array<uint8_t, 4> mask_{};
    uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
    size_t maskAt_ = 0;

    bool inMessage_ = false;  // a fragmented message is open
    Opcode messageOpcode_ = Opcode::Binary;
    bool delivered_ = false;  // the last event pointed into message_ or control_
    std::vector<uint8_t> message_;
    std::array<uint8_t, kMaxControlPayload> control_{};
    size_t controlSize_ = 0;
};

// ---- frames from the server ----------------------------------------------------------------

// The header of a final, unmasked server frame of `length` payload bytes (2, 4 or 10 bytes).
struct FrameHeader {
    std::array<uint8_t, 10> bytes{};
    size_t size = 0;
    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};
FrameHeader frameHeader(Opcode opcode, uint64_t length);

// A whole server frame.
std::vector<uint8_t> frame(Opcode opcode, std::span<const uint8_t> payload);

// A Close frame with `code` and as much of `reason` as fits, cut on a UTF-8 boundary.
std::vector<uint8_t> closeFrame(uint16_t code, std::string_view reason);

}  // namespace Brimwell::WebSocket
