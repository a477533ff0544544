// The Brimwell.Server program as a child process: exit codes, signals, standard input.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/Files.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Config.h"
#include "db/DbTestSupport.h"
#include "platform/Socket.h"
#include "support/HttpStub.h"
#include "support/ServerFixture.h"
#include "support/TempDir.h"
#include "support/TestClient.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// The bind uses the zeroed address, so it binds every local address; it succeeds only if no socket
// on this host holds the port.
bool udpPortFree(uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

enum class Input { DevNull, Pipe };

// Runs the server in `dir` with stdout and stderr to files there, stdin from /dev/null or
// from a pipe the test writes.
class Child {
public:
    // The child's working directory is dir, so relative paths such as server.json and brimwell.log
    // land in the test's temporary directory.
    Child(const TempDir& dir, std::vector<std::string> args, Input input = Input::DevNull) : dir_(dir) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        int pipeFds[2] = {-1, -1};
        if (input == Input::Pipe) {
            EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
            // The read end is duplicated onto fd 0, and the duplicate does not keep O_CLOEXEC, so
            // stdin survives exec while both original pipe ends close in the child.
            posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // argv[0] is the binary path; the arguments passed in follow it.
        args.insert(args.begin(), BRIMWELL_SERVER_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, BRIMWELL_SERVER_BINARY, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its copy of the read end, so closing the write end later gives the
        // child end of input.
        if (pipeFds[0] >= 0) ::close(pipeFds[0]);
        // With DevNull input, input_ wraps -1 and type must not be used.
        input_ = Socket(pipeFds[1]);
    }
    ~Child() {
        // A child not yet reaped is killed and then waited for, so no test leaves a running server
        // or a zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    void type(const std::string& text) {
        ::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(::write(input_.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeInput() { input_.close(); }
    // The exit code, or -1 when the process is still running at the deadline.
    int waitFor(std::chrono::milliseconds timeout) {
        int code = -1;
        eventually(
            [&] {
                int status = 0;
                // WNOHANG makes each poll return at once; only a return equal to pid_ means the
                // child has ended.
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                pid_ = -1;
                // A death by signal is encoded as 128 plus the signal number, the way shells
                // report it; SIGKILL gives 137.
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeout);
        return code;
    }
    std::string out() const { return readFile(dir_.file("stdout.txt")); }
    std::string err() const { return readFile(dir_.file("stderr.txt")); }
    bool outContains(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    // A reference only: the TempDir must outlive the Child, which every test ensures by declaring
    // dir first.
    const TempDir& dir_;
    pid_t pid_ = -1;
    Socket input_;
};

// The port of "Listening on TCP port {}, ..." in the child's output.
uint16_t listeningPort(const Child& child) {
    const std::string out = child.out();
    const std::string marker = "Listening on TCP port ";
    const size_t at = out.find(marker);
    // stoi stops at the comma after the number; the result is 0 if the line has not been printed
    // yet.
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(out.substr(at + marker.size())));
}

// A server on free ports in `dir`, its configuration in server.json.
void writeConfig(const TempDir& dir, nlohmann::json config = nullptr) {
    // Written as compact single-line JSON; without an argument it uses the base test configuration
    // for dir.
    std::ofstream(dir.file("server.json")) << (config.is_null() ? TestServer::baseConfig(dir) : config).dump();
}

}  // namespace

TEST(Entry, FirstStartWritesTheDefaultConfigAndStopsOnSigterm) {
    TempDir dir;
    // The generated config listens on TCP 9987 and UDP 9988; skip rather than fight over them.
    ListenError error;
    // Skipping here keeps the test from failing on a machine where another process holds these
    // fixed ports.
    if (!listenTcp(9987, error).valid() || !udpPortFree(9988)) GTEST_SKIP() << "port 9987 or 9988 is in use here";
    // With no arguments, the server looks for server.json in its working directory, which is dir.
    Child child(dir, {});
    ASSERT_TRUE(child.outContains("Started "));
    const std::string out = child.out();
    EXPECT_NE(out.find("  Brimwell Server  v1.0.0\n"), std::string::npos);
    EXPECT_NE(out.find("Config load failed (Config: cannot open file: server.json). Using defaults."),
              std::string::npos);
    EXPECT_NE(out.find("Generated default config: server.json"), std::string::npos);
    EXPECT_NE(out.find("Listening on TCP port 9987, UDP port 9988"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);  // no colours into a file
    // A fresh random administrator key, never a fixed one; otherwise the default document.
    const auto written = nlohmann::json::parse(readFile(dir.file("server.json")));
    const std::string key = written["virtualServers"][0]["serverKey"];
    // The key is 32 lowercase hexadecimal characters, and the file otherwise matches
    // defaultDocumentText for that key.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("server.json")), Config::defaultDocumentText(key));
    EXPECT_NE(out.find("[Config] A random administrator key was written to server.json"), std::string::npos);

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    // Standard error holds exactly the signal line, with nothing else such as an initialisation
    // error.
    EXPECT_EQ(child.err(), "\n[Signal] Shutting down gracefully...\n");
    EXPECT_NE(child.out().find("Server stopped"), std::string::npos);
    // The log file holds the same lines.
    EXPECT_NE(readFile(dir.file("brimwell.log")).find("Server run() finished"), std::string::npos);
}

TEST(Entry, EndOfStandardInputDoesNotStopTheServerButSigintDoes) {
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    std::ofstream(dir.file("custom.json")) << config.dump();
    // The first argument is the config path; the extra one must not stop start-up.
    Child child(dir, {"custom.json", "ignored-extra-argument"});
    ASSERT_TRUE(child.outContains("Started "));
    // stdin is /dev/null: it has ended long before this line, and the server still runs.
    EXPECT_TRUE(child.outContains("Listening on TCP port"));
    // Ending stdin did not trigger a stop; only the SIGINT below does, and it exits with code 0.
    EXPECT_EQ(child.out().find("Server stopping..."), std::string::npos);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
}

TEST(Entry, SighupReopensTheLogFileAndKeepsRunning) {
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    config["globalApi"]["directoryUrl"] = "http://127.0.0.1:1";
    writeConfig(dir, config);
    Child child(dir, {});
    ASSERT_TRUE(child.outContains("Started "));
    // After the rename the running server still writes into brimwell.log.1 until SIGHUP makes it
    // open brimwell.log again.
    std::filesystem::rename(dir.file("brimwell.log"), dir.file("brimwell.log.1"));
    child.signal(SIGHUP);
    ASSERT_TRUE(child.outContains("Log file reopened"));
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitFor(10s), 0);
    EXPECT_EQ(child.err(), "\n[Signal] Shutting down gracefully...\n");  // one stop, not two

    // Lines before the reopen stay in the rotated file, and the reopen message and shutdown lines
    // go only to the fresh file.
    const std::string rotated = readFile(dir.file("brimwell.log.1"));
    const std::string fresh = readFile(dir.file("brimwell.log"));
    EXPECT_NE(rotated.find("Started "), std::string::npos);
    EXPECT_EQ(rotated.find("Log file reopened"), std::string::npos);
    EXPECT_EQ(fresh.find("Started "), std::string::npos);
    EXPECT_NE(fresh.find("Log file reopened"), std::string::npos);
    EXPECT_NE(fresh.find("Server run() finished"), std::string::npos);
}

TEST(Entry, BindFailureExitsWithCodeOne) {
    TempDir dir;
    ListenError error;
    // holder keeps the port bound for the whole test, so the child's bind must fail.
    Socket holder = listenTcp(0, error);
    ASSERT_TRUE(holder.valid());
    auto config = TestServer::baseConfig(dir);
    config["server"]["tcpPort"] = localPort(holder.fd());
    std::ofstream(dir.file("server.json")) << config.dump();
    Child child(dir, {});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(), "Server initialisation failed. Check logs.\n");
    EXPECT_NE(child.out().find(fmt::format("[FATAL] bind() failed on port {}", localPort(holder.fd()))),
              std::string::npos);
}

TEST(Entry, AnUnusableConfigurationStopsStartUpAndStaysUntouched) {
    TempDir dir;
    // A trailing comma inside the object makes the file unparsable, and it must stay byte for byte
    // unchanged.
    const std::string broken = "{\"virtualServers\": [{\"id\": 1, \"serverPassword\": \"secret\",}]}";
    std::ofstream(dir.file("server.json")) << broken;
    Child child(dir, {});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(), "Server initialisation failed. Check logs.\n");
    EXPECT_NE(child.out().find("[FATAL] Configuration file server.json is not usable: "), std::string::npos);
    EXPECT_NE(child.out().find("at line 1, column"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("server.json")), broken);
}

TEST(Entry, ConsoleAnswersThroughAPipeAndQuitExitsWithZero) {
    TempDir dir;
    writeConfig(dir);
    Child child(dir, {}, Input::Pipe);
    ASSERT_TRUE(child.outContains("Admin console ready. Type 'help' for commands.\n> "));
    child.type("help\n");
    // Each reply ends with a new prompt, and output is matched as it arrives because the child
    // keeps running.
    EXPECT_TRUE(child.outContains("  user role <vsid> <client_id> <guest|member|mod|admin>\n  quit\n> "));
    child.type("channel list 1\n");
    EXPECT_TRUE(child.outContains("| 1  | 0      | Lobby | 0     | \xE2\x88\x9E      |\n> "));
    child.type("quit\n");
    EXPECT_EQ(child.waitFor(10s), 0);
    const std::string out = child.out();
    EXPECT_NE(out.find("Shutting down...\n"), std::string::npos);
    EXPECT_NE(out.find("Server run() finished"), std::string::npos);
    // After quit no further prompt is printed.
    EXPECT_EQ(out.find("Shutting down...\n> "), std::string::npos);  // no prompt after quit
}

// The pipe's write end stays open, so the console is blocked reading when SIGTERM arrives;
// shutdown must still finish within 10 seconds.
TEST(Entry, SigtermWhileTheConsoleWaitsOnAnOpenInputExitsPromptly) {
    TempDir dir;
    writeConfig(dir);
    Child child(dir, {}, Input::Pipe);
    ASSERT_TRUE(child.outContains("Started "));
    ASSERT_TRUE(child.outContains("commands.\n> "));
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitFor(10s), 0);
}

TEST(Entry, EndOfConsoleInputKeepsServingClients) {
    TempDir dir;
    writeConfig(dir);
    Child child(dir, {}, Input::Pipe);
    ASSERT_TRUE(child.outContains("Started "));
    child.type("status");  // the last line needs no line feed
    child.closeInput();
    ASSERT_TRUE(child.outContains("Virtual servers running: 1\n"));
    TestClient client;
    // A nonzero id means the late login succeeded, after console input had ended.
    EXPECT_NE(client.login(listeningPort(child), "late"), 0u);
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitFor(10s), 0);
}

// Message counts are stored a window after they were counted; a kill -9 costs at most the
// counts of that last window and nothing that was written before.
TEST(Entry, AKillLosesAtMostTheLastWindowOfMessageCounts) {
    TempDir dir;
    writeConfig(dir);
    Child child(dir, {});
    ASSERT_TRUE(child.outContains("Listening on TCP port "));
    TestClient client;
    ASSERT_NE(client.login(listeningPort(child), "talker"), 0u);
    // The account must be registered, result 0, so that the Users check after the kill has a row
    // to find.
    client.send(PacketWriter(kAccountRegister).writeString("identity-of-talker").writeString("talker"));
    auto registered = client.waitFor(kAccountRegisterResult);
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->reader().readU16(), 0);

    // Sends the messages, then reads count frames until one reports countAfter; the 16-bit field
    // before the count is skipped. ASSERT_TRUE inside the lambda ends only the lambda, not the
    // test.
    const auto chat = [&](int messages, uint32_t countAfter) {
        for (int i = 0; i < messages; ++i) client.send(PacketWriter(kChatSend).writeString("hello"));
        for (uint32_t count = 0; count != countAfter;) {
            auto frame = client.waitFor(kChannelMessageCount);
            ASSERT_TRUE(frame);
            PacketReader r = frame->reader();
            r.readU16();
            count = r.readU32();
        }
    };
    const std::string file = dir.file("data/server.db");
    const auto stored = [&] {
        // A new connection is opened for every read, so each value comes from what is on disk at
        // that moment.
        DB::DbTest::RawDb raw(file);
        return std::stoll(raw.scalar("SELECT message_count FROM Channels WHERE id = 1"));
    };
    chat(5, 5);
    // Stored by the server's own writer, while it runs.
    ASSERT_TRUE(eventually([&] { return stored() == 5; }));
    chat(3, 8);
    // SIGKILL gives the server no chance to flush; wait reports 128 + 9.
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    const int64_t survived = stored();
    // The 5 stored before the kill must survive, and at most the 3 later messages may be missing.
    EXPECT_GE(survived, 5);
    EXPECT_LE(survived, 8);
    DB::DbTest::RawDb raw(file);
    EXPECT_EQ(raw.scalar("SELECT nickname FROM Users WHERE unique_identifier = 'identity-of-talker'"), "talker");
}

