// Shared pieces of the load generators: a Brimwell.Server child on free loopback ports,
// blocking client sockets, frame reading, and the child's resident memory.
#pragma once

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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Frame.h"
#include "protocol/PacketWriter.h"

extern char** environ;

namespace Brimwell::Load {

using Clock = std::chrono::steady_clock;

// Little-endian fields of voice datagrams.
inline void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void wr32(uint8_t* p, uint32_t v) {
    wr16(p, static_cast<uint16_t>(v));
    wr16(p + 2, static_cast<uint16_t>(v >> 16));
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline uint16_t freePort(int type) {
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

inline void raiseFileLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

inline int connectTo(uint16_t port) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

inline bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Accumulates a byte stream and cuts it into frames.
struct FrameStream {
    std::vector<uint8_t> buffer;
    size_t start = 0;

    void append(const uint8_t* data, size_t n) {
        if (start > 0 && start == buffer.size()) {
            buffer.clear();
            start = 0;
        }
        buffer.insert(buffer.end(), data, data + n);
    }
    // The next complete frame's header and payload pointer, if any.
    bool next(FrameHeader& header, const uint8_t*& payload) {
        if (buffer.size() - start < kHeaderSize) return false;
        header = decodeHeader(buffer.data() + start);
        if (buffer.size() - start < kHeaderSize + header.length) return false;
        payload = buffer.data() + start + kHeaderSize;
        start += kHeaderSize + header.length;
        return true;
    }
};

// ---- the web client's WebSocket -------------------------------------------------------------

// A client frame of one binary message. The mask key is zero: allowed, and the payload needs
// no masking work, so the load generator measures the server, not itself.
inline std::vector<uint8_t> webSocketMessage(const uint8_t* payload, size_t length) {
    std::vector<uint8_t> out;
    out.reserve(14 + length);
    out.push_back(0x82);
    if (length < 126) {
        out.push_back(static_cast<uint8_t>(0x80 | length));
    } else if (length <= 0xFFFF) {
        out.insert(out.end(), {0x80 | 126, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    } else {
        out.push_back(0x80 | 127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), payload, payload + length);
    return out;
}
inline std::vector<uint8_t> webSocketMessage(const std::vector<uint8_t>& payload) {
    return webSocketMessage(payload.data(), payload.size());
}

// Connects to the web client's port and upgrades to its WebSocket; -1 on failure.
inline int connectWebSocket(uint16_t port) {
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string head;
    if (sendAll(fd, std::vector<uint8_t>(request.begin(), request.end()))) {
        // Byte by byte: nothing after the head may be taken from the socket here.
        char c = 0;
        while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    }
    if (!head.starts_with("HTTP/1.1 101")) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Cuts a server's WebSocket byte stream into messages: whole client-protocol frames go to
// `frames`, voice messages to `onVoice`.
struct WebSocketStream {
    std::vector<uint8_t> buffer;
    FrameStream frames;

    template <typename OnVoice>
    void append(const uint8_t* data, size_t n, OnVoice&& onVoice) {
        buffer.insert(buffer.end(), data, data + n);
        size_t at = 0;
        while (buffer.size() - at >= 2) {
            uint64_t length = buffer[at + 1] & 0x7F;
            size_t header = 2;
            if (length >= 126) {
                const size_t bytes = length == 126 ? 2 : 8;
                if (buffer.size() - at < 2 + bytes) break;
                length = 0;
                for (size_t i = 0; i < bytes; ++i) length = (length << 8) | buffer[at + 2 + i];
                header += bytes;
            }
            if (buffer.size() - at < header + length) break;
            const uint8_t* payload = buffer.data() + at + header;
            if ((buffer[at] & 0x0F) == 0x2) {
                if (length >= 4 && payload[0] == 0x43 && payload[1] == 0x53 && payload[2] == 0x57 && payload[3] == 0x42) {
                    frames.append(payload, length);
                } else {
                    onVoice(payload, static_cast<size_t>(length));
                }
            }
            at += header + length;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

// Reads frames (over the web client's WebSocket when `webSocket`) until one of `type` arrives
// (or 10 s pass).
inline bool readUntil(int fd, uint16_t type, bool webSocket = false) {
    WebSocketStream ws;
    FrameStream plain;
    FrameStream& stream = webSocket ? ws.frames : plain;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    uint8_t chunk[65536];
    while (Clock::now() < deadline) {
        FrameHeader h{};
        const uint8_t* payload = nullptr;
        while (stream.next(h, payload)) {
            if (h.type == type) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        if (webSocket) {
            ws.append(chunk, static_cast<size_t>(n), [](const uint8_t*, size_t) {});
        } else {
            plain.append(chunk, static_cast<size_t>(n));
        }
    }
    return false;
}

inline bool login(int fd, const std::string& nickname) {
    PacketWriter auth(0x03);
    auth.writeString(nickname).writeString("").writeString("id-" + nickname);
    return fd >= 0 && sendAll(fd, PacketWriter(0x01).build()) && readUntil(fd, 0x02) && sendAll(fd, auth.build()) &&
           readUntil(fd, 0x25);
}

// As login, as a browser over the web client's WebSocket.
inline bool loginWebSocket(int fd, const std::string& nickname) {
    PacketWriter auth(0x03);
    auth.writeString(nickname).writeString("").writeString("id-" + nickname);
    return fd >= 0 && sendAll(fd, webSocketMessage(PacketWriter(0x01).build())) && readUntil(fd, 0x02, true) &&
           sendAll(fd, webSocketMessage(auth.build())) && readUntil(fd, 0x25, true);
}

// The value at fraction `p` (0 to 1) of the sorted samples; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline long rssKiB(pid_t pid) {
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

inline double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 1; i <= 13 && stat >> field; ++i) {}
    long utime = 0, stime = 0;
    stat >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The server as a child process with its files in a private temp folder.
class ServerProcess {
public:
    // `panelPort` 0 leaves the web panel off; `prepare` may fill the database before the start;
    // `logFile` (empty = none) keeps the server's warnings and errors.
    ServerProcess(const std::string& binary, int maxSlots, uint16_t panelPort = 0,
                  const std::function<void(const std::string& dbPath)>& prepare = {}, const std::string& logFile = "") {
        dir_ = std::filesystem::temp_directory_path() / ("brimwell-load-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        tcpPort = freePort(SOCK_STREAM);
        udpPort = freePort(SOCK_DGRAM);
        botApiPort = freePort(SOCK_STREAM);
        webClientPort = freePort(SOCK_STREAM);
        const std::string config = (dir_ / "server.json").string();
        std::ofstream(config) << "{\"server\":{\"tcpPort\":" << tcpPort << ",\"udpPort\":" << udpPort
                              << ",\"botApiPort\":" << botApiPort << ",\"logFile\":\"" << logFile
                              << "\",\"logLevel\":\"warn\",\"dbPath\":\""
                              << (dir_ / "server.db").string()
                              // Many clients from one address at full speed: no flood control, no pending cap.
                              << "\",\"flood\":{\"enabled\":false},\"maxPendingPerAddress\":100000"
                              << ",\"webPanel\":{\"enabled\":" << (panelPort != 0 ? "true" : "false")
                              << ",\"port\":" << panelPort << "},\"webClient\":{\"port\":" << webClientPort
                              << "}},"
                              // Nothing leaves the machine: the directory is a closed local port.
                              << "\"globalApi\":{\"listed\":false,\"publicIp\":\"127.0.0.1\","
                              << "\"directoryUrl\":\"http://127.0.0.1:1\"},"
                              << "\"virtualServers\":[{\"id\":1,\"name\":\"Load\",\"maxSlots\":" << maxSlots << "}]}";
        if (prepare) prepare(dbPath());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(config.c_str()), nullptr};
        if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        const int probe = pid > 0 ? connectTo(tcpPort) : -1;
        ready = probe >= 0;
        if (probe >= 0) ::close(probe);
    }
    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::filesystem::path& dir() const { return dir_; }

    pid_t pid = -1;
    bool ready = false;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    uint16_t botApiPort = 0;
    uint16_t webClientPort = 0;
    std::string dbPath() const { return (dir_ / "server.db").string(); }

private:
    std::filesystem::path dir_;
};

// `count` clients logged in, `parallel` at a time (over TCP, or as browsers over the web
// client's WebSocket when `webSocket`, `port` then being the web client's), then kept idle; a
// thread drains what the server broadcasts to them so none of them becomes a slow reader.
class IdleClients {
public:
    IdleClients(uint16_t port, int count, int parallel, bool webSocket = false)
        : fds_(static_cast<size_t>(count), -1) {
        drainer_ = std::thread([this] {
            epoll_event events[64];
            uint8_t sink[65536];
            while (draining_) {
                const int n = epoll_wait(epfd_, events, 64, 50);
                for (int i = 0; i < n; ++i) {
                    while (::recv(events[i].data.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
                }
            }
        });
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < parallel; ++w) {
            workers.emplace_back([&] {
                for (int i = next++; i < count; i = next++) {
                    const std::string nickname = "user" + std::to_string(i);
                    const int fd = webSocket ? connectWebSocket(port) : connectTo(port);
                    if (!(webSocket ? loginWebSocket(fd, nickname) : login(fd, nickname))) ++failed;
                    fds_[static_cast<size_t>(i)] = fd;
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.fd = fd;
                    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
                }
            });
        }
        for (auto& t : workers) t.join();
    }
    ~IdleClients() {
        draining_ = false;
        drainer_.join();
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
        ::close(epfd_);
    }

    std::atomic<int> failed{0};

private:
    int epfd_ = epoll_create1(EPOLL_CLOEXEC);
    std::atomic<bool> draining_{true};
    std::vector<int> fds_;
    std::thread drainer_;
};

}  // namespace Brimwell::Load
