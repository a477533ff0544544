// PacketWriter: builds one outgoing frame from codec primitives.
// Owned by the thread building the frame; build() may be called more than once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace Brimwell {

class PacketWriter {
public:
    explicit PacketWriter(uint16_t type) : type_(type) { payload_.reserve(256); }

    PacketWriter& writeU8(uint8_t value) {
        payload_.push_back(value);
        return *this;
    }
    PacketWriter& writeU16(uint16_t value);
    PacketWriter& writeU32(uint32_t value);
    PacketWriter& writeU64(uint64_t value);
    PacketWriter& writeBool(bool value) { return writeU8(value ? 1 : 0); }
    // Throws std::length_error "String too long" above 0xFFFF bytes.
    PacketWriter& writeString(std::string_view text);
    PacketWriter& writeBytes(const void* data, size_t size);

    std::vector<uint8_t> build() const;

    uint16_t type() const { return type_; }
    const std::vector<uint8_t>& payload() const { return payload_; }

private:
    uint16_t type_;
    uint8_t flags_ = 0;
    std::vector<uint8_t> payload_;
};

}  // namespace Brimwell
