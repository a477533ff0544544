// Arbitrary bytes into an authenticated bot session (cut into chunks as the input says), so
// every command meets random argument texts; and the same bytes through the argument rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/Logger.h"
#include "botapi/BotArguments.h"
#include "botapi/BotSession.h"
#include "db/SqliteDatabase.h"
#include "protocol/MessageType.h"
#include "protocol/PacketWriter.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;

namespace {

struct World {
    std::shared_ptr<DB::IDatabase> database;
    std::shared_ptr<VirtualServer> vs;
    std::vector<uint8_t> authFrame;
};

World& world() {
    static World* w = [] {
        Logger::instance().setConsoleForTest(fopen("/dev/null", "w"), false);
        auto* out = new World;
        auto db = std::make_shared<DB::SqliteDatabase>(":memory:");
        db->Open();
        out->database = db;
        out->vs = std::make_shared<VirtualServer>(VirtualServerConfig{}, db);
        out->vs->start();
        const DB::BotToken token = out->vs->createBotToken("fuzz", "", 0);
        out->authFrame = PacketWriter(code(MessageType::BotAuth)).writeString(token.token).build();
        return out;
    }();
    return *w;
}

void readArguments(std::string_view args) {
    try {
        BotArguments::number(args, "clientId", UINT32_MAX);
    } catch (const BotArguments::Unreadable&) {}
    try {
        BotArguments::durationSec(args);
    } catch (const BotArguments::Unreadable&) {}
    BotArguments::string(args, "text");
    BotArguments::all(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    BotSession session(Socket(), 1, w.vs, w.database);
    session.onReceive(w.authFrame.data(), w.authFrame.size());
    size_t offset = 0;
    while (offset < size) {
        const size_t chunk = 1 + data[offset] % 64;
        const size_t n = chunk < size - offset ? chunk : size - offset;
        if (!session.onReceive(data + offset, n)) break;
        offset += n;
    }
    readArguments(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
