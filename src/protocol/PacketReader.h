// PacketReader: reads codec primitives from one received payload it does not own.
// Used on the thread that handles the frame; lives for one handler call.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace Brimwell {

class PacketReader {
public:
    PacketReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    uint64_t readU64();
    bool readBool() { return readU8() != 0; }
    std::string readString();
    // The next `count` bytes, valid as long as the payload.
    std::span<const uint8_t> readBytes(uint64_t count) { return {take(count), static_cast<size_t>(count)}; }

    bool hasMore() const { return position_ < size_; }
    uint64_t position() const { return position_; }
    uint64_t size() const { return size_; }
    uint64_t remaining() const { return size_ - position_; }

private:
    const uint8_t* take(uint64_t width);

    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};

}  // namespace Brimwell
