// Arbitrary bytes into the frame decoder, as a stream cut into chunks as the input says and
// as one message, every frame's payload through every PacketReader primitive; and the same
// bytes as one payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/FrameDecoder.h"
#include "protocol/PacketReader.h"

using namespace Brimwell;

namespace {

void readEverything(PacketReader& reader) {
    // The first byte picks the order of reads, so every primitive meets every offset.
    try {
        uint8_t program = reader.readU8();
        while (reader.hasMore()) {
            switch (program & 7) {
                case 0: reader.readU8(); break;
                case 1: reader.readU16(); break;
                case 2: reader.readU32(); break;
                case 3: reader.readU64(); break;
                case 4: reader.readBool(); break;
                default: reader.readString(); break;
            }
            program = static_cast<uint8_t>((program >> 1) | (program << 7));
        }
    } catch (const std::runtime_error&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The cap before login, raised by the first frame as a login raises it.
    uint32_t cap = 512u << 10;
    const auto maxPayload = [&] { return cap; };
    size_t streamed = 0;
    const auto onFrame = [&](const FrameView& frame) {
        if (frame.length > kMaxPayload) std::abort();
        streamed += kHeaderSize + frame.length;
        cap = kMaxPayload;
        PacketReader reader(frame.payload, frame.length);
        readEverything(reader);
    };
    FrameDecoder stream;
    size_t offset = 0;
    while (offset < size) {
        const size_t chunk = 1 + data[offset] % 64;
        const size_t n = chunk < size - offset ? chunk : size - offset;
        if (stream.feed(data + offset, n, maxPayload, onFrame) != FrameFault::None) break;
        offset += n;
        // Everything fed is either served or held, never more.
        if (streamed + stream.pendingBytes() != offset) std::abort();
    }

    cap = 512u << 10;
    FrameDecoder message;
    message.feedMessage(data, size, maxPayload, onFrame);
    if (message.pendingBytes() != 0) std::abort();

    PacketReader reader(data, size);
    readEverything(reader);
    return 0;
}
