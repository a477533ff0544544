// An authenticated bot on a populated virtual server: commands with arbitrary argument texts,
// and arbitrary bytes as they come off the wire, while clients sit in several channels and a
// second virtual server holds clients of its own. Every result must be JSON; what a command
// reports done must be done (a kicked client is gone, a banned one disconnected and its address
// banned, a moved one in its channel) and what it refuses changes nothing; the second virtual
// server is never touched, channel lists and client records agree, and the bot's phantom user
// goes with its session. The argument rules also meet the raw bytes.
//
// Input: records of [u8 kind][u16 length][bytes]. Below 0x80 the kind is a command byte and
// the bytes its argument text; from 0x80 the bytes enter the session as they are, in chunks of
// (kind & 63) + 1, and later results are no longer matched to commands. The virtual servers are
// put back after an input that may have changed them.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "botapi/BotArguments.h"
#include "botapi/BotSession.h"
#include "db/SqliteDatabase.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "support/FuzzSupport.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using Fuzz::finding;

namespace {

constexpr uint32_t kFirstClient[] = {1, 101};  // per virtual server

struct Result {
    uint16_t type = 0;
    uint16_t status = 0;
    std::string text;
};

class World {
public:
    World() {
        Fuzz::quietLogs();
        for (int i = 0; i < 2; ++i) {
            configs_[i].id = static_cast<uint16_t>(i + 1);
            configs_[i].name = i == 0 ? "Bots" : "Elsewhere";
            configs_[i].serverKey = "key";
            configs_[i].maxSlots = 16;
            databases_[i] = std::make_shared<DB::SqliteDatabase>((dir_ / ("vs" + std::to_string(i) + ".db")).string());
            databases_[i]->Open();
            VirtualServer vs(configs_[i], databases_[i]);
            vs.loadChannels();
            Fuzz::createChannels(vs);
            if (i == 0) token_ = vs.createBotToken("Fuzz \"Bot\"", "a \\ description", 255).token;
        }
        for (int i = 0; i < 2; ++i)
            snapshots_[i] = std::make_unique<Fuzz::DatabaseSnapshot>(dir_ / ("vs" + std::to_string(i) + ".db"));
        rebuild();
    }

    VirtualServer& vs(int i) { return *vs_[i]; }
    const std::shared_ptr<VirtualServer>& shared(int i) { return vs_[i]; }
    const std::shared_ptr<DB::IDatabase> database() { return databases_[0]; }
    const std::string& token() const { return token_; }

    void rebuild() {
        clients_.clear();
        for (int i = 0; i < 2; ++i) {
            vs_[i].reset();
            snapshots_[i]->restore();
            vs_[i] = std::make_shared<VirtualServer>(configs_[i], databases_[i]);
            vs_[i]->loadChannels();
            vs_[i]->start();
            for (auto& session : Fuzz::populate(&server_, vs_[i], kFirstClient[i])) clients_.push_back(session);
        }
    }

