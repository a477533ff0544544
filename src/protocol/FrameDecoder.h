// FrameDecoder: cuts received bytes into whole frames and is the one place that applies the
// header rules (magic, version, the payload cap the caller names). Pure: bytes in, frames or
// a fault out; no I/O, no log. One per connection, used by the thread that receives for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/Frame.h"

namespace Brimwell {

enum class FrameFault : uint8_t {
    None,
    BadMagic,
    VersionMismatch,
    Oversized,
    Unfinished,  // a message that must hold whole frames ends inside one
};

// "bad magic", "version mismatch", "oversized packet", "unfinished frame"; "" for None.
const char* describe(FrameFault fault);

// The header rules; FrameFault::None when `header` may start a frame.
inline FrameFault headerFault(const FrameHeader& header, uint32_t maxPayload) {
    if (header.magic != kFrameMagic) return FrameFault::BadMagic;
    if (header.version != kProtocolVersion) return FrameFault::VersionMismatch;
    if (header.length > maxPayload) return FrameFault::Oversized;
    return FrameFault::None;
}

struct FrameView {
    uint16_t type;
    uint8_t flags;
    const uint8_t* payload;  // valid during the callback only
    uint32_t length;
};

class FrameDecoder {
public:
    // One chunk of a byte stream: each whole frame goes to onFrame(const FrameView&) in order, an
    // unfinished one is kept for the next chunk. maxPayload() is asked at each header, so a
    // frame that changes it (a login) governs the frames behind it. After a fault nothing more
    // is decoded and every call returns that fault.
    template <typename MaxPayload, typename OnFrame>
    FrameFault feed(const uint8_t* bytes, size_t count, MaxPayload&& maxPayload, OnFrame&& onFrame);

    // One message that must carry whole frames only: bytes left after its last whole frame are
    // the fault Unfinished (nothing of them is kept). Not mixed with feed() on one decoder.
    template <typename MaxPayload, typename OnFrame>
    FrameFault feedMessage(const uint8_t* bytes, size_t count, MaxPayload&& maxPayload, OnFrame&& onFrame);

    FrameFault fault() const { return fault_; }
    bool failed() const { return fault_ != FrameFault::None; }
    // The header behind a fault (for its log line); all zero for Unfinished before a header.
    const FrameHeader& faultHeader() const { return faultHeader_; }
    // Bytes held of a frame that has not completed yet (0 between frames, and then no memory).
    size_t pendingBytes() const { return pending_.size(); }
    // The memory those bytes take (room is never reserved ahead of what arrived, so a header
    // alone cannot make the decoder claim its frame's size).
    size_t heldBytes() const { return pending_.capacity(); }
    // Frames handed out since the decoder was made.
    uint64_t frameCount() const { return frames_; }
    // The connection ends: its unfinished frame is dropped and nothing more is decoded.
    void discard() { fail(FrameFault::Unfinished); }

private:
    // Decodes the whole frames at the start of data; `consumed` tells how far it got.
    template <typename MaxPayload, typename OnFrame>
    FrameFault decode(const uint8_t* data, size_t size, size_t& consumed, MaxPayload& maxPayload, OnFrame& onFrame);
    FrameFault fail(FrameFault fault);

    std::vector<uint8_t> pending_;
    uint64_t frames_ = 0;
    FrameHeader faultHeader_{};
    FrameFault fault_ = FrameFault::None;
};

template <typename MaxPayload, typename OnFrame>
FrameFault FrameDecoder::decode(const uint8_t* data, size_t size, size_t& consumed, MaxPayload& maxPayload,
                                OnFrame& onFrame) {
    size_t offset = 0;
    FrameFault fault = FrameFault::None;
    while (size - offset >= kHeaderSize) {
        const FrameHeader header = decodeHeader(data + offset);
        fault = headerFault(header, maxPayload());
        if (fault != FrameFault::None) {
            faultHeader_ = header;
            break;
        }
        if (size - offset - kHeaderSize < header.length) break;
        ++frames_;
        onFrame(FrameView{header.type, header.flags, data + offset + kHeaderSize, header.length});
        offset += kHeaderSize + header.length;
    }
    consumed = offset;
    return fault;
}

template <typename MaxPayload, typename OnFrame>
FrameFault FrameDecoder::feed(const uint8_t* bytes, size_t count, MaxPayload&& maxPayload, OnFrame&& onFrame) {
    if (failed()) return fault_;
    size_t consumed = 0;
    if (pending_.empty()) {
        // The common case: whole frames are decoded where they lie, only a tail is kept.
        const FrameFault fault = decode(bytes, count, consumed, maxPayload, onFrame);
        if (fault != FrameFault::None) return fail(fault);
        if (consumed == count) return FrameFault::None;
        pending_.assign(bytes + consumed, bytes + count);
        return FrameFault::None;
    }
    pending_.insert(pending_.end(), bytes, bytes + count);
    const FrameFault fault = decode(pending_.data(), pending_.size(), consumed, maxPayload, onFrame);
    if (fault != FrameFault::None) return fail(fault);
    if (consumed == pending_.size()) {
        // Between frames a connection holds no receive memory.
        std::vector<uint8_t>().swap(pending_);
        return FrameFault::None;
    }
    // One move per chunk instead of one per frame, into room of the new frame's size (never
    // the room of a larger frame before it).
    if (consumed > 0)
        pending_ = std::vector<uint8_t>(pending_.begin() + static_cast<std::ptrdiff_t>(consumed), pending_.end());
    return FrameFault::None;
}

template <typename MaxPayload, typename OnFrame>
FrameFault FrameDecoder::feedMessage(const uint8_t* bytes, size_t count, MaxPayload&& maxPayload, OnFrame&& onFrame) {
    if (failed()) return fault_;
    size_t consumed = 0;
    const FrameFault fault = decode(bytes, count, consumed, maxPayload, onFrame);
    if (fault != FrameFault::None) return fail(fault);
    if (consumed == count) return FrameFault::None;
    if (count - consumed >= kHeaderSize) faultHeader_ = decodeHeader(bytes + consumed);
    return fail(FrameFault::Unfinished);
}

}  // namespace Brimwell
