/*
 * Shared support for the fuzz targets. Any broken expectation goes through finding, which prints a
 * readable detail, deletes the scratch directories and aborts. The fixture builders are meant to
 * run in order: createChannels adds the named channels, then populate connects and logs in each
 * member and joins it to its channel; both report a finding when a step fails. Every frame a
 * session writes passes through a transport that runs checkFrames on it. DatabaseSnapshot keeps a
 * copy of a SQLite database and restores it once another connection has committed changes.
 */
#include "support/FuzzSupport.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/Logger.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/ClientTransport.h"
#include "server/Server.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Fuzz {

// Server logging goes to /dev/null instead of the console.
void quietLogs() {
    Logger::instance().setConsoleForTest(std::fopen("/dev/null", "w"), false);
    // What the server prints for its operator (database steps, keys); libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) finding("stdout not redirected");
}

namespace {

// Never destroyed, so it is still there when the exit handler runs.
std::vector<std::filesystem::path>& scratchDirectories() {
    static auto* directories = new std::vector<std::filesystem::path>;
    return *directories;
}

void removeScratchDirectories() {
    for (const auto& directory : scratchDirectories()) {
        std::error_code ignored;
        // The error_code overload does not throw, so a directory that cannot be removed does not
        // stop the loop during exit or abort.
        std::filesystem::remove_all(directory, ignored);
    }
}

}  // namespace

// Detail bytes are made readable: printable ASCII and newlines stay as they are, carriage returns
// are dropped, and any other byte becomes a hex escape, so 0x07 prints as \x07.
void finding(std::string_view what, std::string_view detail) {
    std::string shown;
    for (const char c : detail) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
            shown += c;
        } else if (byte != '\r') {
            shown += fmt::format("\\x{:02X}", byte);
        }
    }
    std::fprintf(stderr, "FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!shown.empty()) std::fprintf(stderr, "---\n%s\n---\n", shown.c_str());
    // std::abort does not run atexit handlers, so the scratch directories are removed here first.
    removeScratchDirectories();
    std::abort();
}

std::filesystem::path scratchDirectory(const char* name) {
    // Memory-backed where there is one: databases rewritten per input never wait for a disk.
    const bool shm = ::access("/dev/shm", W_OK) == 0;
    // mkdtemp replaces the trailing XXXXXX in place, so pattern ends up holding the created path,
    // for example /dev/shm/brimwell-db- followed by six random characters.
    std::string pattern = std::string(shm ? "/dev/shm" : "/tmp") + "/brimwell-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) finding("mkdtemp failed", pattern);
    static std::once_flag registered;
    // The exit handler is registered only once, however many directories are made.
    std::call_once(registered, [] { std::atexit(removeScratchDirectories); });
    scratchDirectories().emplace_back(pattern);
    return pattern;
}

// Walks a buffer of frames placed back to back. Each frame needs a whole header with the expected
// magic, version and zero flags, and a length no larger than the cap or the bytes that remain. A
// channel list payload must hold a 16-bit count followed by exactly that many length-prefixed
// entries and nothing after them.
void checkFrames(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        if (bytes.size() < kHeaderSize) finding("a send ends inside a frame header");
        const FrameHeader header = decodeHeader(bytes.data());
        if (header.magic != kFrameMagic || header.version != kProtocolVersion || header.flags != 0 ||
            header.length > kMaxPayload || header.length > bytes.size() - kHeaderSize) {
            finding("a frame sent to a client is one it refuses");
        }
        if (header.type == code(MessageType::ChannelList)) {
            PacketReader list(bytes.data() + kHeaderSize, header.length);
            uint16_t count = list.readU16();
            while (count-- > 0) list.readBytes(list.readU16());
            if (list.hasMore()) finding("a channel list holds more than its entries");
        }
        // The length check above keeps this subspan within the buffer.
        bytes = bytes.subspan(kHeaderSize + header.length);
    }
}

namespace {

// A client's side of the connection, in-process: checks every write.
class CheckingTransport final : public ClientTransport {
public:
    explicit CheckingTransport(std::string address) : address_(std::move(address)) {}
    // Always reports success, so the session never treats a write as failed.
    bool write(std::span<const uint8_t> frames) override {
        checkFrames(frames);
        return true;
    }
    void close(std::string_view) override {}
    const std::string& peerAddress() const override { return address_; }

private:
    const std::string address_;
};

}  // namespace

std::shared_ptr<ClientSession> connectClient(Server* server, const std::shared_ptr<VirtualServer>& vs, uint32_t id,
                                             const std::string& address) {
    auto session = std::make_shared<ClientSession>(std::make_shared<CheckingTransport>(address), id);
    session->setServer(server);
    vs->addClient(session);
    return session;
}

// Sends Hello, then Auth with the nickname, the password and an empty third string. Success is
// read from the session state after both are handled.
bool logIn(ClientSession& session, const std::string& nickname, const std::string& password) {
    const auto hello = PacketWriter(code(MessageType::Hello)).build();
    session.onReceive(hello.data(), hello.size());
    const auto auth =
        PacketWriter(code(MessageType::Auth)).writeString(nickname).writeString(password).writeString("").build();
    session.onReceive(auth.data(), auth.size());
    return session.state() == SessionState::Authenticated;
}

uint16_t channelIdOf(VirtualServer& vs, std::string_view name) {
    for (const auto& channel : vs.channels().list()) {
        if (channel.name == name) return channel.id;
    }
    // 0 means no channel has that name; createChannels and populate both treat it that way.
    return 0;
}

