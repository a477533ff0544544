/*
 * Implements the server side of the WebSocket protocol on plain bytes: it validates the handshake
 * and builds the 101 or refusal answer, decodes client frames incrementally, and encodes unmasked
 * server frames. Decoder::next() pulls header bytes one at a time into header_ and hands a
 * complete header to startFrame(), which checks it and sets up the payload. It then unmasks the
 * payload into control_ or message_ and calls endFrame() once a frame's payload is complete. Data
 * fragments build up in message_ until the final one, and control frames may arrive between them
 * in their own buffer. A Close or a fault moves the decoder to Ended, after which next() repeats
 * the stored event.
 */
#include "protocol/WebSocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "base/Text.h"

namespace Brimwell::WebSocket {

namespace {

// Appended to the client's key before hashing to form the accept value.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Messages of at most this size keep their buffer between messages; a larger one gives it back.
constexpr size_t kKeptMessageCapacity = 16u << 10;

// Strips spaces and tabs from both ends, since list items in header values may be padded around
// the commas.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether the comma-separated list `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
    // Each pass checks the text before the next comma, and when no comma is left, substr takes the
    // rest. For "keep-alive, Upgrade" the second pass trims to "Upgrade", which matches "upgrade".
    while (true) {
        const size_t comma = value.find(',');
        if (equalNoCase(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

// 16 bytes in base64: 22 characters of the alphabet and the padding.
bool validKey(std::string_view key) {
    // 16 bytes take 24 base64 characters, the last two being padding, so any other length or a
    // missing "==" is refused before the alphabet is checked.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

// The page's own origin, or one the operator listed.
bool originAllowed(const HttpRequest& request, const std::vector<std::string>& allowed) {
    if (fromOwnOrigin(request)) return true;
    const std::string_view origin = headerValue(request, "origin");
    return std::any_of(allowed.begin(), allowed.end(), [&](std::string_view entry) {
        // An entry listed with a trailing slash still matches an Origin sent without one.
        if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
        return equalNoCase(entry, origin);
    });
}

// Example: the bytes 0x01 0x2C give 300.
uint64_t readBigEndian(const uint8_t* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

// Opcodes with bit 0x8 set are control frames: Close, Ping, Pong and the reserved values 0xB to
// 0xF.
bool isControl(Opcode opcode) { return (static_cast<uint8_t>(opcode) & 0x8) != 0; }

// Codes a client may send in a Close frame.
bool validCloseCode(uint16_t code) {
    // Accepts 3000 to 4999, and 1000 to 1014 except 1004, 1005 and 1006. 1005 is what this decoder
    // reports by itself when a Close carries no code.
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

std::string acceptValue(std::string_view key) {
    // The key is used as sent, not base64-decoded. The fixed GUID is appended, the result is
    // hashed with SHA-1, and the 20-byte digest is base64-encoded.
    std::string input(key);
    input += kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Room for the base64 of 20 bytes, 4 * 7 = 28 characters, plus the NUL that EVP_EncodeBlock
    // writes; the returned length excludes the NUL.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

HandshakeCheck checkHandshake(const HttpRequest& request, const std::vector<std::string>& allowedOrigins) {
    // The checks run in this order and the first failure decides the status. The method is cut to
    // 16 characters so a long one cannot bloat the logged reason.
    if (request.method != "GET") return {405, "method " + request.method.substr(0, 16)};
    if (!hasToken(headerValue(request, "upgrade"), "websocket") ||
        !hasToken(headerValue(request, "connection"), "upgrade"))
        return {400, "not a WebSocket upgrade"};
    // Only the exact value "13" passes; anything else gets 426, so refusal() can name the version
    // spoken here.
    if (headerValue(request, "sec-websocket-version") != "13") return {426, "unsupported WebSocket version"};
    if (!validKey(headerValue(request, "sec-websocket-key"))) return {400, "missing or malformed Sec-WebSocket-Key"};
    if (!originAllowed(request, allowedOrigins)) return {403, "origin not allowed"};
    // A default-constructed result means status 101 and an empty reason.
    return {};
}

std::string acceptResponse(const HttpRequest& request) {
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    // Relies on checkHandshake having validated the key; this function checks nothing itself.
    out += acceptValue(headerValue(request, "sec-websocket-key"));
    out += "\r\n\r\n";
    return out;
}

HttpResponse refusal(const HandshakeCheck& check) {
    HttpResponse response;
    response.status = check.status;
    response.contentType = "text/plain; charset=utf-8";
    // Only 426 adds a header; 400 and any other status get the generic body.
    switch (check.status) {
        case 403: response.body = "This origin may not connect.\n"; break;
        case 405: response.body = "WebSocket upgrades use GET.\n"; break;
        case 426:
            response.body = "WebSocket version 13 required.\n";
            response.headers.emplace_back("Sec-WebSocket-Version", "13");
            break;
        default: response.body = "Not a valid WebSocket upgrade.\n"; break;
    }
    return response;
}

// ---- decoder -------------------------------------------------------------------------------

Decoder::Event Decoder::fail(uint16_t code, const char* what) {
    // The fault is stored in ended_, so every later call to next() returns it without touching the
    // input.
    stage_ = Stage::Ended;
    ended_ = Event{};
    ended_.kind = Kind::Fault;
    ended_.code = code;
    ended_.fault = what;
    return ended_;
}

Decoder::Event Decoder::next(std::span<const uint8_t>& input) {
    if (stage_ == Stage::Ended) return ended_;
    // The previous event's payload pointed into message_ or control_, so that memory can be reused
    // only now, on the following call. A finished data message's buffer is cleared, and released
    // entirely if it grew past 16 KiB. While a fragmented message is still open, for example when
    // a control frame was delivered between its fragments, message_ keeps its bytes.
    if (delivered_) {
        // The caller is done with the last message: its buffer is free again.
        delivered_ = false;
        if (!inMessage_) {
            message_.clear();
            if (message_.capacity() > kKeptMessageCapacity) std::vector<uint8_t>().swap(message_);
        }
    }
    while (true) {
        if (stage_ == Stage::Header) {
            // Header bytes are taken one at a time, so a header split across reads resumes where
            // it stopped.
            while (headerHave_ < headerNeed_) {
                if (input.empty()) return {};
                header_[headerHave_++] = input.front();
                input = input.subspan(1);
                if (headerHave_ == 2) {
                    const uint8_t lengthCode = header_[1] & 0x7F;
                    // Once the second byte is in, the full header size is known: 2 plus 0, 2 or 8
                    // extended length bytes plus 4 mask bytes, so 6, 8 or 14 in all. For length
                    // code 126 the header is 8 bytes.
                    headerNeed_ = 2 + (lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0) + 4;
                    // Client frames must set the mask bit, and this is checked as soon as the
                    // second byte arrives.
                    if ((header_[1] & 0x80) == 0) return fail(kCloseProtocolError, "unmasked client frame");
                }
            }
            // An event of kind NeedMore from startFrame means the header passed its checks.
            if (Event event = startFrame(); event.kind != Kind::NeedMore) return event;
            // An empty frame has no payload to wait for, so it ends here. A non-final empty
            // fragment produces no event, so the loop continues with the next header.
            if (remaining_ == 0) {
                if (Event event = endFrame(); event.kind != Kind::NeedMore) return event;
                continue;
            }
        }
        if (input.empty()) return {};
        // Payload: copy and unmask what has arrived of the current frame.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, input.size()));
        uint8_t* out;
        if (isControl(opcode_)) {
            // control_ cannot overflow here, because startFrame refused control payloads over 125
            // bytes.
            out = control_.data() + controlSize_;
            controlSize_ += take;
        } else {
            const size_t at = message_.size();
            message_.resize(at + take);
            out = message_.data() + at;
        }
        // The mask index carries across calls. With maskAt_ 3 and take 2, the bytes use mask_[3]
        // and mask_[0], and maskAt_ becomes 1.
        for (size_t i = 0; i < take; ++i) out[i] = input[i] ^ mask_[(maskAt_ + i) & 3];
        maskAt_ = (maskAt_ + take) & 3;
        remaining_ -= take;
        input = input.subspan(take);
        if (remaining_ == 0) {
            if (Event event = endFrame(); event.kind != Kind::NeedMore) return event;
        }
    }
}

Decoder::Event Decoder::startFrame() {
    // The fields are set before the checks. A failing check moves the decoder to Ended, so
    // half-set frame state is never used.
    fin_ = (header_[0] & 0x80) != 0;
    opcode_ = static_cast<Opcode>(header_[0] & 0x0F);
    const uint8_t lengthCode = header_[1] & 0x7F;
    // headerNeed_ is still 6, 8 or 14 here, which gives 0, 2 or 8 length bytes; it is reset to 2
    // just below for the next header.
    const size_t lengthBytes = headerNeed_ - 6;
    const uint64_t length = lengthBytes == 0 ? lengthCode : readBigEndian(&header_[2], lengthBytes);
    std::memcpy(mask_.data(), &header_[2 + lengthBytes], 4);
    headerHave_ = 0;
    headerNeed_ = 2;
    stage_ = Stage::Payload;
    maskAt_ = 0;
    remaining_ = length;

    if ((header_[0] & 0x70) != 0) return fail(kCloseProtocolError, "reserved bits set");
    switch (opcode_) {
        case Opcode::Continuation:
        case Opcode::Text:
        case Opcode::Binary:
        case Opcode::Close:
        case Opcode::Ping:
        case Opcode::Pong: break;
        default: return fail(kCloseProtocolError, "reserved opcode");
    }
    // Each length must use its smallest encoding: the 2-byte form only for 126 to 65535, and the
    // 8-byte form only above 65535.
    if ((lengthBytes == 2 && length < 126) || (lengthBytes == 8 && length <= 0xFFFF))
        return fail(kCloseProtocolError, "length not in its shortest form");
    if (lengthBytes == 8 && (length >> 63) != 0) return fail(kCloseProtocolError, "length over 63 bits");
    if (isControl(opcode_)) {
        if (!fin_) return fail(kCloseProtocolError, "fragmented control frame");
        if (length > kMaxControlPayload) return fail(kCloseProtocolError, "control frame over 125 bytes");
        // Control frames never touch message_, so one can arrive between the fragments of a data
        // message.
        controlSize_ = 0;
        return {};
    }
    // A continuation needs an open message, and a new Text or Binary frame needs none to be open.
    // The first frame's opcode decides the type of the whole message.
    if (opcode_ == Opcode::Continuation) {
        if (!inMessage_) return fail(kCloseProtocolError, "continuation without a message");
    } else {
        if (inMessage_) return fail(kCloseProtocolError, "new message inside a fragmented one");
        inMessage_ = true;
        messageOpcode_ = opcode_;
    }
    // The buffer grows as bytes arrive, never on a length alone.
    if (length > maxMessage_ - std::min(maxMessage_, message_.size())) return fail(kCloseTooBig, "message too big");
    return {};
}

Decoder::Event Decoder::endFrame() {
    stage_ = Stage::Header;
    Event event;
    if (isControl(opcode_)) {
        // Ping and Pong payloads point into control_. They stay valid until the next call, which
        // is when delivered_ lets the buffers be reused.
        event.payload = std::span<const uint8_t>(control_.data(), controlSize_);
        delivered_ = true;
        switch (opcode_) {
            case Opcode::Ping: event.kind = Kind::Ping; return event;
            case Opcode::Pong: event.kind = Kind::Pong; return event;
            default: break;
        }
        // Close: an optional code, then an optional UTF-8 reason.
        if (controlSize_ == 1) return fail(kCloseProtocolError, "close payload of one byte");
        event.kind = Kind::Close;
        event.code = kCloseNoCode;
        if (controlSize_ >= 2) {
            // The code is big-endian: the bytes 0x03 0xE8 give 1000.
            event.code = static_cast<uint16_t>((control_[0] << 8) | control_[1]);
            if (!validCloseCode(event.code)) return fail(kCloseProtocolError, "invalid close code");
            const std::string_view reason(reinterpret_cast<const char*>(control_.data() + 2), controlSize_ - 2);
            if (!isValidUtf8(reason)) return fail(kCloseInvalidData, "close reason not UTF-8");
        }
        // After a Close the decoder stops. ended_ keeps the event without its payload, so repeated
        // calls do not point into control_.
        stage_ = Stage::Ended;
        ended_ = event;
        ended_.payload = {};
        return event;
    }
    // A non-final fragment returns an event of kind NeedMore, so next() keeps reading.
    if (!fin_) return {};
    inMessage_ = false;
    // UTF-8 is checked on the whole joined message, so a character split across two fragments is
    // accepted.
    if (messageOpcode_ == Opcode::Text &&
        !isValidUtf8(std::string_view(reinterpret_cast<const char*>(message_.data()), message_.size())))
        return fail(kCloseInvalidData, "text message not UTF-8");
    event.kind = Kind::Message;
    event.opcode = messageOpcode_;
    // Valid until the next call to next(), which clears message_ before anything else.
    event.payload = message_;
    delivered_ = true;
    return event;
}

// ---- encoder -------------------------------------------------------------------------------

FrameHeader frameHeader(Opcode opcode, uint64_t length) {
    FrameHeader h;
    // FIN is always set and the mask bit never is, so server frames are sent whole and unmasked.
    h.bytes[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
    // Uses the same thresholds the decoder enforces: a 300-byte payload gives 126, then 0x01 0x2C,
    // in a 4-byte header.
    if (length < 126) {
        h.bytes[1] = static_cast<uint8_t>(length);
        h.size = 2;
    } else if (length <= 0xFFFF) {
        h.bytes[1] = 126;
        h.bytes[2] = static_cast<uint8_t>(length >> 8);
        h.bytes[3] = static_cast<uint8_t>(length);
        h.size = 4;
    } else {
        h.bytes[1] = 127;
        // The 8 length bytes are big-endian, most significant byte first.
        for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<uint8_t>(length >> (8 * (7 - i)));
        h.size = 10;
    }
    return h;
}

std::vector<uint8_t> frame(Opcode opcode, std::span<const uint8_t> payload) {
    const FrameHeader h = frameHeader(opcode, payload.size());
    std::vector<uint8_t> out;
    out.reserve(h.size + payload.size());
    out.insert(out.end(), h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(h.size));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> closeFrame(uint16_t code, std::string_view reason) {
    // Two of the 125 control payload bytes go to the code, which leaves at most 123 bytes for the
    // reason.
    reason = utf8Prefix(reason, kMaxControlPayload - 2);
    std::vector<uint8_t> payload;
    payload.reserve(2 + reason.size());
    payload.push_back(static_cast<uint8_t>(code >> 8));
    payload.push_back(static_cast<uint8_t>(code));
    payload.insert(payload.end(), reason.begin(), reason.end());
    return frame(Opcode::Close, payload);
}

}  // namespace Brimwell::WebSocket
