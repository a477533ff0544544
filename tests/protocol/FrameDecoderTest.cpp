// The frame decoder alone: header rules, frames cut anywhere, many frames per chunk, and
// messages that must hold whole frames.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/FrameDecoder.h"
#include "support/TestClient.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

struct Decoded {
    uint16_t type;
    std::vector<uint8_t> payload;
    bool operator==(const Decoded&) const = default;
};

// Collects what a decoder hands out, under a fixed payload cap.
struct Collector {
    explicit Collector(uint32_t maxPayload = kMaxPayload) : cap(maxPayload) {}

    uint32_t cap;
    std::vector<Decoded> frames;

    auto sink() {
        return [this](const FrameView& f) { frames.push_back({f.type, {f.payload, f.payload + f.length}}); };
    }
    FrameFault feed(FrameDecoder& decoder, std::span<const uint8_t> bytes) {
        return decoder.feed(
            bytes.data(), bytes.size(), [this] { return cap; }, sink());
    }
    FrameFault feedMessage(FrameDecoder& decoder, std::span<const uint8_t> bytes) {
        return decoder.feedMessage(
            bytes.data(), bytes.size(), [this] { return cap; }, sink());
    }
};

std::vector<uint8_t> frameOf(uint16_t type, std::vector<uint8_t> payload = {}, uint8_t flags = 0) {
    return rawFrame(type, payload, kFrameMagic, kProtocolVersion, flags);
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(FrameDecoder, HeaderFaultsStopDecodingForGood) {
    struct Case {
        const char* name;
        std::vector<uint8_t> header;
        uint32_t cap;
        FrameFault fault;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"bad magic (and version)", rawFrame(1, {}, 0x11223344, 9), kMaxPayload, FrameFault::BadMagic, "bad magic"},
        {"magic one bit off", rawFrame(1, {}, kFrameMagic ^ 0x80000000u), kMaxPayload, FrameFault::BadMagic,
         "bad magic"},
        {"version 0", rawFrame(1, {}, kFrameMagic, 0), kMaxPayload, FrameFault::VersionMismatch, "version mismatch"},
        {"version 2", rawFrame(1, {}, kFrameMagic, 2), kMaxPayload, FrameFault::VersionMismatch, "version mismatch"},
        {"over the frame limit", rawFrame(1, {}, kFrameMagic, 1, 0, kMaxPayload + 1), kMaxPayload,
         FrameFault::Oversized, "oversized packet"},
        {"largest length", rawFrame(1, {}, kFrameMagic, 1, 0, UINT32_MAX), kMaxPayload, FrameFault::Oversized,
         "oversized packet"},
        {"over the caller's cap", rawFrame(1, {}, kFrameMagic, 1, 0, 1001), 1000, FrameFault::Oversized,
         "oversized packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder;
        Collector out(c.cap);
        // A good frame before the bad header is served, one after it never is.
        const auto bytes = join({frameOf(0x10, {1}), c.header, frameOf(0x11)});
        EXPECT_EQ(out.feed(decoder, bytes), c.fault);
        EXPECT_STREQ(describe(decoder.fault()), c.text);
        EXPECT_EQ(decoder.faultHeader().magic, decodeHeader(c.header.data()).magic);
        EXPECT_EQ(decoder.faultHeader().length, decodeHeader(c.header.data()).length);
        EXPECT_EQ(out.feed(decoder, frameOf(0x12)), c.fault);
        EXPECT_EQ(out.frames, (std::vector<Decoded>{{0x10, {1}}}));
        EXPECT_EQ(decoder.pendingBytes(), 0u);
    }
}

TEST(FrameDecoder, ACapIsAskedAtEachHeaderAndItsLargestPayloadPasses) {
    FrameDecoder decoder;
    Collector out(16);
    // The first frame raises the cap (as a login does): the larger frame behind it in the
    // same chunk is measured against the new one.
    const auto bytes = join({frameOf(0x01, std::vector<uint8_t>(16, 7)), frameOf(0x02, std::vector<uint8_t>(40, 8))});
    const FrameFault fault = decoder.feed(
        bytes.data(), bytes.size(), [&] { return out.cap; },
        [&](const FrameView& f) {
            out.frames.push_back({f.type, {f.payload, f.payload + f.length}});
            out.cap = 40;
        });
    EXPECT_EQ(fault, FrameFault::None);
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[1].payload.size(), 40u);
    EXPECT_EQ(out.feed(decoder, frameOf(0x03, std::vector<uint8_t>(41))), FrameFault::Oversized);
}

TEST(FrameDecoder, FramesCutAtEveryByteComeOutWholeAndInOrder) {
    // An empty payload, flags that must be ignored, and a payload holding a header's bytes.
    const auto first = frameOf(0x7001, {});
    const auto second = frameOf(0x7002, {1, 2, 3}, /*flags=*/0xA5);
    const auto third = frameOf(0x7003, frameOf(0x1, {9}));
    const auto stream = join({first, second, third});
    const std::vector<Decoded> expected = {
        {0x7001, {}}, {0x7002, {1, 2, 3}}, {0x7003, {third.begin() + kHeaderSize, third.end()}}};

    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameDecoder decoder;
        Collector out;
        ASSERT_EQ(out.feed(decoder, std::span(stream).first(cut)), FrameFault::None);
        // Whatever is held is the start of the one frame not yet complete.
        size_t whole = 0, done = 0;
        for (const auto* f : {&first, &second, &third}) {
            if (done + f->size() > cut) break;
            done += f->size();
            ++whole;
        }
        EXPECT_EQ(out.frames.size(), whole);
        EXPECT_EQ(decoder.pendingBytes(), cut - done);
        ASSERT_EQ(out.feed(decoder, std::span(stream).subspan(cut)), FrameFault::None);
        EXPECT_EQ(out.frames, expected);
        EXPECT_EQ(decoder.pendingBytes(), 0u);
        EXPECT_EQ(decoder.heldBytes(), 0u);
    }

    FrameDecoder bytewise;
    Collector out;
    for (const uint8_t byte : stream) ASSERT_EQ(out.feed(bytewise, std::span(&byte, 1)), FrameFault::None);
    EXPECT_EQ(out.frames, expected);
}