void checkMembership(VirtualServer& vs) {
    // Filled from the channels' member lists; emplace fails on a second entry for a member, which
    // catches a client listed twice.
    std::unordered_map<uint32_t, uint16_t> listed;  // member -> channel
    for (const auto& channel : vs.channels().list()) {
        for (const uint32_t member : vs.channels().members(channel.id)) {
            if (!listed.emplace(member, channel.id).second) finding("a client listed in two channels");
        }
    }
    for (const auto& client : vs.listClients()) {
        const uint16_t channel = client->info().channelId;
        const auto it = listed.find(client->clientId());
        // A client in channel 0 must be in no list; otherwise it must appear in exactly its own
        // channel's list.
        if (channel == 0 ? it != listed.end() : it == listed.end() || it->second != channel) {
            finding("a client's channel and the channel's members disagree");
        }
        // Matched entries are removed, so anything left afterwards is a member the virtual server
        // does not hold.
        if (it != listed.end()) listed.erase(it);
    }
    if (!listed.empty()) finding("a channel lists a client the virtual server does not hold");
}

void createChannels(VirtualServer& vs) {
    for (const char* name : kChannelNames) {
        // Names that already exist are skipped, so calling this again creates nothing new.
        if (channelIdOf(vs, name) != 0) continue;
        ChannelInfo channel;
        channel.parentId = 1;
        channel.name = name;
        channel.isPermanent = true;
        if (std::string_view(name) == "Locked") {
            channel.password = kLockedPassword;
            channel.hasPassword = true;
        }
        if (std::string_view(name) == "Single") channel.maxUsers = 1;
        if (vs.createChannel(channel, 0) == 0) finding("a fixture channel was not created", name);
    }
}

std::vector<std::shared_ptr<ClientSession>> populate(Server* server, const std::shared_ptr<VirtualServer>& vs,
                                                     uint32_t first) {
    std::vector<std::shared_ptr<ClientSession>> sessions;
    for (const Member& member : kMembers) {
        const uint32_t id = first + member.id;
        auto session =
            connectClient(server, vs, id, "10.0." + std::to_string(id >> 8) + "." + std::to_string(id & 255));
        // Admin members log in with the server key, all others with the server password.
        if (!logIn(*session, member.nickname, member.admin ? vs->config().serverKey : vs->config().serverPassword)) {
            finding("a fixture client could not log in", member.nickname);
        }
        const uint16_t channel = channelIdOf(*vs, member.channel);
        if (channel == 0 || !vs->joinChannel(id, channel, ""))
            finding("a fixture client could not join", member.channel);
        sessions.push_back(std::move(session));
    }
    return sessions;
}

DatabaseSnapshot::DatabaseSnapshot(const std::filesystem::path& path) {
    // Opens with READWRITE only, so the database file must already exist.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        finding("snapshot: cannot open", path.string());
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA synchronous = OFF");  // scratch data: no disk waits per input
    const std::string base = path.string() + ".base";
    // VACUUM INTO fails when its target exists, so any copy left from an earlier run is deleted
    // first.
    std::filesystem::remove(base);
    exec("VACUUM INTO '" + base + "'");
    exec("ATTACH '" + base + "' AS base");
    sqlite3_stmt* tables = nullptr;
    sqlite3_prepare_v2(db_, "SELECT name FROM base.sqlite_master WHERE type = 'table'", -1, &tables, nullptr);
    // All tables are emptied and refilled from base in one transaction. IMMEDIATE takes the write
    // lock at the start.
    restoreSql_ = "BEGIN IMMEDIATE;";
    while (sqlite3_step(tables) == SQLITE_ROW) {
        const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
        restoreSql_ += "DELETE FROM main.\"" + table + "\";INSERT INTO main.\"" + table + "\" SELECT * FROM base.\"" +
                       table + "\";";
    }
    sqlite3_finalize(tables);
    restoreSql_ += "COMMIT;";
}

DatabaseSnapshot::~DatabaseSnapshot() {
    // Finalizing a null statement is harmless, so this is fine when dataVersion was never called.
    sqlite3_finalize(dataVersion_);
    sqlite3_close(db_);
}

void DatabaseSnapshot::restore() {
    exec(restoreSql_);
    // This connection's own restore leaves data_version unchanged. Any later difference therefore
    // means another connection has committed.
    restoredVersion_ = dataVersion();
}

void DatabaseSnapshot::restoreIfWritten() {
    // When nothing has been committed since the last restore, the table copy is skipped.
    if (dataVersion() != restoredVersion_) restore();
}

// Changes only when another connection commits (this one's own writes leave it alone).
int64_t DatabaseSnapshot::dataVersion() {
    if (dataVersion_ == nullptr) sqlite3_prepare_v2(db_, "PRAGMA main.data_version", -1, &dataVersion_, nullptr);
    if (sqlite3_step(dataVersion_) != SQLITE_ROW) finding("snapshot: no data_version");
    const int64_t version = sqlite3_column_int64(dataVersion_, 0);
    sqlite3_reset(dataVersion_);  // no read transaction left open
    return version;
}

void DatabaseSnapshot::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Prints SQLite's error message when there is one, and the failing SQL otherwise.
        finding("snapshot: SQL failed", error != nullptr ? error : sql);
    }
}

}  // namespace Brimwell::Fuzz
