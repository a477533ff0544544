// Login load generator: starts Brimwell.Server as a child on free loopback ports, logs N
// clients in (each waits for its entry channel's ChannelJoinResult), keeps them connected
// and idle, and reports logins per second and the server's resident memory per client.
//
//   loadgen_logins <path-to-Brimwell.Server> [clients=1000] [parallel=8]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Frame.h"
#include "protocol/PacketWriter.h"

using namespace Brimwell;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

uint16_t freePort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return -1;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads frames until one of `type` arrives (or 10 s pass).
bool readUntil(int fd, uint16_t type) {
    std::vector<uint8_t> buffer;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    uint8_t chunk[65536];
    while (Clock::now() < deadline) {
        while (buffer.size() >= kHeaderSize) {
            const FrameHeader h = decodeHeader(buffer.data());
            if (buffer.size() < kHeaderSize + h.length) break;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(kHeaderSize + h.length));
            if (h.type == type) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.insert(buffer.end(), chunk, chunk + n);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <Brimwell.Server> [clients] [parallel]\n", argv[0]);
        return 2;
    }
    const int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int parallel = argc > 3 ? std::atoi(argv[3]) : 8;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const auto dir = std::filesystem::temp_directory_path() / ("brimwell-loadgen-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const uint16_t tcp = freePort(SOCK_STREAM), udp = freePort(SOCK_DGRAM), bot = freePort(SOCK_STREAM);
    std::ofstream((dir / "server.json").string())
        << "{\"server\":{\"tcpPort\":" << tcp << ",\"udpPort\":" << udp << ",\"botApiPort\":" << bot
        << ",\"logFile\":\"\",\"logLevel\":\"warn\",\"dbPath\":\"" << (dir / "server.db").string()
        << "\",\"webPanel\":{\"enabled\":false}},\"globalApi\":{\"listed\":false,\"publicIp\":\"127.0.0.1\"},"
        << "\"virtualServers\":[{\"id\":1,\"name\":\"Load\",\"maxSlots\":" << clients + 10 << "}]}";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string config = (dir / "server.json").string();
    char* childArgv[] = {argv[1], const_cast<char*>(config.c_str()), nullptr};
    pid_t server = 0;
    if (posix_spawn(&server, argv[1], &actions, nullptr, childArgv, environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    const int probe = connectTo(tcp);
    if (probe < 0) {
        std::fprintf(stderr, "server did not come up\n");
        kill(server, SIGKILL);
        return 1;
    }
    ::close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rssBefore = rssKiB(server);

    // Connected clients keep draining what the server broadcasts to them.
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::atomic<bool> draining{true};
    std::thread drainer([&] {
        epoll_event events[64];
        uint8_t sink[65536];
        while (draining) {
            const int n = epoll_wait(epfd, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                while (::recv(events[i].data.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
        }
    });

    std::vector<int> fds(static_cast<size_t>(clients), -1);
    std::atomic<int> next{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) {
        workers.emplace_back([&] {
            for (int i = next++; i < clients; i = next++) {
                const int fd = connectTo(tcp);
                PacketWriter auth(0x03);
                auth.writeString("user" + std::to_string(i)).writeString("").writeString("id-" + std::to_string(i));
                if (fd < 0 || !sendAll(fd, PacketWriter(0x01).build()) || !readUntil(fd, 0x02) ||
                    !sendAll(fd, auth.build()) || !readUntil(fd, 0x25)) {
                    ++failed;
                }
                fds[static_cast<size_t>(i)] = fd;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = fd;
                epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
            }
        });
    }
    for (auto& t : workers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let broadcasts settle
    const long rssAfter = rssKiB(server);

    std::printf("clients=%d parallel=%d failed=%d\n", clients, parallel, failed.load());
    std::printf("logins: %.0f per second (%.3f s for all)\n", clients / seconds, seconds);
    std::printf("server RSS: %ld KiB before, %ld KiB with all clients idle; %.1f KiB per client\n", rssBefore,
                rssAfter, double(rssAfter - rssBefore) / clients);

    draining = false;
    drainer.join();
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    std::filesystem::remove_all(dir);
    return failed.load() == 0 ? 0 : 1;
}