TEST(FrameDecoder, ManyFramesInOneChunkAndATailForTheNext) {
    std::vector<uint8_t> chunk;
    for (uint8_t i = 0; i < 50; ++i) {
        const auto f = frameOf(0x7000 + i, std::vector<uint8_t>(i, i));
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    const auto tail = frameOf(0x7100, {9, 9, 9, 9});
    chunk.insert(chunk.end(), tail.begin(), tail.begin() + 14);
    FrameDecoder decoder;
    Collector out;
    ASSERT_EQ(out.feed(decoder, chunk), FrameFault::None);
    ASSERT_EQ(out.frames.size(), 50u);
    for (uint8_t i = 0; i < 50; ++i)
        EXPECT_EQ(out.frames[i], (Decoded{uint16_t(0x7000 + i), std::vector<uint8_t>(i, i)}));
    EXPECT_EQ(decoder.pendingBytes(), 14u);
    // The held tail plus more whole frames in the same chunk.
    ASSERT_EQ(out.feed(decoder, join({{tail.begin() + 14, tail.end()}, frameOf(0x7101, {1})})), FrameFault::None);
    ASSERT_EQ(out.frames.size(), 52u);
    EXPECT_EQ(out.frames[50], (Decoded{0x7100, {9, 9, 9, 9}}));
    EXPECT_EQ(out.frames[51], (Decoded{0x7101, {1}}));
    EXPECT_EQ(decoder.pendingBytes(), 0u);
}

// What an unfinished frame holds follows the bytes that came, never the length its header
// claims, and a large frame's room is not kept for the small one behind it.
TEST(FrameDecoder, HeldMemoryFollowsTheBytesReceived) {
    const auto large = frameOf(0x7001, std::vector<uint8_t>(kMaxPayload, 7));
    const auto small = frameOf(0x7002, {1, 2, 3});
    const auto stream = join({large, small});
    FrameDecoder decoder;
    Collector out;
    ASSERT_EQ(out.feed(decoder, std::span(stream).first(kHeaderSize)), FrameFault::None);
    EXPECT_EQ(decoder.heldBytes(), kHeaderSize);
    size_t at = kHeaderSize;
    for (; at + 8192 < large.size(); at += 8192) {
        ASSERT_EQ(out.feed(decoder, std::span(stream).subspan(at, 8192)), FrameFault::None);
        ASSERT_LE(decoder.heldBytes(), 2 * (at + 8192));
    }
    // The rest of the large frame and the start of the small one.
    ASSERT_EQ(out.feed(decoder, std::span(stream).subspan(at, large.size() - at + 5)), FrameFault::None);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(decoder.heldBytes(), 5u);
    ASSERT_EQ(out.feed(decoder, std::span(stream).subspan(large.size() + 5)), FrameFault::None);
    EXPECT_EQ(out.frames, (std::vector<Decoded>{{0x7001, std::vector<uint8_t>(kMaxPayload, 7)}, {0x7002, {1, 2, 3}}}));
    EXPECT_EQ(decoder.heldBytes(), 0u);

    // A connection that ends mid-frame gives its bytes back and decodes nothing more.
    ASSERT_EQ(out.feed(decoder, std::span(small).first(7)), FrameFault::None);
    decoder.discard();
    EXPECT_EQ(decoder.heldBytes(), 0u);
    EXPECT_NE(out.feed(decoder, std::span(small).subspan(7)), FrameFault::None);
    EXPECT_EQ(out.frames.size(), 2u);
}

TEST(FrameDecoder, AMessageMustEndWithAWholeFrame) {
    const auto whole = join({frameOf(0x01, {1}), frameOf(0x02, {2, 2})});
    const auto third = frameOf(0x03, {3, 3, 3});
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        FrameFault fault;
        size_t served;
    };
    const std::vector<Case> cases = {
        {"whole frames", whole, FrameFault::None, 2},
        {"empty", {}, FrameFault::None, 0},
        {"a partial header after them", join({whole, {0x43, 0x53}}), FrameFault::Unfinished, 2},
        {"a partial payload after them", join({whole, {third.begin(), third.end() - 1}}), FrameFault::Unfinished, 2},
        {"a bad header after them", join({whole, rawFrame(3, {}, kFrameMagic, 7)}), FrameFault::VersionMismatch, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder;
        Collector out;
        EXPECT_EQ(out.feedMessage(decoder, c.message), c.fault);
        EXPECT_EQ(out.frames.size(), c.served);
        EXPECT_EQ(decoder.pendingBytes(), 0u);  // nothing of a message is kept for the next
        if (c.fault == FrameFault::None) {
            EXPECT_EQ(out.feedMessage(decoder, frameOf(0x04)), FrameFault::None);
            EXPECT_EQ(out.frames.size(), c.served + 1);
        }
    }
}
