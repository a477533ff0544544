// The Brimwell.Server program as a child process: exit codes, signals, standard input.
#include <gtest/gtest.h>

#include "support/Files.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/Config.h"
#include "platform/Socket.h"
#include "support/HttpStub.h"
#include "support/ServerFixture.h"
#include "support/TempDir.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {


bool udpPortFree(uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Runs the server in `dir` with stdin from /dev/null, stdout and stderr to files there.
class Child {
public:
    Child(const TempDir& dir, std::vector<std::string> args) : dir_(dir) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        args.insert(args.begin(), BRIMWELL_SERVER_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, BRIMWELL_SERVER_BINARY, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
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
    const TempDir& dir_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(Entry, FirstStartWritesTheDefaultConfigAndStopsOnSigterm) {
    TempDir dir;
    // The generated config listens on TCP 9987 and UDP 9988; skip rather than fight over them.
    ListenError error;
    if (!listenTcp(9987, error).valid() || !udpPortFree(9988)) GTEST_SKIP() << "port 9987 or 9988 is in use here";
    Child child(dir, {});
    ASSERT_TRUE(child.outContains("Started "));
    const std::string out = child.out();
    EXPECT_NE(out.find("  Brimwell Server  v1.0.0\n"), std::string::npos);
    EXPECT_NE(out.find("Config load failed (Config: cannot open file: server.json). Using defaults."), std::string::npos);
    EXPECT_NE(out.find("Generated default config: server.json"), std::string::npos);
    EXPECT_NE(out.find("Listening on TCP port 9987, UDP port 9988"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);  // no colours into a file
    // A fresh random administrator key, never a fixed one; otherwise the default document.
    const auto written = nlohmann::json::parse(readFile(dir.file("server.json")));
    const std::string key = written["virtualServers"][0]["serverKey"];
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("server.json")), Config::defaultDocumentText(key));
    EXPECT_NE(out.find("[Config] A random administrator key was written to server.json"), std::string::npos);

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "\n[Signal] Shutting down gracefully...\n");
    EXPECT_NE(child.out().find("Server stopped"), std::string::npos);
    // The log file holds the same lines.
    EXPECT_NE(readFile(dir.file("brimwell.log")).find("Server run() finished"), std::string::npos);
}

TEST(Entry, EndOfStandardInputDoesNotStopTheServerButSigintDoes) {
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    std::ofstream(dir.file("custom.json")) << config.dump();
    Child child(dir, {"custom.json", "ignored-extra-argument"});
    ASSERT_TRUE(child.outContains("Started "));
    // stdin is /dev/null: it has ended long before this line, and the server still runs.
    EXPECT_TRUE(child.outContains("Listening on TCP port"));
    EXPECT_EQ(child.out().find("Server stopping..."), std::string::npos);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
}

TEST(Entry, BindFailureExitsWithCodeOne) {
    TempDir dir;
    ListenError error;
    Socket holder = listenTcp(0, error);
    ASSERT_TRUE(holder.valid());
    auto config = TestServer::baseConfig(dir);
    config["server"]["tcpPort"] = localPort(holder.fd());
    std::ofstream(dir.file("server.json")) << config.dump();
    Child child(dir, {});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(), "Server initialisation failed. Check logs.\n");
    EXPECT_NE(child.out().find(fmt::format("[FATAL] bind() failed on port {}", localPort(holder.fd()))), std::string::npos);
}

TEST(Entry, AnUnusableConfigurationStopsStartUpAndStaysUntouched) {
    TempDir dir;
    const std::string broken = "{\"virtualServers\": [{\"id\": 1, \"serverPassword\": \"secret\",}]}";
    std::ofstream(dir.file("server.json")) << broken;
    Child child(dir, {});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(), "Server initialisation failed. Check logs.\n");
    EXPECT_NE(child.out().find("[FATAL] Configuration file server.json is not usable: "), std::string::npos);
    EXPECT_NE(child.out().find("at line 1, column"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("server.json")), broken);
}

// The directory hears the unregistration before the process ends, and a directory that never
// answers keeps the exit waiting no longer than the grace period.
TEST(Entry, SigtermUnregistersFromTheDirectoryWithinTheGrace) {
    for (const bool hanging : {false, true}) {
        SCOPED_TRACE(hanging ? "hanging directory" : "answering directory");
        HttpStub directory([&](const StubRequest& r) {
            return StubReply{200, "{}", hanging && r.path == "/api/servers/unregister"};
        });
        TempDir dir;
        auto config = TestServer::baseConfig(dir);
        config["globalApi"] = {{"publicIp", "192.0.2.44"}, {"directoryUrl", directory.url()}};
        std::ofstream(dir.file("server.json")) << config.dump();
        Child child(dir, {});
        ASSERT_TRUE(child.outContains("Started "));
        ASSERT_TRUE(directory.waitForRequests("/api/servers/register", 1));
        const auto port = nlohmann::json::parse(directory.requestsTo("/api/servers/register")[0].body)["port"];

        const auto signalled = std::chrono::steady_clock::now();
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s);  // 2 s of grace and the rest of the exit
        const auto gone = directory.requestsTo("/api/servers/unregister");
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].body, fmt::format(R"({{"ip":"192.0.2.44","port":{}}})", port.get<int>()));
    }
}
