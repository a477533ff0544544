// The admin console inside the test process: replies of dispatch, actions on live clients,
// and the read loop over a pipe with hostile input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "console/AdminConsole.h"
#include "support/Files.h"
#include "support/LoggedInServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Members used below without a declaration here (ts, vs, dir, ids, client) come from
// LoggedInServer; each test starts with virtual server 1 holding the lobby, channel 1.
class AdminConsoleTest : public LoggedInServer {
protected:
    // One line through dispatch; what it wrote.
    std::string run(const std::string& line) {
        // A fresh stream and console for every call, so a reply holds only what this one line
        // produced and nothing carries over between calls except the server's own state.
        std::ostringstream out;
        AdminConsole console(ts->server(), out);
        // The exact-match expectations rely on dispatch being synchronous: the reply is complete
        // in the stream once it returns.
        console.dispatch(line);
        return out.str();
    }
};

// A console reading a pipe the test writes; its replies land in a file the test reads.
struct PipedConsole {
    // outPath, out and console are initialised in their declaration order at the bottom, so the
    // path exists before the file is opened and the stream before the console takes it.
    PipedConsole(Server& server, std::string path)
        : outPath(std::move(path)), out(outPath, std::ios::binary), console(server, out) {
        // The pipe comes before start so that start receives a valid read end; the pipe is
        // blocking, since O_NONBLOCK is not requested.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        console.start(fds[0]);
    }
    ~PipedConsole() {
        // stop runs before the read end is closed, so the console's reader no longer uses fds[0];
        // closeInput tolerates an input already closed by the test.
        console.stop();
        ::close(fds[0]);
        closeInput();
    }
    void type(const std::string& text) {
        // A single write of the whole text; on a blocking pipe it returns only after every byte is
        // taken, so text larger than the pipe buffer waits for the console to read.
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeInput() {
        // The -1 sentinel makes a second call, or the destructor after an explicit close, a no-op.
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    bool shows(const std::string& text) const {
        // Polls for up to 10 seconds, because replies come from the console's reading thread and
        // reach the file some time after the input is written.
        return eventually([&] { return output().find(text) != std::string::npos; }, 10s);
    }
    // Rereads the whole file each time, so the result includes the ready banner and every prompt
    // written since start.
    std::string output() const { return readFile(outPath); }

    // fds[0] is the read end handed to the console and fds[1] the end the test writes; -1 marks an
    // end that is closed.
    int fds[2] = {-1, -1};
    std::string outPath;
    std::ofstream out;
    AdminConsole console;
};

// The help reply is compared byte for byte, so any change to the console's command list or usage
// text must be mirrored here.
const char* const kHelp =
    "Commands:\n"
    "  status\n"
    "  vserver list\n"
    "  vserver create <name>\n"
    "  vserver delete <id>\n"
    "  channel list <vsid>\n"
    "  channel create <vsid> <name> [parent_id]\n"
    "  channel delete <vsid> <channel_id>\n"
    "  user list [vsid]\n"
    "  user kick <vsid> <client_id> [reason]\n"
    "  user ban <vsid> <client_id> [secs] [reason]\n"
    "  user role <vsid> <client_id> <guest|member|mod|admin>\n"
    "  quit\n";

}  // namespace

// Each case runs on its own console against the fresh server, which has one virtual server with no
// clients. The "Error:" replies carry the what() text that libstdc++ gives std::stoi and
// std::stoll failures; 2147483648 is one above the int maximum.
TEST_F(AdminConsoleTest, RepliesOnAFreshServer) {
    const struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"", ""},
        {" \t  ", ""},
        {"help", kHelp},
        {"status",
         "=== Brimwell Server Status ===\nVirtual servers running: 1\n  VS[1] 'VS' \xE2\x80\x93 0/64 slots\n"},
        {"foo", "Unknown command: 'foo'. Try 'help'.\n"},
        {"VSERVER list", "Unknown command: 'VSERVER'. Try 'help'.\n"},
        {"vserver", "Usage: vserver <list|create|delete>\n"},
        {"channel", "Usage: channel <list|create|delete> ...\n"},
        {"user", "Usage: user <list|kick|ban|role> ...\n"},
        {"vserver list",
         "| ID | Name | Slots | Users |\n"
         "+----+------+-------+-------+\n"
         "| 1  | VS   | 64    | 0     |\n"},
        // "∞" is three bytes wide in the column arithmetic.
        {"channel list 1",
         "| ID | Parent | Name  | Users | MaxUsers |\n"
         "+----+--------+-------+-------+----------+\n"
         "| 1  | 0      | Lobby | 0     | \xE2\x88\x9E      |\n"},
        {"user list",
         "| ID | Nickname | Channel | Role | Ping |\n"
         "+----+----------+---------+------+------+\n"},
        {"vserver delete abc", "Error: invalid stoi argument\n"},
        {"vserver delete 99999999999999999999", "Error: stoi argument out of range\n"},
        {"vserver delete 2147483648", "Error: stoi argument out of range\n"},
        {"vserver delete 65537", "Not found.\n"},  // never truncated to virtual server 1
        {"vserver delete -65535", "Not found.\n"},
        {"vserver delete 7", "Not found.\n"},
        {"user ban 1 5 soon", "Error: invalid stoll argument\n"},
        {"user ban 1 5 99999999999999999999", "Error: stoll argument out of range\n"},
        {"user list x", "Error: invalid stoi argument\n"},
        {"channel delete 1 1", "Cannot delete (lobby or not found).\n"},
        {"channel delete 1 65537", "Cannot delete (lobby or not found).\n"},
        {"channel delete 1 42", "Cannot delete (lobby or not found).\n"},
        {"channel list 2", "Virtual server not found.\n"},
        {"channel create 2 x", "Virtual server not found.\n"},
        {"channel delete 2 5", "Virtual server not found.\n"},
        {"user list 2", "Virtual server not found.\n"},
        {"user kick 2 1", "Virtual server not found.\n"},
        {"user ban 2 1 60", "Virtual server not found.\n"},
        {"user role 2 1 mod", "Virtual server not found.\n"},
        {"user kick 1 999", "User not found or permission denied.\n"},
        {"user kick 1 -1", "User not found or permission denied.\n"},
        {"user ban 1 999", "User not found.\n"},
        {"user role 1 999 admin", "User not found.\n"},
        {"channel create 1 Music 999", "Parent channel not found.\n"},
        {"channel create 1 " + std::string(129, 'n'), "Error: channel name longer than 128 bytes\n"},
        // Too few words or an unknown subcommand: silence.
        {"vserver create", ""},
        {"vserver delete", ""},
        {"vserver frob", ""},
        {"channel list", ""},
        {"channel create 1", ""},
        {"channel delete 1", ""},
        {"channel frob 1 2", ""},
        {"user kick 1", ""},
        {"user ban 1", ""},
        {"user role 1 5", ""},
        {"user frob 1 2 3", ""},
    };
    // SCOPED_TRACE labels a failure with the input line, since every case shares one EXPECT_EQ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.reply);
    }
    // None of the failed or silent create and delete lines changed anything: still one virtual
    // server, and only the lobby channel.
    EXPECT_EQ(ts->server().listVirtualServers().size(), 1u);
    EXPECT_EQ(vs->channels().list().size(), 1u);
}

