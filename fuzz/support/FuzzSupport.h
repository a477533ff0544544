// What the fuzz targets share: a quiet logger, a scratch directory that goes with the process,
// the check every frame sent to a client must pass, in-process clients, a populated virtual
// server, and a database put back to a saved state. Single-threaded use by one target.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Brimwell {

class ClientSession;
class Server;
class VirtualServer;

namespace Fuzz {

// Sends the console log lines and standard output nowhere (the log file is the configuration's
// business).
void quietLogs();

// Reports what an input broke and aborts, so libFuzzer keeps the input.
[[noreturn]] void finding(std::string_view what, std::string_view detail = {});

// A fresh directory under /dev/shm (or /tmp), removed when the process exits normally
// (libFuzzer's end of -max_total_time or -runs included) or on a finding.
std::filesystem::path scratchDirectory(const char* name);

// Whole frames a client's parser takes; a channel list also holds exactly its entries.
void checkFrames(std::span<const uint8_t> bytes);

// A client connected to `vs` in-process (no socket): everything sent to it is checked.
std::shared_ptr<ClientSession> connectClient(Server* server, const std::shared_ptr<VirtualServer>& vs, uint32_t id,
                                             const std::string& address);
// Hello and Auth as a client sends them; whether the session is logged in afterwards.
bool logIn(ClientSession& session, const std::string& nickname, const std::string& password);

// Channels with awkward names (quotes, markup, UTF-8, a password, room for one) under Lobby,
// created once per database; `populate` fills them with logged-in clients.
struct Member {
    uint32_t id;
    const char* nickname;
    const char* channel;  // a channel's name; logged in with the server key when "admin"
    bool admin;
};
constexpr const char* kChannelNames[] = {"Talk", "Quote \" \\ </script>", "\xC3\x9Cmlaut \xE2\x9C\x93", "Locked",
                                         "Single"};
constexpr const char* kLockedPassword = "secret";
void createChannels(VirtualServer& vs);
// Clients `first`.. in the channels of kMembers; the sessions in member order.
std::vector<std::shared_ptr<ClientSession>> populate(Server* server, const std::shared_ptr<VirtualServer>& vs,
                                                     uint32_t first);
constexpr Member kMembers[] = {
    {0, "Admin", "Talk", true},
    {1, "Bob", "Talk", false},
    {2, "Zo\xC3\xAB \"Q\" <b>", "Quote \" \\ </script>", false},
    {3, "Carol", "\xC3\x9Cmlaut \xE2\x9C\x93", false},
    {4, "Dave", "Lobby", false},
};
constexpr size_t kMemberCount = sizeof kMembers / sizeof kMembers[0];
uint16_t channelIdOf(VirtualServer& vs, std::string_view name);
// Every client is a member of exactly the channel its record names, and every member of a
// channel is a client of the virtual server: nobody left behind in a list.
void checkMembership(VirtualServer& vs);

// A database file put back, table by table, to what it held when the snapshot was taken
// (row ids and AUTOINCREMENT counters included), through a connection of its own.
class DatabaseSnapshot {
public:
    explicit DatabaseSnapshot(const std::filesystem::path& path);
    ~DatabaseSnapshot();
    DatabaseSnapshot(const DatabaseSnapshot&) = delete;
    DatabaseSnapshot& operator=(const DatabaseSnapshot&) = delete;

    void restore();
    // Restores only when another connection committed since the last restore.
    void restoreIfWritten();

private:
    void exec(const std::string& sql);
    int64_t dataVersion();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* dataVersion_ = nullptr;
    std::string restoreSql_;
    int64_t restoredVersion_ = -1;
};

}  // namespace Fuzz
}  // namespace Brimwell
