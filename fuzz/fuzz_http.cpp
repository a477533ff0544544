// The panel's request parser on arbitrary bytes, fed in pieces whose sizes the input picks,
// then the form decoder on the same bytes. Neither may crash, and a request never grows past
// the parser's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/HttpRequest.h"

using namespace Brimwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 64 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    HttpRequestParser parser;
    for (size_t at = 0; at < bytes.size() && parser.status() == HttpRequestParser::Status::NeedMore; at += piece) {
        parser.feed(bytes.substr(at, piece));
    }
    parser.finish();
    const HttpRequest& request = parser.request();
    if (request.headers.size() > HttpRequestParser::kMaxHeaders) std::abort();
    if (request.body.size() > static_cast<size_t>(HttpRequestParser::kMaxBody)) std::abort();
    if (request.path.find('?') != std::string::npos) std::abort();
    for (const auto& [name, value] : request.query) {
        if (name.size() + value.size() > HttpRequestParser::kMaxLine) std::abort();  // from the request line
    }
    for (const auto& [name, value] : parseForm(bytes)) {
        if (name.size() > bytes.size() || value.size() > bytes.size()) std::abort();
    }
    return 0;
}
