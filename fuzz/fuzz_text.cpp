// Text from outside: the strict UTF-8 check and the control-character check against an
// independent decoder, and the escaping for the log, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/Text.h"
#include "vserver/Limits.h"

namespace {

// Decodes by bit patterns and keeps only the shortest form of each scalar value: the
// definition, written differently from the range tables it checks.
bool decode(std::string_view text, std::vector<uint32_t>& out) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t ones = 0;  // leading one bits: the sequence's length, 0 for ASCII
        for (uint8_t mask = 0x80; (lead & mask) != 0 && ones < 5; mask >>= 1) ++ones;
        if (ones == 1 || ones > 4) return false;  // a continuation byte, or no UTF-8 lead
        const size_t length = ones == 0 ? 1 : ones;
        uint32_t cp = lead & (0x7F >> ones);
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<uint32_t> points;
    const bool valid = decode(text, points);
    if (Brimwell::isValidUtf8(text) != valid) std::abort();
    if (valid) {
        bool control = false;
        for (const uint32_t cp : points) control = control || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (Brimwell::hasControlCharacters(text) != control) std::abort();
        const bool nickname = !text.empty() && text.size() <= Brimwell::kMaxNickname && !control;
        if (Brimwell::acceptableNickname(text) != nickname) std::abort();
    } else if (Brimwell::acceptableNickname(text)) {
        std::abort();
    }

    // Escaped: no control byte left, each one replaced by exactly four characters.
    const std::string escaped = Brimwell::escapeControlBytes(text);
    size_t controls = 0;
    for (const char c : text) controls += static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    if (Brimwell::needsEscaping(escaped) || escaped.size() != size + 3 * controls) std::abort();
    if (Brimwell::needsEscaping(text) != (controls != 0)) std::abort();
    return 0;
}
