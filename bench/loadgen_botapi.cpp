// Bot event fan-out load generator: N clients chat in one channel of a Brimwell.Server child
// (S senders in a closed loop), first with no bot connected, then with 1 and 10 bots that
// read every event. Reports chat deliveries per second to the clients and events per second
// to the bots for each round, and the chat throughput with 10 bots relative to none.
//
//   loadgen_botapi <path-to-Brimwell.Server> [clients=100] [senders=10] [seconds=3]
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "db/SqliteDatabase.h"
#include "loadgen_support.h"
#include "protocol/PacketReader.h"

using namespace Brimwell;
using namespace Brimwell::Load;

namespace {

// Holds the results of one round: the number of bots and the two rates per second of the send
// period.
struct Round {
    int bots = 0;
    double deliveriesPerSecond = 0;
    double eventsPerSecond = 0;
};

int connectBot(uint16_t port, const std::string& token) {
    const int fd = connectTo(port);
    // Connects, sends the token in a frame of type 0xD0, and waits for a frame of type 0xD1. Any
    // step that fails gives -1.
    if (fd < 0 || !sendAll(fd, PacketWriter(0xD0).writeString(token).build()) || !readUntil(fd, 0xD1)) return -1;
    return fd;
}

// One closed-loop round: each sender sends its next message when its own copy comes back.
Round runRound(const std::vector<int>& clients, const std::vector<int>& bots, int senders, double seconds) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds = clients;
    // Clients come first, so index i below clients.size() is client i. The bots take the indexes
    // after the last client.
    fds.insert(fds.end(), bots.begin(), bots.end());
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The fds index travels as the epoll data, so the reader finds both the socket and its
        // FrameStream directly.
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(epfd, EPOLL_CTL_ADD, fds[i], &ev);
    }
    auto echoed = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(senders));
    // Every sender starts with its flag set, so its first message goes out at once.
    for (int s = 0; s < senders; ++s) echoed[static_cast<size_t>(s)] = true;
    std::atomic<bool> reading{true}, measuring{true};
    uint64_t deliveries = 0, events = 0;

    std::thread reader([&] {
        std::vector<FrameStream> streams(fds.size());
        epoll_event ready[128];
        uint8_t chunk[65536];
        while (reading) {
            // The 20 ms timeout lets the loop see reading turn false even when no socket is
            // readable.
            const int n = epoll_wait(epfd, ready, 128, 20);
            for (int e = 0; e < n; ++e) {
                const uint32_t index = ready[e].data.u32;
                const ssize_t got = ::recv(fds[index], chunk, sizeof chunk, MSG_DONTWAIT);
                // A recv with nothing to read, or on a closed socket, skips this event instead of
                // blocking the single reader thread.
                if (got <= 0) continue;
                FrameStream& stream = streams[index];
                stream.append(chunk, static_cast<size_t>(got));
                FrameHeader h{};
                const uint8_t* payload = nullptr;
                while (stream.next(h, payload)) {
                    // Frames of type 0xD2 are counted as bot events, only while measuring. Frames
                    // of any type other than 0x50 are ignored.
                    if (h.type == 0xD2) {
                        if (measuring) ++events;
                        continue;
                    }
                    if (h.type != 0x50) continue;
                    if (measuring) ++deliveries;
                    PacketReader r(payload, h.length);
                    const uint32_t sender = r.readU32();
                    (void)sender;
                    r.readU16();
                    r.readString();
                    // The second string begins with the sender number written by the sender
                    // threads, as in "3: a chat line of ordinary length". atoi stops at the colon
                    // and gives 3.
                    const int from = std::atoi(r.readString().c_str());
                    // Only the copy arriving on the sender's own client sets its flag again. Bot
                    // indexes are never below the client count, and senders never exceed it, so a
                    // bot's copy never matches.
                    if (static_cast<int>(index) == from) echoed[static_cast<size_t>(from)] = true;
                }
            }
        }
    });

    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            const auto frame =
                PacketWriter(0x50).writeString(std::to_string(s) + ": a chat line of ordinary length").build();
            while (Clock::now() < end) {
                // exchange(false) takes the flag atomically, so a sender sends once per returned
                // copy. Without the flag it yields and checks again until the deadline.
                if (!echoed[static_cast<size_t>(s)].exchange(false)) {
                    std::this_thread::yield();
                    continue;
                }
                sendAll(clients[static_cast<size_t>(s)], frame);
            }
        });
    }
    for (auto& t : threads) t.join();
    // elapsed covers only the send period. Frames that arrive before measuring turns false are
    // still counted and divided by it.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    measuring = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drain what is in flight
    reading = false;
    reader.join();
    ::close(epfd);
    // deliveries and events are plain counters written only by the reader thread. They are read
    // here after reader.join().
    return {static_cast<int>(bots.size()), double(deliveries) / elapsed, double(events) / elapsed};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <Brimwell.Server> [clients] [senders] [seconds]\n", argv[0]);
        return 2;
    }
    const int clientCount = argc > 2 ? std::atoi(argv[2]) : 100;
    // Senders index into clients, so the sender count is capped at the client count.
    const int senders = argc > 3 ? std::min(std::atoi(argv[3]), clientCount) : 10;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 3.0;
    raiseFileLimit();
    ServerProcess server(argv[1], clientCount + 10);
    if (!server.ready) {
        std::fprintf(stderr, "server did not come up\n");
        return 1;
    }
    std::vector<int> clients;
    for (int i = 0; i < clientCount; ++i) {
        const int fd = connectTo(server.tcpPort);
        if (!login(fd, "c" + std::to_string(i))) {
            std::fprintf(stderr, "login %d failed\n", i);
            return 1;
        }
        clients.push_back(fd);
    }
    // Tokens straight into the server's database, as an operator with SQL access would.
    std::vector<std::string> tokens;
    {
        DB::SqliteDatabase db(server.dbPath());
        db.Open();
        for (int i = 0; i < 10; ++i) {
            DB::BotToken token;
            token.token = "load-bot-token-" + std::to_string(i);
            token.bot_name = "loadbot" + std::to_string(i);
            db.SaveBotToken(token);
            tokens.push_back(token.token);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the login broadcasts drain
    for (int fd : clients) {
        uint8_t sink[65536];
        // A non-blocking recv until the socket is empty discards earlier frames, so the first
        // round starts with no backlog.
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    }

    std::vector<Round> rounds;
    // Rounds run in this order, so rounds[0] has no bots and rounds[2] has ten, which the final
    // ratio relies on.
    for (const int botCount : {0, 1, 10}) {
        std::vector<int> bots;
        for (int b = 0; b < botCount; ++b) {
            const int fd = connectBot(server.botApiPort, tokens[static_cast<size_t>(b)]);
            if (fd < 0) {
                std::fprintf(stderr, "bot %d did not authenticate\n", b);
                return 1;
            }
            bots.push_back(fd);
        }
        rounds.push_back(runRound(clients, bots, senders, seconds));
        // Each round's bots disconnect before the next round connects its own.
        for (int fd : bots) ::close(fd);
    }
    std::printf("clients=%d senders=%d seconds=%.1f per round\n", clientCount, senders, seconds);
    std::printf("%6s %22s %20s\n", "bots", "chat deliveries/s", "bot events/s");
    for (const Round& r : rounds) std::printf("%6d %22.0f %20.0f\n", r.bots, r.deliveriesPerSecond, r.eventsPerSecond);
    std::printf(
        "chat throughput with 10 bots / without: %.3f\n",
        rounds[0].deliveriesPerSecond == 0 ? 0.0 : rounds[2].deliveriesPerSecond / rounds[0].deliveriesPerSecond);
    for (int fd : clients) ::close(fd);
    return 0;
}
