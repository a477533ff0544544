// Frame building and parsing throughput: frames and bytes per second.
#include <benchmark/benchmark.h>

#include <memory>

#include "protocol/FrameDecoder.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"

using namespace Brimwell;

namespace {

// A chat-message-sized frame: sender, channel, name, text, message id.
std::vector<uint8_t> chatFrame(size_t textBytes) {
    PacketWriter w(0x50);
    // Fields go in the order that the BM_ParseChunks handler reads them back: u32, u16, two
    // strings, u64. textBytes sets the length of the second string.
    w.writeU32(42).writeU16(3).writeString("nickname").writeString(std::string(textBytes, 'x')).writeU64(123456);
    return w.build();
}

void BM_BuildChatFrame(benchmark::State& state) {
    // state.range(0) is the text length from the Arg list (16, 256 or 4096). The string is built
    // once, outside the timed loop.
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    size_t bytes = 0;
    for (auto _ : state) {
        PacketWriter w(0x50);
        w.writeU32(42).writeU16(3).writeString("nickname").writeString(text).writeU64(123456);
        auto frame = w.build();
        // The sizes are summed so that the bytes rate counts whole frame bytes produced, not only
        // text bytes.
        bytes += frame.size();
        // Keeping the built frame observable stops the writer calls from being dropped as dead
        // code.
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BuildChatFrame)->Arg(16)->Arg(256)->Arg(4096);

// Whole 8 KiB receive chunks of back-to-back frames through the frame decoder and a handler
// that reads every field, as a session's receive does.
void BM_ParseChunks(benchmark::State& state) {
    FrameDecoder decoder;
    decoder.reserve(4096);
    const auto maxPayload = [] { return kMaxPayload; };
    const auto onFrame = [](const FrameView& frame) {
        PacketReader r(frame.payload, frame.length);
        benchmark::DoNotOptimize(r.readU32());
        benchmark::DoNotOptimize(r.readU16());
        benchmark::DoNotOptimize(r.readString());
        benchmark::DoNotOptimize(r.readString());
        benchmark::DoNotOptimize(r.readU64());
    };

    const auto frame = chatFrame(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> stream;
    while (stream.size() < (1u << 20)) stream.insert(stream.end(), frame.begin(), frame.end());
    const size_t framesInStream = stream.size() / frame.size();

    for (auto _ : state) {
        // The fixed 8192-byte cuts fall inside frames, so the decoder must carry partial frames
        // from one feed to the next. Because the stream ends on a frame boundary, nothing is left
        // pending after an iteration, and the same decoder serves the next one.
        for (size_t off = 0; off < stream.size(); off += 8192) {
            decoder.feed(stream.data() + off, std::min<size_t>(8192, stream.size() - off), maxPayload, onFrame);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * framesInStream));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseChunks)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