    // The second virtual server holds its clients where they were put.
    void checkUntouched() {
        for (size_t m = 0; m < Fuzz::kMemberCount; ++m) {
            const auto client = vs_[1]->findClient(kFirstClient[1] + Fuzz::kMembers[m].id);
            if (!client || client->closed() ||
                client->info().channelId != Fuzz::channelIdOf(*vs_[1], Fuzz::kMembers[m].channel)) {
                finding("a bot reached into another virtual server");
            }
        }
    }

private:
    std::filesystem::path dir_ = Fuzz::scratchDirectory("fuzz-bot-session");
    Server server_;  // never started: the clients' handlers look their limits up here
    VirtualServerConfig configs_[2];
    std::shared_ptr<DB::SqliteDatabase> databases_[2];
    std::unique_ptr<Fuzz::DatabaseSnapshot> snapshots_[2];
    std::shared_ptr<VirtualServer> vs_[2];
    std::vector<std::shared_ptr<ClientSession>> clients_;
    std::string token_;
};

// Every whole frame the session wrote to its peer since the last call.
std::vector<uint8_t> pending;
std::vector<Result> readResults(int fd) {
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending.insert(pending.end(), buffer, buffer + n);
    std::vector<Result> results;
    size_t offset = 0;
    while (pending.size() - offset >= kHeaderSize) {
        const FrameHeader header = decodeHeader(pending.data() + offset);
        if (header.magic != kFrameMagic || header.length > kMaxPayload) finding("a bot got a broken frame");
        if (pending.size() - offset - kHeaderSize < header.length) break;
        PacketReader reader(pending.data() + offset + kHeaderSize, header.length);
        Result result;
        result.type = header.type;
        try {
            result.status = reader.readU16();
            result.text = reader.readString();
        } catch (const std::exception&) {
            finding("a bot result without status and text");
        }
        results.push_back(std::move(result));
        offset += kHeaderSize + header.length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return results;
}

template <typename F>
std::optional<uint64_t> readable(F read) {
    try {
        return read();
    } catch (const BotArguments::Unreadable&) {
        return std::nullopt;
    }
}

// One command with its result: whatever it reports must hold in the virtual server. Returns
// whether the virtual servers may have changed.
bool command(World& world, BotSession& session, int peer, uint8_t code, std::string_view args) {
    VirtualServer& vs = world.vs(0);
    const auto clientId = readable([&] { return BotArguments::number(args, "clientId", UINT32_MAX); });
    const auto channelId = readable([&] { return BotArguments::number(args, "channelId", UINT16_MAX); });
    const auto duration = readable([&] { return static_cast<uint64_t>(BotArguments::durationSec(args)); });
    const auto target = clientId ? vs.findClient(static_cast<uint32_t>(*clientId)) : nullptr;
    const uint16_t channelBefore = target ? target->info().channelId : 0;

    const auto frame =
        PacketWriter(Brimwell::code(MessageType::BotCommand)).writeU8(code).writeString(std::string(args)).build();
    session.onReceive(frame.data(), frame.size());
    const auto results = readResults(peer);
    // A number argument the command reads but cannot: the frame is dropped without an answer.
    const bool dropped = (code == 1 && !channelId) || (code == 2 && !clientId) ||
                         (code == 3 && (!clientId || !channelId)) || (code == 6 && (!clientId || !duration));
    if (results.size() != (dropped ? 0u : 1u)) finding("a command not answered exactly once", args);
    if (dropped) return false;
    const Result& result = results.front();
    if (result.type != Brimwell::code(MessageType::BotCommandResult)) finding("a command answered by another frame");
    const auto json = nlohmann::json::parse(result.text, nullptr, false);
    if (json.is_discarded()) finding("a bot result that is not JSON", result.text);
    const bool ok = result.status == 0;

    switch (code) {
        case 2:  // kick
            if (ok != (target != nullptr)) finding("kick decided against the registry", args);
            if (ok && (vs.findClient(static_cast<uint32_t>(*clientId)) || !target->closed())) {
                finding("a kicked client stays", args);
            }
            return ok;
        case 6:  // ban
            if (ok != (target != nullptr)) finding("ban decided against the registry", args);
            if (ok) {
                bool listed = false;
                for (const auto& ban : vs.bans()) listed = listed || ban.ip == target->remoteAddress();
                if (!target->closed() || !listed) finding("a banned client stays or is not banned", args);
            }
            return ok;
        case 3: {  // move
            const uint16_t now = target ? target->info().channelId : 0;
            if (ok && (!target || now != *channelId)) finding("a moved client is not in its channel", args);
            if (!ok && target && now != channelBefore) finding("a refused move moved the client", args);
            Fuzz::checkMembership(vs);
            return ok;
        }
        case 4:  // list clients
            if (!json.is_array() || json.size() != vs.clientCount()) finding("the client list is not the registry");
            return false;
        case 5:  // list channels
            if (!json.is_array() || json.size() != vs.channels().list().size()) {
                finding("the channel list is not the tree");
            }
            return false;
        default: return false;
    }
}

void readArguments(std::string_view args) {
    readable([&] { return BotArguments::number(args, "clientId", UINT32_MAX); });
    readable([&] { return static_cast<uint64_t>(BotArguments::durationSec(args)); });
    BotArguments::string(args, "text");
    BotArguments::all(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    static const std::vector<uint8_t> auth =
        PacketWriter(code(MessageType::BotAuth)).writeString(world->token()).build();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) finding("socketpair failed");
    const Socket peer(fds[1]);
    pending.clear();
    BotSession session(Socket(fds[0]), 1, world->shared(0), world->database());
    session.onReceive(auth.data(), auth.size());
    const auto authResult = readResults(peer.fd());
    if (authResult.size() != 1 || authResult[0].status != 0 || world->vs(0).listBotUsers().size() != 1) {
        finding("the bot could not authenticate");
    }

    bool changed = false, matched = true;
    size_t offset = 0;
    while (size - offset >= 3) {
        const uint8_t kind = data[offset];
        const size_t length = std::min<size_t>(data[offset + 1] | (data[offset + 2] << 8), size - offset - 3);
        const uint8_t* bytes = data + offset + 3;
        offset += 3 + length;
        if (kind < 0x80 && matched) {
            changed |= command(*world, session, peer.fd(), kind,
                               std::string_view(reinterpret_cast<const char*>(bytes), length));
            continue;
        }
        matched = false;
        changed = true;
        const size_t chunk = (kind & 63) + 1;
        bool open = true;
        for (size_t at = 0; at < length && open; at += chunk)
            open = session.onReceive(bytes + at, std::min(chunk, length - at));
        readResults(peer.fd());
        if (!open) break;
    }

    // The session's end as its thread ends it.
    session.requestStop();
    session.run();
    readResults(peer.fd());
    if (!world->vs(0).listBotUsers().empty()) finding("the bot's phantom user stays after its session");
    Fuzz::checkMembership(world->vs(0));
    Fuzz::checkMembership(world->vs(1));
    world->checkUntouched();
    if (changed) world->rebuild();

    readArguments(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