// The fixed clock makes ban expiry exact: 1,000,000 plus 3600 seconds gives 1,003,600.
TEST_F(AdminConsoleTest, UserCommandsActOnLiveClients) {
    client("alice");
    TestClient& bob = client("bob");
    TestClient& carol = client("carol");
    client("dave");
    vs->setClockForTest([] { return int64_t{1'000'000}; });

    // The substr keeps everything up to and including the second line feed, which covers the
    // header row and the rule row.
    const std::string list = run("user list 1");
    EXPECT_EQ(list.substr(0, list.find('\n', list.find('\n') + 1) + 1),
              "| ID | Nickname | Channel | Role | Ping |\n+----+----------+---------+------+------+\n");
    // alice's row has her id padded to two columns, channel 1 and role 1; find is used because the
    // row order and the other clients' rows are not fixed.
    EXPECT_NE(list.find(fmt::format("| {:<2} | alice    | 1       | 1    | 0ms  |\n", ids["alice"])), std::string::npos)
        << list;

    // Role words are exact; anything else (the owner role too) gives member.
    const struct {
        const char* word;
        uint8_t role;
    } roles[] = {{"admin", 3}, {"guest", 0}, {"mod", 2}, {"owner", 1}, {"Admin", 1}, {"member", 1}};
    // Each word is applied to alice in turn and read back. The first four alternate values, so a
    // word that left the role unchanged would be caught; Admin and member repeat 1.
    for (const auto& r : roles) {
        SCOPED_TRACE(r.word);
        EXPECT_EQ(run(fmt::format("user role 1 {} {}", ids["alice"], r.word)), "Role updated.\n");
        EXPECT_EQ(vs->findClient(ids["alice"])->info().role, r.role);
    }

    // The reason is stored as given, and the kicked client's log line prefixes it with "Banned: ".
    EXPECT_EQ(run(fmt::format("user ban 1 {} 3600 spam", ids["bob"])), "User banned.\n");
    EXPECT_TRUE(bob.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Disconnecting client {}: Banned: spam", ids["bob"])));
    auto bans = vs->bans();
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].nickname, "bob");
    EXPECT_EQ(bans[0].reason, "spam");
    EXPECT_EQ(bans[0].expiresAt, 1'000'000 + 3600);
    // A ban issued from the console records 0 as bannedBy.
    EXPECT_EQ(bans[0].bannedBy, 0u);
    // A duration beyond the clock's range is a permanent ban, not an overflow. (The same
    // address replaces the earlier entry.)
    EXPECT_EQ(run(fmt::format("user ban 1 {} 9223372036854775807", ids["dave"])), "User banned.\n");
    // With no reason given, the stored reason falls back to "Banned by admin".
    bans = vs->bans();
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].nickname, "dave");
    EXPECT_EQ(bans[0].reason, "Banned by admin");
    EXPECT_EQ(bans[0].expiresAt, 0);

    // Without a reason, a kick uses "Kicked by admin", and the log prefixes it with "Kicked: ".
    EXPECT_EQ(run(fmt::format("user kick 1 {}", ids["carol"])), "User kicked.\n");
    EXPECT_TRUE(carol.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Disconnecting client {}: Kicked: Kicked by admin", ids["carol"])));
    // The client is gone once its connection closes, and the reply does not tell a missing client
    // apart from a refused kick.
    EXPECT_EQ(run(fmt::format("user kick 1 {}", ids["carol"])), "User not found or permission denied.\n");
}

