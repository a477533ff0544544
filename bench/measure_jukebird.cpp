// Pacing of Jukebird's music at a receiving client: a Brimwell.Server child with the real
// Jukebird.so and ffmpeg plays a long tone (served by python3's http.server on 127.0.0.1,
// resolved by a stand-in yt-dlp); one listener records the arrival time of every music
// datagram. Optionally `chatters` more clients in the same channel each post one chat
// message every `interval` ms meanwhile. Prints the inter-arrival p50/p99/max, the average
// frame rate and the server's CPU per second of audio.
//
//   measure_jukebird <Brimwell.Server> <Jukebird.so> [seconds=30] [chatters=0] [interval-ms=1000]
#include <sys/epoll.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "loadgen_support.h"
#include "protocol/PacketReader.h"

using namespace Brimwell;
using namespace Brimwell::Load;
namespace fs = std::filesystem;

namespace {

// Builds a whole WAV file in memory: 16-bit mono PCM at 48000 Hz, a RIFF header, a fmt chunk and
// one data chunk. The put lambda appends each value little-endian in the given number of bytes.
std::string wav(double seconds) {
    // Each sample is 2 bytes, so 40 s gives 1,920,000 samples and 3,840,000 data bytes.
    const uint32_t samples = static_cast<uint32_t>(seconds * 48000);
    std::string out = "RIFF";
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data. For 40
    // s that is 3,840,036.
    put(36 + samples * 2, 4);
    out += "WAVEfmt ";
    // The fmt chunk is size 16, then PCM format 1 packed with 1 channel in one word, then 48000
    // samples/s and 96000 bytes/s, then block align 2 packed with 16 bits per sample.
    for (uint32_t v : {16u, 1u | (1u << 16), 48000u, 96000u, 2u | (16u << 16)}) put(v, 4);
    out += "data";
    put(samples * 2, 4);
    // A step of 0.0576 rad per sample at 48000 samples/s is about 440 Hz. The amplitude of 8000 is
    // roughly a quarter of full scale, so the int16 never clips.
    for (uint32_t i = 0; i < samples; ++i)
        put(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.0576))), 2);
    return out;
}

// Starts a child with its working directory set to dir, with stdout and stderr going to /dev/null.
// Its environment holds only PATH and HOME. Returns the pid, or -1 if the spawn fails; the caller
// must reap the child.
pid_t spawnIn(const fs::path& dir, std::vector<std::string> args, const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child sees only this PATH. main puts the stub yt-dlp's directory first in it, so the
    // server's plug-in finds the stub before any real yt-dlp.
    std::vector<std::string> env = {"PATH=" + path, "HOME=/tmp"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Logs in on an open TCP connection and returns the client id. Returns 0 on any failure: a send
// fails, the connection closes, the auth result has a non-zero status, or no join result arrives
// within 10 s.
uint32_t loginAs(int fd, const std::string& nickname, const std::string& password) {
    PacketWriter auth(0x03);
    auth.writeString(nickname).writeString(password).writeString("id-" + nickname);
    // The auth packet carries nickname, password and the identity "id-" + nickname. It is sent
    // only after the reply the greeting waits for.
    if (!sendAll(fd, PacketWriter(0x01).build()) || !readUntil(fd, 0x02) || !sendAll(fd, auth.build())) return 0;
    // The auth result carries the client id; the join result ends the burst.
    uint8_t buffer[65536];
    FrameStream stream;
    uint32_t id = 0;
    // The deadline is checked only between receives, so a silent server keeps the blocking recv
    // waiting past it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        stream.append(buffer, static_cast<size_t>(n));
        FrameHeader h;
        const uint8_t* payload = nullptr;
        while (stream.next(h, payload)) {
            if (h.type == 0x04) {
                PacketReader r(payload, h.length);
                if (r.readU16() != 0) return 0;
                id = r.readU32();
            }
            // If the join result comes before any auth result, id is still 0, and the call reads
            // as a failure.
            if (h.type == 0x25) return id;
        }
    }
    return 0;
}

}  // namespace

