// Client-side WebSocket frames for tests: masked as a browser masks them, with any header bits.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace Brimwell::Test {

// A masked client frame; `extraBits` are ORed into the first byte (reserved bits).
inline std::vector<uint8_t> clientFrame(uint8_t opcode, std::string_view payload, bool fin = true,
                                        uint8_t extraBits = 0) {
    static constexpr uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | extraBits | (opcode & 0x0F)));
    const uint64_t length = payload.size();
    if (length < 126) {
        out.push_back(static_cast<uint8_t>(0x80 | length));
    } else if (length <= 0xFFFF) {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(0x80 | 127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    out.insert(out.end(), kMask, kMask + 4);
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<uint8_t>(payload[i]) ^ kMask[i & 3]);
    return out;
}

}  // namespace Brimwell::Test