// The first channel id is parsed rather than assumed; the next console channel is expected one
// below it, so these ids are handed out downward.
TEST_F(AdminConsoleTest, ChannelAndVirtualServerCommands) {
    const std::string created = run("channel create 1 Music");
    uint16_t music = 0;
    // A return of 1 shows that the prefix and the number matched; text after the number is not
    // checked by this count.
    ASSERT_EQ(std::sscanf(created.c_str(), "Channel %hu 'Music' created.\n", &music), 1) << created;
    EXPECT_EQ(run(fmt::format("channel create 1 Jazz {}", music)),
              fmt::format("Channel {} 'Jazz' created.\n", music - 1));
    // After integer promotion music - 1 is an int, so it is cast back to the 16-bit id type.
    const auto jazz = vs->channels().find(static_cast<uint16_t>(music - 1));
    ASSERT_TRUE(jazz);
    EXPECT_EQ(jazz->parentId, music);
    // The channel is marked permanent even though, as the loop below shows, it is never stored in
    // the database.
    EXPECT_TRUE(jazz->isPermanent);
    // The tree only: the database never sees console channels, and a channel stored later
    // takes an id of its own instead of replacing one of them.
    for (const auto& row : vs->database()->GetChannels()) EXPECT_NE(row.name, "Music");
    ChannelInfo stored;
    stored.name = "Stored";
    // A nonzero id means the store succeeded; the three lookups after it show that Music, Jazz and
    // Stored each kept a distinct id.
    const uint16_t storedId = vs->createChannel(stored, 0);
    ASSERT_NE(storedId, 0);
    EXPECT_EQ(vs->channels().find(music)->name, "Music");
    EXPECT_EQ(vs->channels().find(static_cast<uint16_t>(music - 1))->name, "Jazz");
    EXPECT_EQ(vs->channels().find(storedId)->name, "Stored");
    // A name a client chose reaches the operator's terminal with its control bytes shown.
    ChannelInfo hostile;
    // The name carries a raw escape byte; the listing must print it as the text \x1B and contain
    // no escape byte at all.
    hostile.name = "clear\x1B[2J";
    vs->createChannel(hostile, 0);
    const std::string listed = run("channel list 1");
    EXPECT_NE(listed.find("| clear\\x1B[2J |"), std::string::npos) << listed;
    EXPECT_EQ(listed.find('\x1B'), std::string::npos);
    // Deleting a non-lobby channel removes it from the tree, unlike the lobby and unknown ids in
    // the first test.
    EXPECT_EQ(run(fmt::format("channel delete 1 {}", music)), "Channel deleted.\n");
    EXPECT_FALSE(vs->channels().find(music));

    // The new server gets id 2 with 32 slots, unlike the 64 of the fixture's server.
    EXPECT_EQ(run("vserver create Second"), "Virtual server 2 created.\n");
    const auto second = ts->server().findVirtualServer(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->config().name, "Second");
    EXPECT_EQ(second->config().maxSlots, 32);
    EXPECT_EQ(run("vserver delete 1"), "Virtual server 1 deleted.\n");
    // One server left, so the next id is 2 again, which is taken.
    EXPECT_EQ(run("vserver create Third"), "Failed to create virtual server 2 (see log).\n");
    EXPECT_EQ(run("status"),
              "=== Brimwell Server Status ===\nVirtual servers running: 1\n"
              "  VS[2] 'Second' \xE2\x80\x93 0/32 slots\n");
}