// Sets up a private directory holding the tone, the stub yt-dlp, the plug-in and the config. It
// starts the HTTP server and Brimwell.Server, logs in, starts the play, and times music datagrams
// on the dj's UDP socket.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <Brimwell.Server> <Jukebird.so> [seconds] [chatters] [interval-ms]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 3 ? std::atof(argv[3]) : 30;
    const int chatters = argc > 4 ? std::atoi(argv[4]) : 0;
    const int intervalMs = argc > 5 ? std::atoi(argv[5]) : 1000;
    raiseFileLimit();
    const fs::path dir = fs::temp_directory_path() / ("brimwell-jukebird-" + std::to_string(getpid()));
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "plugins" / "Jukebird");
    // The track is 10 s longer than the measuring window, so the stream does not end inside it.
    // With the default 30 s, the file holds 40 s.
    std::ofstream(dir / "www" / "track.wav", std::ios::binary) << wav(seconds + 10);
    const uint16_t httpPort = freePort(SOCK_STREAM), tcpPort = freePort(SOCK_STREAM), udpPort = freePort(SOCK_DGRAM);
    // With --get-url the stub prints the local URL of track.wav. With any other first argument it
    // prints "Bench".
    std::ofstream(dir / "bin" / "yt-dlp") << "#!/bin/sh\ncase \"$1\" in --get-url) echo http://127.0.0.1:" << httpPort
                                          << "/track.wav;; *) echo Bench;; esac\n";
    fs::permissions(dir / "bin" / "yt-dlp", fs::perms::owner_all);
    fs::create_symlink(fs::absolute(argv[2]), dir / "plugins" / "Jukebird.so");
    std::ofstream(dir / "plugins" / "Jukebird" / "music_plugin.cfg") << "channel_id=1\nvolume=80\n";
    std::ofstream(dir / "plugins" / "Jukebird" / "youtube.txt") << "page:bench\n";
    // Flood control is off and maxPendingPerAddress is high because every client comes from
    // 127.0.0.1. maxSlots leaves 10 spare beyond the chatters.
    std::ofstream(dir / "server.json")
        << "{\"server\":{\"tcpPort\":" << tcpPort << ",\"udpPort\":" << udpPort
        << ",\"botApiPort\":0,\"logFile\":\"\",\"logLevel\":\"warn\",\"dbPath\":\"server.db\","
        << "\"flood\":{\"enabled\":false},\"maxPendingPerAddress\":100000,\"webPanel\":{\"enabled\":false,\"port\":0}},"
        << "\"globalApi\":{\"listed\":false,\"publicIp\":\"127.0.0.1\",\"directoryUrl\":\"http://127.0.0.1:1\"},"
        << "\"virtualServers\":[{\"id\":1,\"name\":\"Music\",\"serverKey\":\"key\",\"maxSlots\":" << chatters + 10
        << "}]}";
    const std::string path =
        (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    const pid_t http =
        spawnIn(dir / "www", {"python3", "-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1"}, path);
    const pid_t server = spawnIn(dir, {fs::absolute(argv[1]).string(), "server.json"}, path);
    // Stops the server before the HTTP server, and waits for each so the directory is no longer in
    // use, then deletes the directory. It skips a child whose spawn returned -1.
    auto cleanup = [&] {
        for (pid_t p : {server, http}) {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
        fs::remove_all(dir);
    };

    const int dj = connectTo(tcpPort);
    // The dj's password is the virtual server's serverKey from server.json. The chatters log in
    // with an empty one.
    const uint32_t djId = dj >= 0 ? loginAs(dj, "dj", "key") : 0;
    std::vector<int> chatFds;
    for (int i = 0; i < chatters && djId != 0; ++i) {
        const int fd = connectTo(tcpPort);
        if (loginAs(fd, "c" + std::to_string(i), "") == 0) break;
        chatFds.push_back(fd);
    }
    // A chatter login failure stops the loop early, so a short count here catches it as well as a
    // failed dj login.
    if (djId == 0 || static_cast<int>(chatFds.size()) != chatters) {
        std::fprintf(stderr, "login failed\n");
        cleanup();
        return 1;
    }
    // Drain every TCP connection so nobody becomes a slow reader.
    std::atomic<bool> running{true};
    // The drain thread reads and discards everything arriving on the dj and chatter connections.
    // Its 100 ms epoll timeout bounds how long it takes to notice running turning false.
    std::thread drain([&] {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        for (int fd : chatFds) {
            epoll_event e{EPOLLIN, {.fd = fd}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        }
        epoll_event e{EPOLLIN, {.fd = dj}};
        epoll_ctl(ep, EPOLL_CTL_ADD, dj, &e);
        epoll_event events[64];
        uint8_t sink[65536];
        while (running) {
            const int n = epoll_wait(ep, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                while (::recv(events[i].data.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
            }
        }
        ::close(ep);
    });
    std::thread chat([&] {
        if (chatFds.empty()) return;
        // The chatters take turns, so each posts once per interval. With 1000 ms and 4 chatters
        // the step is 250,000 µs, and every chatter still posts once a second.
        const auto step = std::chrono::microseconds(intervalMs * 1000 / static_cast<int>(chatFds.size()));
        auto next = Clock::now();
        for (size_t i = 0; running; i = (i + 1) % chatFds.size()) {
            sendAll(chatFds[i], PacketWriter(0x50).writeString("chatting along with the music").build());
            next += step;
            // Sleeping until an absolute time keeps send delays from piling up into drift.
            std::this_thread::sleep_until(next);
        }
    });

    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(udpPort);
    // A 20-byte datagram from the dj's UDP socket, carrying its client id in host byte order and 1
    // in byte 4. This socket then receives the music.
    uint8_t hello[20] = {};
    std::memcpy(hello, &djId, 4);
    hello[4] = 1;
    ::sendto(udp, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the endpoint register
    // The play command goes out as an ordinary chat message from the dj.
    sendAll(dj, PacketWriter(0x50).writeString("!music play").build());

    std::vector<Clock::time_point> arrivals;
    uint8_t datagram[2048];
    // CPU is counted from just after the play command, so start-up of the track is included in the
    // cost.
    const double cpuBefore = cpuSeconds(server);
    Clock::time_point first;
    for (;;) {
        pollfd p{udp, POLLIN, 0};
        // 15 s without any datagram ends the measurement, whether or not music ever started.
        if (::poll(&p, 1, 15000) != 1) break;
        // Only datagrams of exactly 1940 bytes count as music frames; datagrams of any other size
        // are skipped.
        if (::recv(udp, datagram, sizeof datagram, 0) != 1940) continue;
        const auto now = Clock::now();
        if (arrivals.empty()) first = now;
        arrivals.push_back(now);
        // Timing starts at the first frame and stops at the first frame that arrives at least
        // `seconds` later.
        if (now - first >= std::chrono::duration<double>(seconds)) break;
    }
    const double cpu = cpuSeconds(server) - cpuBefore;
    running = false;
    chat.join();
    drain.join();
    double load[3] = {};
    // The 1, 5 and 15 minute load averages are read before cleanup, while the children still run.
    getloadavg(load, 3);
    cleanup();
    if (arrivals.size() < 2) {
        std::fprintf(stderr, "no music arrived\n");
        return 1;
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
    const double span = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    // The rate counts gaps, not frames: 1501 frames over 30 s gives 1500 / 30 = 50 frames/s, a p50
    // gap of about 20 ms.
    std::printf("frames %zu over %.2f s: %.2f frames/s; inter-arrival p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                arrivals.size(), span, static_cast<double>(arrivals.size() - 1) / span, percentile(gaps, 0.5),
                percentile(gaps, 0.99), *std::max_element(gaps.begin(), gaps.end()));
    std::printf(
        "server CPU %.3f s for %.2f s of audio (%.1f ms per second of audio, %d chatters); load %.2f %.2f %.2f\n", cpu,
        span, 1000 * cpu / span, chatters, load[0], load[1], load[2]);
    return 0;
}
