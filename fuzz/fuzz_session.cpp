// Arbitrary request sequences from a logged-in administrator (and a second, ordinary member)
// of a real VirtualServer on a SQLite file, in-process: every request handler is reachable,
// and every frame the server sends is checked to be one a client would accept.
//
// Input: records of [u8 selector][u16 length][payload]; the selector picks the request type
// and, with its top bit, which of the two sessions sends it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "access/PrivilegeKeyManager.h"
#include "base/Logger.h"
#include "db/SqliteDatabase.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/ClientTransport.h"
#include "server/Server.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;

namespace {

constexpr MessageType kRequests[] = {
    MessageType::Hello,
    MessageType::Auth,
    MessageType::ChannelCreate,
    MessageType::ChannelDelete,
    MessageType::ChannelUpdate,
    MessageType::ChannelJoin,
    MessageType::ChannelLeave,
    MessageType::ChannelReorder,
    MessageType::VoiceFlags,
    MessageType::ClientStatus,
    MessageType::ClientProfileText,
    MessageType::ChatSend,
    MessageType::ChatDelete,
    MessageType::Kick,
    MessageType::Ban,
    MessageType::MoveClient,
    MessageType::SetRole,
    MessageType::ServerMute,
    MessageType::PrivilegeKeyRedeem,
    MessageType::PrivilegeKeyCreate,
    MessageType::PrivilegeKeyRevoke,
    MessageType::PrivilegeKeyListRequest,
    MessageType::FileUpload,
    MessageType::FileDownload,
    MessageType::ServerSettingsUpdate,
    MessageType::BotTokenListRequest,
    MessageType::BotTokenCreate,
    MessageType::BotTokenRevoke,
    MessageType::PluginListRequest,
    MessageType::VirtualServerListRequest,
    MessageType::VirtualServerStop,
    MessageType::VirtualServerStart,
    MessageType::DirectMessageSend,
    MessageType::ChannelContentRequest,
    MessageType::ChannelContentUpdate,
    MessageType::ChannelReaction,
    MessageType::AccountRegister,
    MessageType::AccountLogin,
    MessageType::Pong,
};
constexpr size_t kRequestCount = sizeof kRequests / sizeof kRequests[0];

// A fresh database (and files directory) every this many inputs keeps rows and uploads from
// piling up.
constexpr unsigned kInputsPerDatabase = 200;

struct Fixture {
    std::filesystem::path dir;
    Server server;  // never started: its file store and the handlers' registry look-ups only
    std::shared_ptr<DB::SqliteDatabase> database;
    unsigned inputs = 0;

    Fixture() {
        char pattern[] = "/tmp/brimwell-fuzz-session-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        server.fileStore().setDirectoryForTest(dir / "files");
    }

    std::shared_ptr<DB::SqliteDatabase> freshDatabase() {
        if (database && inputs++ % kInputsPerDatabase != 0) return database;
        database.reset();
        std::filesystem::remove_all(dir / "files");
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir / (std::string("vs.db") + suffix));
        database = std::make_shared<DB::SqliteDatabase>((dir / "vs.db").string());
        database->Open();
        return database;
    }
};

// Every send must be whole frames a client's parser takes; a channel list must also hold
// exactly its entries.
void checkFrames(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        if (bytes.size() < kHeaderSize) std::abort();
        const FrameHeader header = decodeHeader(bytes.data());
        if (header.magic != kFrameMagic || header.version != kProtocolVersion || header.flags != 0 ||
            header.length > kMaxPayload || header.length > bytes.size() - kHeaderSize) {
            std::abort();
        }
        if (header.type == code(MessageType::ChannelList)) {
            PacketReader list(bytes.data() + kHeaderSize, header.length);
            uint16_t count = list.readU16();
            while (count-- > 0) list.readBytes(list.readU16());
            if (list.hasMore()) std::abort();
        }
        bytes = bytes.subspan(kHeaderSize + header.length);
    }
}

// A client's side of the connection, in-process: checks every write.
class CheckingTransport final : public ClientTransport {
public:
    explicit CheckingTransport(std::string address) : address_(std::move(address)) {}
    bool write(std::span<const uint8_t> frames) override {
        checkFrames(frames);
        return true;
    }
    void close(std::string_view) override {}
    const std::string& peerAddress() const override { return address_; }

private:
    const std::string address_;
};

std::shared_ptr<ClientSession> login(Fixture& f, const std::shared_ptr<VirtualServer>& vs, uint32_t id,
                                     const std::string& nickname, const std::string& password) {
    // An address of its own per input: failed secrets of earlier inputs must not shut the
    // doors (the server's failure budget lives as long as the fixture).
    const unsigned n = f.inputs;
    const std::string address =
        "10." + std::to_string(n >> 16 & 0xFF) + "." + std::to_string(n >> 8 & 0xFF) + "." + std::to_string(n & 0xFF);
    auto session = std::make_shared<ClientSession>(std::make_shared<CheckingTransport>(address), id);
    session->setServer(&f.server);
    vs->addClient(session);
    const auto hello = PacketWriter(code(MessageType::Hello)).build();
    session->onReceive(hello.data(), hello.size());
    const auto auth =
        PacketWriter(code(MessageType::Auth)).writeString(nickname).writeString(password).writeString("").build();
    session->onReceive(auth.data(), auth.size());
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = [] {
        Logger::instance().setConsoleForTest(std::fopen("/dev/null", "w"), false);
        return new Fixture();
    }();

    VirtualServerConfig config;
    config.name = "Fuzz";
    config.serverKey = "key";
    auto vs = std::make_shared<VirtualServer>(config, fixture->freshDatabase());
    vs->setPrivilegeKeys(std::make_shared<PrivilegeKeyManager>(vs->database()));
    vs->loadChannels();
    vs->start();
    const std::shared_ptr<ClientSession> sessions[2] = {login(*fixture, vs, 1, "admin", "key"),
                                                        login(*fixture, vs, 2, "member", "")};

    size_t offset = 0;
    while (size - offset >= 3) {
        const uint8_t selector = data[offset];
        const size_t length = std::min<size_t>(data[offset + 1] | (data[offset + 2] << 8), size - offset - 3);
        const auto frame = PacketWriter(code(kRequests[(selector & 0x7F) % kRequestCount]))
                               .writeBytes(data + offset + 3, length)
                               .build();
        sessions[selector >> 7]->onReceive(frame.data(), frame.size());
        offset += 3 + length;
    }

    vs->stop();
    for (const auto& session : sessions) vs->removeClient(session->clientId());
    return 0;
}
