// Arbitrary request sequences from a logged-in administrator and an ordinary member of a real
// VirtualServer on SQLite, in-process: every request handler is reachable, and every frame the
// server sends is checked to be one a client would accept.
//
// Input: records of [u8 sender][u16 message code][u16 length][payload], little-endian; the
// low bit of `sender` picks the session. fuzz_session.dict names the request codes. Every
// input starts from the same state: the database is put back to its snapshot and uploads go.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "access/PrivilegeKeyManager.h"
#include "db/SqliteDatabase.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "support/FuzzSupport.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;

namespace {

struct Fixture {
    std::filesystem::path dir = Fuzz::scratchDirectory("fuzz-session");
    Server server;  // never started: its file store and the handlers' registry look-ups only
    std::shared_ptr<DB::SqliteDatabase> database;
    std::unique_ptr<Fuzz::DatabaseSnapshot> snapshot;
    unsigned inputs = 0;

    Fixture() {
        Fuzz::quietLogs();
        server.fileStore().setDirectoryForTest(dir / "files");
        database = std::make_shared<DB::SqliteDatabase>((dir / "vs.db").string());
        database->Open();
        snapshot = std::make_unique<Fuzz::DatabaseSnapshot>(dir / "vs.db");
    }

    // The state every input starts from (the first input's included).
    void reset() {
        ++inputs;
        snapshot->restoreIfWritten();
        std::error_code ignored;
        std::filesystem::remove_all(dir / "files", ignored);
    }
};

std::shared_ptr<ClientSession> login(Fixture& f, const std::shared_ptr<VirtualServer>& vs, uint32_t id,
                                     const std::string& nickname, const std::string& password) {
    // An address of its own per input: failed secrets of earlier inputs must not shut the
    // doors (the server's failure budget lives as long as the fixture).
    const unsigned n = f.inputs;
    const std::string address =
        "10." + std::to_string(n >> 16 & 0xFF) + "." + std::to_string(n >> 8 & 0xFF) + "." + std::to_string(n & 0xFF);
    auto session = Fuzz::connectClient(&f.server, vs, id, address);
    Fuzz::logIn(*session, nickname, password);
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();
    fixture->reset();

    VirtualServerConfig config;
    config.name = "Fuzz";
    config.serverKey = "key";
    auto vs = std::make_shared<VirtualServer>(config, fixture->database);
    vs->setPrivilegeKeys(std::make_shared<PrivilegeKeyManager>(vs->database()));
    vs->loadChannels();
    vs->start();
    const std::shared_ptr<ClientSession> sessions[2] = {login(*fixture, vs, 1, "admin", "key"),
                                                        login(*fixture, vs, 2, "member", "")};

    size_t offset = 0;
    while (size - offset >= 5) {
        const uint8_t sender = data[offset] & 1;
        const uint16_t type = static_cast<uint16_t>(data[offset + 1] | (data[offset + 2] << 8));
        const size_t length = std::min<size_t>(data[offset + 3] | (data[offset + 4] << 8), size - offset - 5);
        const auto frame = PacketWriter(type).writeBytes(data + offset + 5, length).build();
        sessions[sender]->onReceive(frame.data(), frame.size());
        offset += 5 + length;
    }

    vs->stop();
    for (const auto& session : sessions) vs->removeClient(session->clientId());
    return 0;
}