TEST(Entry, TakenUdpPortFailsStartUpWithCodeOne) {
    TempDir dir;
    // Binding port 0 lets the kernel pick a free UDP port, and getsockname reads it back.
    Socket holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t size = sizeof addr;
    ::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&addr), &size);
    const uint16_t port = ntohs(addr.sin_port);
    auto config = TestServer::baseConfig(dir);
    config["server"]["udpPort"] = port;
    writeConfig(dir, config);
    Child child(dir, {}, Input::Pipe);
    EXPECT_EQ(child.waitFor(10s), 1);
    EXPECT_EQ(child.err(), "Server initialisation failed. Check logs.\n");
    const std::string out = child.out();
    const size_t own = out.find(fmt::format("[ERROR] UDP: bind failed on port {}\n", port));
    const size_t ours = out.find(fmt::format("[ERROR] Failed to start UDP voice server on port {}\n", port));
    EXPECT_NE(own, std::string::npos);
    EXPECT_NE(ours, std::string::npos);
    // The UDP server's own log line must come before the start-up failure line.
    EXPECT_LT(own, ours);
    // Start-up stops before the TCP listener or the console is started.
    EXPECT_EQ(out.find("Listening on TCP port"), std::string::npos);
    EXPECT_EQ(out.find("Admin console ready"), std::string::npos);
}

