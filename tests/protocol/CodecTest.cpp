/*
 * Checks the packet codec end to end: fields written with PacketWriter are built into a frame, its
 * 12-byte header and little-endian payload are checked byte by byte, and a PacketReader over the
 * payload reads them back. The remaining cases pin down bool decoding, one shared underflow error
 * for every short read, the 65535-byte string limit and how decodeHeader splits a raw header into
 * its fields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/Frame.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"

using namespace Brimwell;

TEST(Codec, PrimitivesRoundTripLittleEndian) {
    PacketWriter w(0x1234);
    w.writeU8(0xAB)
        .writeU16(0xBEEF)
        .writeU32(0xDEADBEEF)
        .writeU64(0x0102030405060708ULL)
        .writeBool(true)
        .writeBool(false);
    w.writeString("").writeString("h\xC3\xA9llo");
    const auto frame = w.build();

    // The frame is the header followed by exactly the payload bytes, with nothing between or
    // after.
    ASSERT_EQ(frame.size(), kHeaderSize + w.payload().size());
    const std::vector<uint8_t> header(frame.begin(), frame.begin() + 12);
    const uint32_t len = static_cast<uint32_t>(w.payload().size());
    // Header layout as checked: four magic bytes, version 1, the type 0x1234 as 34 12, the payload
    // length as four little-endian bytes, then a zero flags byte. The payload is 27 bytes
    // (1+2+4+8+1+1, an empty string's 2-byte count, and 2+6 for the second string), so the length
    // fits its low byte.
    EXPECT_EQ(header, (std::vector<uint8_t>{0x43, 0x53, 0x57, 0x42, 1, 0x34, 0x12, uint8_t(len), 0, 0, 0, 0}));
    // Multi-byte values go low byte first: 0xBEEF follows 0xAB as EF BE.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 12, frame.begin() + 15), (std::vector<uint8_t>{0xAB, 0xEF, 0xBE}));

    PacketReader r(frame.data() + kHeaderSize, frame.size() - kHeaderSize);
    EXPECT_EQ(r.readU8(), 0xAB);
    EXPECT_EQ(r.readU16(), 0xBEEF);
    EXPECT_EQ(r.readU32(), 0xDEADBEEFu);
    EXPECT_EQ(r.readU64(), 0x0102030405060708ULL);
    EXPECT_TRUE(r.readBool());
    EXPECT_FALSE(r.readBool());
    EXPECT_EQ(r.readString(), "");
    EXPECT_EQ(r.readString(), "h\xC3\xA9llo");
    EXPECT_FALSE(r.hasMore());
    // Building twice gives the same frame.
    EXPECT_EQ(w.build(), frame);
}

TEST(Codec, AnyNonZeroByteReadsAsTrue) {
    const uint8_t bytes[] = {0x02, 0xFF, 0x00};
    PacketReader r(bytes, sizeof bytes);
    EXPECT_TRUE(r.readBool());
    EXPECT_TRUE(r.readBool());
    EXPECT_FALSE(r.readBool());
}

TEST(Codec, ReadsPastTheEndUnderflow) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::function<void(PacketReader&)> read;
    };
    // Each input is too short for its read: one byte under a fixed-size value, a string count cut
    // to one of its two bytes, or a count promising more body than follows. Every case must raise
    // the same runtime_error text.
    const std::vector<Case> cases = {
        {"u8 on empty", {}, [](PacketReader& r) { r.readU8(); }},
        {"u16 with one byte", {1}, [](PacketReader& r) { r.readU16(); }},
        {"u32 with three bytes", {1, 2, 3}, [](PacketReader& r) { r.readU32(); }},
        {"u64 with seven bytes", {1, 2, 3, 4, 5, 6, 7}, [](PacketReader& r) { r.readU64(); }},
        {"string count cut", {5}, [](PacketReader& r) { r.readString(); }},
        {"string body past end", {5, 0, 'a', 'b'}, [](PacketReader& r) { r.readString(); }},
        {"string of 0xFFFF on short payload", {0xFF, 0xFF, 'x'}, [](PacketReader& r) { r.readString(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader r(c.bytes.data(), c.bytes.size());
        try {
            c.read(r);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PacketReader: buffer underflow");
        }
    }
}

TEST(Codec, StringLengthLimit) {
    PacketWriter ok(1);
    ok.writeString(std::string(65535, 'a'));
    const auto frame = ok.build();
    PacketReader r(frame.data() + kHeaderSize, frame.size() - kHeaderSize);
    EXPECT_EQ(r.readString().size(), 65535u);

    PacketWriter tooLong(1);
    try {
        tooLong.writeString(std::string(65536, 'a'));
        ADD_FAILURE() << "no error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "String too long");
    }
    // A refused string leaves no partial count behind, so the payload stays empty.
    EXPECT_TRUE(tooLong.payload().empty());
}

TEST(Codec, HeaderDecodes) {
    // The length bytes 00 00 40 00 read little-endian give 0x400000, which must equal kMaxPayload.
    const uint8_t bytes[] = {0x43, 0x53, 0x57, 0x42, 7, 0x50, 0x00, 0x00, 0x00, 0x40, 0x00, 9};
    const FrameHeader h = decodeHeader(bytes);
    EXPECT_EQ(h.magic, kFrameMagic);
    EXPECT_EQ(h.version, 7);
    EXPECT_EQ(h.type, 0x50);
    EXPECT_EQ(h.length, kMaxPayload);
    EXPECT_EQ(h.flags, 9);
}
