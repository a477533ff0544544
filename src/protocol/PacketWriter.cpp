/*
 * Appends little-endian integers, 16-bit-length-prefixed strings and raw bytes to a growing
 * payload, and each call returns the writer so calls can be chained. build() puts a frame header
 * in front of the payload: magic, protocol version, type, payload length and flags. build() only
 * reads the payload, so the same writer gives the same frame each time it is called.
 */
#include "protocol/PacketWriter.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/Frame.h"

namespace Brimwell {

namespace {
template <typename T>
void appendLittleEndian(std::vector<uint8_t>& out, T value) {
    // Lowest byte first: a uint16_t 0x1234 is written as 0x34 then 0x12.
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
}  // namespace

PacketWriter& PacketWriter::writeU16(uint16_t value) {
    appendLittleEndian(payload_, value);
    return *this;
}

PacketWriter& PacketWriter::writeU32(uint32_t value) {
    appendLittleEndian(payload_, value);
    return *this;
}

PacketWriter& PacketWriter::writeU64(uint64_t value) {
    appendLittleEndian(payload_, value);
    return *this;
}

PacketWriter& PacketWriter::writeString(std::string_view text) {
    // The length is written as a uint16_t, so 65535 bytes is the most a string can carry.
    if (text.size() > 0xFFFF) throw std::length_error("String too long");
    writeU16(static_cast<uint16_t>(text.size()));
    return writeBytes(text.data(), text.size());
}

PacketWriter& PacketWriter::writeBytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    payload_.insert(payload_.end(), p, p + size);
    return *this;
}

std::vector<uint8_t> PacketWriter::build() const {
    // A frame the peer must refuse is never sent; the limits on stored data keep this unreached.
    if (payload_.size() > kMaxPayload) throw std::length_error("Payload too long");
    std::vector<uint8_t> frame(kHeaderSize + payload_.size());
    uint8_t* p = frame.data();
    const auto put32 = [](uint8_t* at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // Header layout: magic at bytes 0 to 3, version at 4, type at 5 and 6 (low byte first),
    // payload length at 7 to 10 and flags at 11.
    put32(p, kFrameMagic);
    p[4] = kProtocolVersion;
    p[5] = static_cast<uint8_t>(type_);
    p[6] = static_cast<uint8_t>(type_ >> 8);
    put32(p + 7, static_cast<uint32_t>(payload_.size()));
    p[11] = flags_;
    if (!payload_.empty()) std::copy(payload_.begin(), payload_.end(), p + kHeaderSize);
    return frame;
}

}  // namespace Brimwell
