/*
 * Reads little-endian integers and 16-bit-length-prefixed strings from a borrowed byte range by
 * advancing one cursor, and every read goes through take(), which bounds-checks before moving.
 */
#include "protocol/PacketReader.h"

#include "protocol/Frame.h"

namespace Brimwell {

const uint8_t* PacketReader::take(uint64_t width) {
    // The width is compared against what is left, not position plus width, so a huge width cannot
    // wrap around; on failure the cursor stays where it was.
    if (width > size_ - position_) throw std::runtime_error("PacketReader: buffer underflow");
    const uint8_t* p = data_ + position_;
    position_ += width;
    return p;
}

uint8_t PacketReader::readU8() { return *take(1); }

uint16_t PacketReader::readU16() { return loadU16(take(2)); }

uint32_t PacketReader::readU32() { return loadU32(take(4)); }

uint64_t PacketReader::readU64() {
    const uint8_t* p = take(8);
    return uint64_t(loadU32(p)) | (uint64_t(loadU32(p + 4)) << 32);
}

std::string PacketReader::readString() {
    const uint16_t count = readU16();
    const uint8_t* p = take(count);
    return std::string(reinterpret_cast<const char*>(p), count);
}

}  // namespace Brimwell