TEST_F(AdminConsoleTest, ReadLoopSurvivesHostileLinesAndStopsWhileWaiting) {
    PipedConsole piped(ts->server(), dir.file("console.txt"));
    // The writer thread below keeps the pipe fed past its buffer while the console reads.
    std::string input;
    // 1 MiB without a line feed, far past the 65536-byte limit; the loop must skip it and
    // resynchronise on the next line feed.
    input += std::string(1 << 20, 'x') + "\n";
    // A valid command made too long by its argument is rejected whole, so no virtual server is
    // created; the final status still shows one.
    input += "vserver create " + std::string(70'000, 'y') + "\n";
    // The NUL is part of the word, and the reply echoes all seven bytes, so lines are not cut at a
    // NUL.
    input += std::string("foo\0bar", 7) + "\n";
    // Bytes that are not valid UTF-8 come back unchanged in the reply.
    input += "\xFF\xFE\xC0\n";
    std::string words = "user";
    // With 5000 "kick" words the second word stands where the vsid belongs, so parsing stops at
    // the first number and fails there.
    for (int i = 0; i < 5000; ++i) words += " kick";
    input += words + "\n";
    input += "channel list 99999999999999999999\n";
    // An empty line writes nothing but a fresh prompt, which is why the expected output shows "> >
    // ".
    input += "\n";
    input += "status\n";
    // Writing from another thread lets the main thread poll with a deadline rather than block
    // inside a write if the console stops reading.
    std::thread writer([&] { piped.type(input); });
    // The prompt after the status block is the last thing written.
    const bool answered = piped.shows("slots\n> ");
    // Joined before the assertion, since leaving the function with a joinable std::thread would
    // call std::terminate.
    writer.join();
    ASSERT_TRUE(answered);

    // The NUL is added as its own std::string, because a string literal would end at it; each
    // rejected line is still followed by a prompt.
    const std::string expected =
        "Admin console ready. Type 'help' for commands.\n"
        "> Error: line longer than 65536 bytes ignored\n"
        "> Error: line longer than 65536 bytes ignored\n"
        "> Unknown command: 'foo" +
        std::string(1, '\0') +
        "bar'. Try 'help'.\n"
        "> Unknown command: '\xFF\xFE\xC0'. Try 'help'.\n"
        "> Error: invalid stoi argument\n"
        "> Error: stoi argument out of range\n"
        "> > === Brimwell Server Status ===\n"
        "Virtual servers running: 1\n"
        "  VS[1] 'VS' \xE2\x80\x93 0/64 slots\n"
        "> ";
    // Exact equality shows that nothing else was written, such as a reply to the oversized vserver
    // create.
    EXPECT_EQ(piped.output(), expected);

    // The write end stays open: stop() must not wait for input that never comes.
    piped.console.stop();
}

TEST_F(AdminConsoleTest, EndOfInputEndsOnlyTheConsoleAndQuitStopsTheServer) {
    {
        PipedConsole piped(ts->server(), dir.file("console.txt"));
        piped.type("status");  // a last line without its line feed still runs
        // Closing the only write end gives the console end of input after it reads the
        // unterminated line.
        piped.closeInput();
        ASSERT_TRUE(piped.shows("slots\n> "));
    }
    // Leaving the scope stopped the console; the server keeps running and still accepts a new
    // client.
    EXPECT_TRUE(ts->server().running());
    client("after-console");

    std::ostringstream quitOut;
    AdminConsole console(ts->server(), quitOut);
    // quit replies at once, while the server shuts down on its own, so the finish is waited for in
    // the log.
    console.dispatch("quit");
    EXPECT_EQ(quitOut.str(), "Shutting down...\n");
    EXPECT_TRUE(ts->logs().waitFor("Server run() finished"));
}