TEST(Entry, HelpAndVersionTouchNoFile) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        TempDir dir;
        Child child(dir, {option});
        EXPECT_EQ(child.waitFor(10s), 0);
        const std::string out = child.out();
        if (std::string(option) == "--version") {
            EXPECT_EQ(out, "Brimwell Server 1.0.0\n");
        } else {
            EXPECT_EQ(out.rfind("Usage: Brimwell.Server [config-path]\n", 0), 0u);
            EXPECT_NE(out.find("SIGTERM"), std::string::npos);
        }
        EXPECT_EQ(child.err(), "");
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            files.push_back(entry.path().filename());
        // Only the two redirect files exist afterwards: no config, log or database was created.
        EXPECT_EQ(files.size(), 2u);  // stdout.txt and stderr.txt, nothing of the server's
    }
}

// The directory hears the unregistration before the process ends, and a directory that never
// answers keeps the exit waiting no longer than the grace period.
TEST(Entry, SigtermUnregistersFromTheDirectoryWithinTheGrace) {
    for (const bool hanging : {false, true}) {
        SCOPED_TRACE(hanging ? "hanging directory" : "answering directory");
        HttpStub directory([&](const StubRequest& r) {
            // In the hanging run the third reply field is set only for the unregister path.
            return StubReply{200, "{}", hanging && r.path == "/api/servers/unregister"};
        });
        TempDir dir;
        auto config = TestServer::baseConfig(dir);
        config["globalApi"] = {{"publicIp", "192.0.2.44"}, {"directoryUrl", directory.url()}};
        std::ofstream(dir.file("server.json")) << config.dump();
        Child child(dir, {});
        ASSERT_TRUE(child.outContains("Started "));
        ASSERT_TRUE(directory.waitForRequests("/api/servers/register", 1));
        // The port comes from the register request, so the unregister body can be checked against
        // the same value.
        const auto port = nlohmann::json::parse(directory.requestsTo("/api/servers/register")[0].body)["port"];

        const auto signalled = std::chrono::steady_clock::now();
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s);  // 2 s of grace and the rest of the exit
        const auto gone = directory.requestsTo("/api/servers/unregister");
        ASSERT_EQ(gone.size(), 1u);
        // fmt's doubled braces produce literal braces, so the body must match the compact JSON
        // exactly.
        EXPECT_EQ(gone[0].body, fmt::format(R"({{"ip":"192.0.2.44","port":{}}})", port.get<int>()));
    }
}
