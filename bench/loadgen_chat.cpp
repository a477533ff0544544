// Chat fan-out load generator: N clients logged in to one channel of a Brimwell.Server child;
// S of them send chat messages in a closed loop with a window of W messages in flight each
// (a sender sends again while fewer than W of its messages have come back to it; W=0 means
// no window). Reports messages delivered per second to all members, the delivery latency
// (send to arrival at each member) and the server's CPU per delivery.
//
//   loadgen_chat <path-to-Brimwell.Server> [clients=100] [senders=1] [seconds=3] [window=1]
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "loadgen_support.h"
#include "protocol/PacketReader.h"

using namespace Brimwell;
using namespace Brimwell::Load;

namespace {

int64_t nowNanos() {
    // Returns steady-clock nanoseconds. The send stamp and the arrival stamp both come from this
    // process, so their difference is the delivery time.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <Brimwell.Server> [clients] [senders] [seconds] [window]\n", argv[0]);
        return 2;
    }
    const int clients = argc > 2 ? std::atoi(argv[2]) : 100;
    // Senders index the first fds, so their count is capped at the number of clients.
    const int senders = argc > 3 ? std::min(std::atoi(argv[3]), clients) : 1;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 3.0;
    // A window of 0 makes the sender loop skip its in-flight check, so sends are limited only by
    // sendAll.
    const int window = argc > 5 ? std::atoi(argv[5]) : 1;
    raiseFileLimit();
    ServerProcess server(argv[1], clients + 10);
    if (!server.ready) {
        std::fprintf(stderr, "server did not come up\n");
        return 1;
    }

    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = connectTo(server.tcpPort);
        if (!login(fd, "c" + std::to_string(i))) {
            std::fprintf(stderr, "login %d failed\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    // Let the join broadcasts of the last logins drain before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : fds) {
        uint8_t sink[65536];
        // A non-blocking receive until the socket is empty drops the login traffic, so it is never
        // parsed as chat.
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    }

    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < clients; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        // The index travels as the epoll data and picks both the socket and its FrameStream in the
        // reader.
        epoll_ctl(epfd, EPOLL_CTL_ADD, fds[static_cast<size_t>(i)], &ev);
    }
    // Messages of each sender not yet come back to it.
    auto inFlight = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(senders));
    for (int s = 0; s < senders; ++s) inFlight[static_cast<size_t>(s)] = 0;
    std::atomic<bool> measuring{true}, reading{true};
    std::vector<int64_t> latencies;
    // The vector is reserved up front, so pushes rarely reallocate while measuring. Only the
    // reader thread pushes, and main reads the vector after join.
    latencies.reserve(1 << 22);
    std::atomic<uint64_t> delivered{0};

    std::thread reader([&] {
        std::vector<FrameStream> streams(static_cast<size_t>(clients));
        epoll_event events[128];
        uint8_t chunk[65536];
        while (reading) {
            const int n = epoll_wait(epfd, events, 128, 20);
            for (int e = 0; e < n; ++e) {
                const uint32_t index = events[e].data.u32;
                const ssize_t got = ::recv(fds[index], chunk, sizeof chunk, MSG_DONTWAIT);
                if (got <= 0) continue;
                FrameStream& stream = streams[index];
                stream.append(chunk, static_cast<size_t>(got));
                FrameHeader h{};
                const uint8_t* payload = nullptr;
                while (stream.next(h, payload)) {
                    if (h.type != 0x50) continue;
                    PacketReader r(payload, h.length);
                    r.readU32();
                    r.readU16();
                    r.readString();
                    const std::string text = r.readString();
                    int sender = 0;
                    long long sent = 0;
                    // Only texts of the form sender:nanoseconds parse into two fields. For
                    // example, "2:123456789" gives sender 2, sent at 123456789 ns. Any other text
                    // is skipped.
                    if (std::sscanf(text.c_str(), "%d:%lld", &sender, &sent) != 2) continue;
                    if (measuring) {
                        latencies.push_back(nowNanos() - sent);
                        ++delivered;
                    }
                    // Every member's copy counts as a delivery. Only the copy on the sender's own
                    // socket frees a window slot, because senders are the first clients and share
                    // their index.
                    if (static_cast<int>(index) == sender) --inFlight[static_cast<size_t>(sender)];
                }
            }
        }
    });

    const double cpuBefore = cpuSeconds(server.pid);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senderThreads;
    for (int s = 0; s < senders; ++s) {
        senderThreads.emplace_back([&, s] {
            while (Clock::now() < end) {
                // With window 1, a sender waits until its previous message has come back before
                // sending again.
                if (window > 0 && inFlight[static_cast<size_t>(s)].load() >= window) {
                    std::this_thread::yield();
                    continue;
                }
                // The count rises before the send, so the reader's decrement for this message can
                // never come first and push the count below zero.
                ++inFlight[static_cast<size_t>(s)];
                const std::string text = std::to_string(s) + ":" + std::to_string(nowNanos());
                sendAll(fds[static_cast<size_t>(s)], PacketWriter(0x50).writeString(text).build());
                ++sent;
            }
        });
    }
    for (auto& t : senderThreads) t.join();
    // The run ends when every message sent has reached every member (or 10 s later).
    const uint64_t expected = sent.load() * static_cast<uint64_t>(clients);
    const auto drainDeadline = Clock::now() + std::chrono::seconds(10);
    // Polling every millisecond until the count is reached keeps the extra time added to elapsed
    // small.
    while (delivered.load() < expected && Clock::now() < drainDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The server's CPU is measured over both the send period and the drain.
    const double serverCpu = cpuSeconds(server.pid) - cpuBefore;
    measuring = false;
    reading = false;
    reader.join();

    std::sort(latencies.begin(), latencies.end());
    // Picks index p × (n − 1) of the sorted latencies and returns it in milliseconds. With 101
    // samples, p = 0.99 picks index 99 and p = 1.0 picks the maximum.
    const auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : double(latencies[static_cast<size_t>(p * double(latencies.size() - 1))]) / 1e6;
    };
    std::printf("clients=%d senders=%d window=%d seconds=%.1f\n", clients, senders, window, elapsed);
    std::printf("messages sent: %llu (%.0f/s); deliveries: %llu of %llu expected (%.0f/s)\n",
                static_cast<unsigned long long>(sent.load()), double(sent.load()) / elapsed,
                static_cast<unsigned long long>(delivered.load()), static_cast<unsigned long long>(expected),
                double(delivered.load()) / elapsed);
    std::printf("delivery latency: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", pct(0.5), pct(0.99), pct(1.0));
    std::printf("server CPU: %.2f s over the run, %.3f us per delivery\n", serverCpu,
                delivered == 0 ? 0.0 : serverCpu * 1e6 / double(delivered.load()));
    for (int fd : fds) ::close(fd);
    // The exit status is 0 only when every expected delivery arrived.
    return delivered == expected ? 0 : 1;
}
