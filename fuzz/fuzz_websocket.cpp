// The WebSocket layer on arbitrary bytes: the decoder fed in pieces whose sizes the input
// picks, under a message cap the input also picks, then the opening-handshake check on the
// same bytes read as an HTTP request. Nothing may crash; no message passes the cap; a text
// message is UTF-8; a fault carries a code the server closes with; an ended decoder takes no
// more bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/Text.h"
#include "platform/HttpRequest.h"
#include "protocol/WebSocket.h"

using namespace Brimwell;
using namespace Brimwell::WebSocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = data[0] % 32 + 1;
    const size_t max = static_cast<size_t>(data[1] % 16) * 64;
    const std::span<const uint8_t> all(data + 2, size - 2);

    Decoder decoder(max);
    bool ended = false;
    for (size_t at = 0; at < all.size() && !ended; at += piece) {
        std::span<const uint8_t> input = all.subspan(at, std::min(piece, all.size() - at));
        while (!ended) {
            const Decoder::Event e = decoder.next(input);
            switch (e.kind) {
                case Decoder::Kind::NeedMore:
                    if (!input.empty()) std::abort();
                    break;
                case Decoder::Kind::Message:
                    if (e.payload.size() > max) std::abort();
                    if (e.opcode == Opcode::Text &&
                        !isValidUtf8({reinterpret_cast<const char*>(e.payload.data()), e.payload.size()}))
                        std::abort();
                    continue;
                case Decoder::Kind::Ping:
                case Decoder::Kind::Pong:
                    if (e.payload.size() > kMaxControlPayload) std::abort();
                    continue;
                case Decoder::Kind::Fault:
                    if (e.code != kCloseProtocolError && e.code != kCloseInvalidData && e.code != kCloseTooBig)
                        std::abort();
                    [[fallthrough]];
                case Decoder::Kind::Close: {
                    ended = true;
                    const size_t left = input.size();
                    if (decoder.next(input).kind != e.kind || input.size() != left) std::abort();
                    continue;
                }
            }
            break;
        }
    }

    HttpRequestParser parser;
    parser.feed(std::string_view(reinterpret_cast<const char*>(all.data()), all.size()));
    if (parser.finish() == HttpRequestParser::Status::Complete) {
        const HandshakeCheck check = checkHandshake(parser.request(), {"https://voice.example.org"});
        if (check.status == 101) {
            const std::string answer = acceptResponse(parser.request());
            if (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
        } else if (serializeResponse(refusal(check)).rfind("HTTP/1.1 ", 0) != 0) {
            std::abort();
        }
    }
    return 0;
}
