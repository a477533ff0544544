// Frame header constants of the control connection and the Bot API, and header decoding
// (the rules a header must meet are FrameDecoder's).
// Pure functions; used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Brimwell {

inline constexpr uint32_t kFrameMagic = 0x42575343;
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr uint32_t kMaxPayload = 0x400000;
inline constexpr size_t kHeaderSize = 12;

struct FrameHeader {
    uint32_t magic;
    uint8_t version;
    uint16_t type;
    uint32_t length;
    uint8_t flags;
};

inline uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t loadU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// p must point at kHeaderSize readable bytes.
inline FrameHeader decodeHeader(const uint8_t* p) {
    return FrameHeader{loadU32(p), p[4], loadU16(p + 5), loadU32(p + 7), p[11]};
}

}  // namespace Brimwell
