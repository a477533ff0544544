// Arbitrary bytes into the frame parser of a session (cut into chunks as the input says),
// and arbitrary payloads through every PacketReader primitive.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Logger.h"
#include "protocol/PacketReader.h"
#include "server/ClientSession.h"
#include "server/Server.h"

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
    static Server* server = [] {
        Logger::instance().setConsoleForTest(fopen("/dev/null", "w"), false);
        auto* s = new Server();
        s->setPacketHookForTest([](ClientSession&, uint16_t, PacketReader& reader) { readEverything(reader); });
        return s;
    }();

    auto session = std::make_shared<ClientSession>(Socket(), 1, "127.0.0.1");
    session->setServer(server);
    size_t offset = 0;
    while (offset < size) {
        const size_t chunk = 1 + data[offset] % 64;
        const size_t n = chunk < size - offset ? chunk : size - offset;
        session->onReceive(data + offset, n);
        offset += n;
    }
    PacketReader reader(data, size);
    readEverything(reader);
    return 0;
}
