/*
 * Tests the WebSocket layer in three parts. checkHandshake judges an HTTP upgrade request and
 * returns a status with a reason, and acceptResponse, refusal and serializeResponse build the
 * replies. Decoder turns client bytes into events; decodeAll feeds it the same stream in chunks of
 * several sizes so the results cannot depend on read boundaries. The encoder's frameHeader and
 * closeFrame are then checked byte for byte. A Decoder keeps state across calls, so its cap can
 * change between frames, and once ended it keeps returning the same Close or Fault.
 */
#include "protocol/WebSocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/WebSocketFrames.h"

namespace Brimwell {
namespace {

using namespace WebSocket;
using Test::clientFrame;
using Kind = Decoder::Kind;

TEST(WebSocketHandshake, AcceptValueOfTheRfcExample) {
    // acceptValue depends on the key alone, so a known key must map to one fixed string.
    EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

HttpRequest upgrade(std::initializer_list<std::pair<std::string, std::string>> changes) {
    HttpRequest r;
    r.method = "GET";
    r.path = "/ws";
    r.headers = {{"host", "chat.example.org:9382"},
                 {"upgrade", "websocket"},
                 {"connection", "Upgrade"},
                 {"sec-websocket-version", "13"},
                 {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"origin", "http://chat.example.org:9382"}};
    for (const auto& [name, value] : changes) {
        if (name == "method") {
            r.method = value;
        } else if (value == "<none>") {
            r.headers.erase(name);
        } else {
            r.headers[name] = value;
        }
    }
    return r;
}

TEST(WebSocketHandshake, ChecksEachRuleInTurn) {
    struct Case {
        const char* what;
        HttpRequest request;
        std::vector<std::string> allowed;
        int status;
    };
    const std::vector<std::string> none;
    // Expected statuses: 405 for a method other than GET; 400 for a bad Upgrade, Connection or
    // key; 426 for a missing or wrong version; 403 for a refused origin; 101 when every rule
    // passes. The short key is 20 base64 characters, which decode to 15 bytes instead of 16.
    const std::vector<Case> cases = {
        {"as a browser sends it", upgrade({}), none, 101},
        {"Firefox's connection list", upgrade({{"connection", "keep-alive, Upgrade"}}), none, 101},
        {"tokens in any case", upgrade({{"upgrade", "WebSocket"}, {"connection", "upgrade"}}), none, 101},
        {"POST", upgrade({{"method", "POST"}}), none, 405},
        {"no Upgrade", upgrade({{"upgrade", "<none>"}}), none, 400},
        {"Upgrade to something else", upgrade({{"upgrade", "h2c"}}), none, 400},
        {"Connection without upgrade", upgrade({{"connection", "keep-alive"}}), none, 400},
        {"version 8", upgrade({{"sec-websocket-version", "8"}}), none, 426},
        {"no version", upgrade({{"sec-websocket-version", "<none>"}}), none, 426},
        {"no key", upgrade({{"sec-websocket-key", "<none>"}}), none, 400},
        {"key of 15 bytes", upgrade({{"sec-websocket-key", "dGhlIHNhbXBsZSBub25j"}}), none, 400},
        {"key with a bad character", upgrade({{"sec-websocket-key", "dGhlIHNhbXBsZSBub25*ZQ=="}}), none, 400},
        {"https page behind a proxy that says so",
         upgrade({{"origin", "https://chat.example.org:9382"}, {"x-forwarded-proto", "https"}}), none, 101},
        {"https origin the proxy did not vouch for", upgrade({{"origin", "https://chat.example.org:9382"}}), none, 403},
        {"origin in upper case", upgrade({{"origin", "HTTP://Chat.Example.ORG:9382"}}), none, 101},
        {"no Origin: not a browser", upgrade({{"origin", "<none>"}}), none, 101},
        {"foreign origin", upgrade({{"origin", "http://evil.example"}}), none, 403},
        {"same host, other port", upgrade({{"origin", "http://chat.example.org:9383"}}), none, 403},
        {"host as a prefix", upgrade({{"origin", "http://chat.example.org:9382.evil.example"}}), none, 403},
        {"opaque origin", upgrade({{"origin", "null"}}), none, 403},
        {"no Host to compare with", upgrade({{"host", "<none>"}}), none, 403},
        {"listed origin", upgrade({{"origin", "https://voice.example.org"}}), {"https://voice.example.org/"}, 101},
        {"own host still allowed with a list", upgrade({}), {"https://voice.example.org"}, 101},
        {"unlisted origin with a list", upgrade({{"origin", "https://other.example.org"}}),
         {"https://voice.example.org"}, 403},
    };
    // An origin passes when scheme, host and port equal the Host header, compared without case and
    // as a whole, not as a prefix. https counts only when x-forwarded-proto says so. A missing
    // Origin passes, while "null" or a missing Host fails. Entries in the allowed list match even
    // with a trailing slash.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HandshakeCheck check = checkHandshake(c.request, c.allowed);
        EXPECT_EQ(check.status, c.status) << check.reason;
        // A reason is given exactly when the request is refused.
        EXPECT_EQ(check.reason.empty(), c.status == 101);
    }
}

TEST(WebSocketHandshake, AnswersNameWhatTheClientNeeds) {
    EXPECT_EQ(acceptResponse(upgrade({})),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // refusal builds the response from a check result; a 426 must also name version 13 so the
    // client can retry with it.
    const std::string version = serializeResponse(refusal({426, "version"}));
    EXPECT_EQ(version.rfind("HTTP/1.1 426 Upgrade Required\r\n", 0), 0u) << version;
    EXPECT_NE(version.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
    EXPECT_EQ(serializeResponse(refusal({403, "origin"})).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
}

// ---- decoder -------------------------------------------------------------------------------

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// What the decoder made of a stream: "message:binary:<payload>", "ping:<payload>",
// "close:<code>:<reason>", "fault:<code>".
std::vector<std::string> decodeAll(const std::vector<uint8_t>& stream, size_t chunk, size_t max = 1000) {
    // A fresh decoder per stream, with the given message cap.
    Decoder decoder(max);
    std::vector<std::string> events;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        // The last chunk may be shorter than the others.
        std::span<const uint8_t> input(stream.data() + at, std::min(chunk, stream.size() - at));
        while (true) {
            // next advances input past what it takes; on NeedMore the inner loop ends and the next
            // chunk is fed.
            const Decoder::Event e = decoder.next(input);
            const std::string payload(e.payload.begin(), e.payload.end());
            if (e.kind == Kind::NeedMore) break;
            if (e.kind == Kind::Message)
                events.push_back(std::string("message:") + (e.opcode == Opcode::Text ? "text:" : "binary:") + payload);
            if (e.kind == Kind::Ping) events.push_back("ping:" + payload);
            if (e.kind == Kind::Pong) events.push_back("pong:" + payload);
            if (e.kind == Kind::Close || e.kind == Kind::Fault) {
                // For a close the payload's first two bytes are the code already given in e.code,
                // so only the text after them is shown, as in close:1000:bye. The min keeps substr
                // in range for an empty close payload.
                events.push_back((e.kind == Kind::Close ? "close:" : "fault:") + std::to_string(e.code) +
                                 (e.kind == Kind::Close ? ":" + payload.substr(std::min<size_t>(2, payload.size())) : ""));
                // Ended: nothing more is taken, and the same answer comes again.
                const size_t left = input.size();
                EXPECT_EQ(decoder.next(input).kind, e.kind);
                EXPECT_EQ(input.size(), left);
                // Returning here drops any frame after the close, which the close-then-late case
                // relies on.
                return events;
            }
        }
    }
    return events;
}

TEST(WebSocketDecoder, FramesAsTheRfcRulesThem) {
    const std::string big(70000, 'b');
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        std::vector<std::string> events;
        size_t max = 1000;
    };
    // Fault codes as expected: 1002 for protocol breaches, 1009 for a message over the cap, 1007
    // for text or a close reason that is not valid UTF-8. Control frames may not be fragmented or
    // exceed 125 bytes, lengths must use the shortest form, and a close without a code reports
    // 1005 while 1005 sent on the wire is refused. The cap counts fragments together, so 600 + 401
    // = 1001 fails while 1000 passes.
    const std::vector<Case> cases = {
        {"one binary message", clientFrame(0x2, "abc"), {"message:binary:abc"}},
        {"an empty message", clientFrame(0x2, ""), {"message:binary:"}},
        {"a text message", clientFrame(0x1, "h" + euro), {"message:text:h" + euro}},
        {"two in one read", clientFrame(0x2, "a") + clientFrame(0x2, "b"), {"message:binary:a", "message:binary:b"}},
        {"fragments with a ping between",
         clientFrame(0x2, "ab", false) + clientFrame(0x9, "p") + clientFrame(0x0, "cd", false) + clientFrame(0x0, "e"),
         {"ping:p", "message:binary:abcde"}},
        {"a character split over fragments", clientFrame(0x1, euro.substr(0, 1), false) + clientFrame(0x0, euro.substr(1)),
         {"message:text:" + euro}},
        {"16-bit length", clientFrame(0x2, std::string(126, 'x')), {"message:binary:" + std::string(126, 'x')}},
        {"64-bit length", clientFrame(0x2, big), {"message:binary:" + big}, 100000},
        {"pong", clientFrame(0xA, "x"), {"pong:x"}},
        {"close with code and reason", clientFrame(0x8, std::string("\x03\xE8", 2) + "bye") + clientFrame(0x2, "late"),
         {"close:1000:bye"}},
        {"close without a code", clientFrame(0x8, ""), {"close:1005:"}},
        {"close with an application code", clientFrame(0x8, std::string("\x0F\xA0", 2)), {"close:4000:"}},

        {"unmasked frame", {0x82, 0x01, 'a'}, {"fault:1002"}},
        {"reserved bit", clientFrame(0x2, "a", true, 0x40), {"fault:1002"}},
        {"reserved data opcode", clientFrame(0x3, "a"), {"fault:1002"}},
        {"reserved control opcode", clientFrame(0xB, "a"), {"fault:1002"}},
        {"fragmented ping", clientFrame(0x9, "a", false), {"fault:1002"}},
        {"ping of 126 bytes", clientFrame(0x9, std::string(126, 'p')), {"fault:1002"}},
        {"continuation first", clientFrame(0x0, "a"), {"fault:1002"}},
        {"new message inside a fragmented one", clientFrame(0x2, "a", false) + clientFrame(0x2, "b"), {"fault:1002"}},
        {"length 5 in the 16-bit form", {0x82, 0xFE, 0x00, 0x05, 0, 0, 0, 0, 1, 2, 3, 4, 5}, {"fault:1002"}},
        {"length with the top bit set", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, {"fault:1002"}},
        {"message over the cap", clientFrame(0x2, std::string(1001, 'x')), {"fault:1009"}},
        {"message at the cap", clientFrame(0x2, std::string(1000, 'x')), {"message:binary:" + std::string(1000, 'x')}},
        {"fragments over the cap together", clientFrame(0x2, std::string(600, 'x'), false) + clientFrame(0x0, std::string(401, 'x')),
         {"fault:1009"}},
        {"text not UTF-8", clientFrame(0x1, "\xC3\x28"), {"fault:1007"}},
        {"text ending inside a character", clientFrame(0x1, euro.substr(0, 2)), {"fault:1007"}},
        {"close of one byte", clientFrame(0x8, "\x03"), {"fault:1002"}},
        {"close code 1005 on the wire", clientFrame(0x8, std::string("\x03\xED", 2)), {"fault:1002"}},
        {"close code 999", clientFrame(0x8, std::string("\x03\xE7", 2)), {"fault:1002"}},
        {"close reason not UTF-8", clientFrame(0x8, std::string("\x03\xE8\xFF", 3)), {"fault:1007"}},
    };
    for (const Case& c : cases) {
        // Each stream is decoded whole, byte by byte and in 7-byte chunks, splitting headers,
        // masks and UTF-8 characters at different places; all three must give the same events.
        for (size_t chunk : {c.stream.size(), size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk));
            EXPECT_EQ(decodeAll(c.stream, chunk, c.max), c.events);
        }
    }
}

TEST(WebSocketDecoder, AFaultStopsBeforeTheBytesOfTheFrame) {
    // An oversized frame is refused on its header: nothing of the payload needs to arrive.
    Decoder decoder(10);
    // 0xFE sets the mask bit with the 16-bit length marker. The length 0x1000 is 4096 bytes
    // against a cap of 10, and the four mask bytes complete the header with no payload sent.
    const std::vector<uint8_t> header = {0x82, 0xFE, 0x10, 0x00, 1, 2, 3, 4};
    std::span<const uint8_t> input(header);
    const Decoder::Event e = decoder.next(input);
    EXPECT_EQ(e.kind, Kind::Fault);
    EXPECT_EQ(e.code, kCloseTooBig);
    EXPECT_STREQ(e.fault, "message too big");
}

TEST(WebSocketDecoder, RaisedCapAppliesToTheNextFrame) {
    Decoder decoder(4);
    std::vector<uint8_t> stream = clientFrame(0x2, "abcd") + clientFrame(0x2, "abcdefgh");
    std::span<const uint8_t> input(stream);
    EXPECT_EQ(decoder.next(input).kind, Kind::Message);
    // The new cap applies from the next frame read, so the 8-byte message that would fail under 4
    // now passes.
    decoder.setMaxMessage(8);
    const Decoder::Event e = decoder.next(input);
    ASSERT_EQ(e.kind, Kind::Message);
    EXPECT_EQ(e.payload.size(), 8u);
}

// ---- encoder -------------------------------------------------------------------------------

TEST(WebSocketEncoder, HeadersUseTheShortestLengthForm) {
    struct Case {
        uint64_t length;
        std::vector<uint8_t> header;
    };
    // Server frames are unmasked, and 0x82 is a final binary frame. Lengths up to 125 fit the
    // second byte, up to 65535 take 126 and two big-endian bytes, and larger ones take 127 and
    // eight, so 0x400000 + 12 ends in 00 40 00 0C.
    const std::vector<Case> cases = {
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {65535, {0x82, 126, 0xFF, 0xFF}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0x400000 + 12, {0x82, 127, 0, 0, 0, 0, 0, 0x40, 0, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const FrameHeader h = frameHeader(Opcode::Binary, c.length);
        EXPECT_EQ(std::vector<uint8_t>(h.view().begin(), h.view().end()), c.header);
    }
}

TEST(WebSocketEncoder, CloseReasonIsCutOnACharacter) {
    // 0x88 is a final close frame; 0x0E is 14, the two code bytes 03 E8 (1000) plus the 12 bytes
    // of the reason.
    EXPECT_EQ(closeFrame(kCloseNormal, "Kicked: spam"), bytes(std::string("\x88\x0E\x03\xE8", 4) + "Kicked: spam"));
    // 41 three-byte characters are 123 bytes: the 42nd does not fit, nor any part of it.
    std::string reason;
    for (int i = 0; i < 42; ++i) reason += "\xE2\x82\xAC";
    const std::vector<uint8_t> f = closeFrame(kClosePolicy, reason);
    // Two header bytes and a full 125-byte payload, the largest a control frame may carry.
    ASSERT_EQ(f.size(), 2u + 125u);
    EXPECT_EQ(f[1], 125);
    // Offset 4 skips the two header bytes and the two code bytes.
    EXPECT_EQ(std::string(f.begin() + 4, f.end()), reason.substr(0, 123));
}

}  // namespace
}  // namespace Brimwell
