// Soak test: a Brimwell.Server child under mixed, churning load for a long time. Clients
// connect, log in, join channels, chat, send voice and disconnect in random order (and come
// back), bots listen on the Bot API and a panel poller asks for the dashboard every second.
// Every report interval it prints the server's resident memory, open descriptors and threads,
// the connected clients and the errors the clients saw; at the end PASS or FAIL.
//
//   soak <path-to-Brimwell.Server> [minutes=10] [clients=500] [bots=5] [report-seconds=60] [seed]
//
// Pass = no error; after warm-up (the first two reports) RSS and descriptors grow by at most 5 %
// (median of the last three reports against the first three) and the threads never grow.
// Loopback only; the run ends by itself.
#include <dirent.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "db/SqliteDatabase.h"
#include "loadgen_support.h"
#include "protocol/PacketReader.h"

using namespace Brimwell;
using namespace Brimwell::Load;

namespace {

// Channels are seeded into the database before start, so join targets run from 1 to 11.
constexpr int kChannels = 10;  // besides the default channel 1
// Each Worker thread drives up to 50 clients. 500 clients means 10 threads.
constexpr int kClientsPerWorker = 50;
// The longest wait allowed for any reply a slot expects; it also appears as "10 s" in the timeout
// message.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

// Shared by every thread. running falling to false ends every loop. The counters feed the reports
// and the final totals.
std::atomic<bool> running{true};
std::atomic<uint64_t> errors{0};
std::atomic<uint64_t> logins{0}, chats{0}, voiceSent{0}, voiceReceived{0}, joins{0}, disconnects{0};
std::atomic<uint64_t> botEvents{0}, panelPolls{0};
std::atomic<int64_t> serverUsers{-1};
// Set at static initialisation, it is the zero for error timestamps and for the report schedule.
const Clock::time_point started = Clock::now();

// Counts an error and prints the first ones with the time they happened.
void fail(const char* format, ...) {
    // Every error is counted, but only the first 20 are printed. The mutex keeps their lines from
    // interleaving.
    const uint64_t n = ++errors;
    if (n > 20) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "[%7.1f s] error: ", std::chrono::duration<double>(Clock::now() - started).count());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// One simulated desktop client; its UDP socket lives for the whole run, its TCP connection
// comes and goes.
struct Slot {
    // The connection walks Offline → Greeting (greeting sent) → Auth (auth sent) → Entry (auth
    // accepted, waiting for the first join result) → Online. Any failure returns it to Offline.
    enum class State { Offline, Greeting, Auth, Entry, Online };
    State state = State::Offline;
    int index = 0;
    int tcp = -1;
    int udp = -1;
    uint32_t id = 0;
    // Bumped on each connect and put into the nickname, so a reconnect never reuses the name of a
    // session the server may not have closed yet.
    uint32_t generation = 0;
    // Voice sequence numbers keep counting across reconnects.
    uint32_t sequence = 0;
    uint16_t channel = 1;
    uint16_t joinTarget = 0;  // 0 = no join in flight
    // When the slot next connects (Offline) or acts (Online).
    Clock::time_point due{};
    // Start of the current wait for an answer; kAnswerTimeout is measured from it.
    Clock::time_point waitingSince{};
    FrameStream stream;
};

// Owns a block of slots, one epoll set and one thread. Its run loop reads replies, advances each
// slot's state machine and fires due actions. Only that thread touches the slots; main reads
// online_ alone.
class Worker {
public:
    // epfd_ comes from its default member initialiser before this body runs, since members are
    // built in declaration order. thread_ starts only after every slot is set up.
    Worker(int first, int count, uint16_t tcpPort, uint16_t udpPort, uint32_t seed)
        : slots_(static_cast<size_t>(count)), tcpPort_(tcpPort), relay_(loopback(udpPort)), random_(seed) {
        for (int i = 0; i < count; ++i) {
            Slot& s = slots_[static_cast<size_t>(i)];
            s.index = first + i;
            s.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in any = loopback(0);
            ::bind(s.udp, reinterpret_cast<sockaddr*>(&any), sizeof any);
            // Epoll keys are the slot's position times 2, plus 1 for its UDP socket; run splits
            // them back with /2 and %2.
            watch(s.udp, static_cast<uint64_t>(i) * 2 + 1);
            s.due = Clock::now() + millis(0, 3000);  // logins spread over the first seconds
        }
        thread_ = std::thread([this] { run(); });
    }
    // The join waits for run to return, so running must be false before a Worker is destroyed.
    ~Worker() {
        thread_.join();
        for (Slot& s : slots_) {
            if (s.tcp >= 0) ::close(s.tcp);
            ::close(s.udp);
        }
        ::close(epfd_);
    }

    // A relaxed read is enough for the periodic report.
    int online() const { return online_.load(std::memory_order_relaxed); }

private:
    std::chrono::milliseconds millis(int low, int high) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random_));
    }

    // Level-triggered EPOLLIN. Closing a TCP socket drops it from the set, so a reconnect can add
    // its new descriptor under the same key.
    void watch(int fd, uint64_t key) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = key;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }

    // After a failed send the slot is already dropped. Callers must check s.tcp before touching
    // the connection again.
    void send(Slot& s, const std::vector<uint8_t>& frame) {
        // Frames are small and the server reads fast; a short blocking send keeps order simple.
        if (!sendAll(s.tcp, frame)) {
            fail("client %d: send failed: %s", s.index, std::strerror(errno));
            drop(s);
        }
    }

    // Clears everything tied to the TCP connection, including partly buffered frames, and
    // schedules a reconnect 50–300 ms later. The id, generation and sequence stay as they are.
    void drop(Slot& s) {
        if (s.state == Slot::State::Online) --online_;
        if (s.tcp >= 0) ::close(s.tcp);
        s.tcp = -1;
        s.state = Slot::State::Offline;
        s.joinTarget = 0;
        s.stream = FrameStream{};
        s.due = Clock::now() + millis(50, 300);
    }

    // On a failed connect the slot stays Offline and retries after 1 s. Otherwise the greeting
    // goes out and the answer timeout starts.
    void connect(Slot& s) {
        s.tcp = connectTo(tcpPort_);
        if (s.tcp < 0) {
            fail("client %d: connect failed", s.index);
            s.due = Clock::now() + std::chrono::seconds(1);
            return;
        }
        ++s.generation;
        watch(s.tcp, static_cast<uint64_t>(&s - slots_.data()) * 2);
        s.state = Slot::State::Greeting;
        s.waitingSince = Clock::now();
        send(s, PacketWriter(0x01).build());
    }

    // Each action is a roll from 0 to 99. 0–3 disconnects (4 %). 4–13 starts a join (10 %), but
    // only when none is in flight. The rest up to 33 chats; 34–99 sends a voice burst. With a join
    // in flight, rolls 4–33 all chat.
    void act(Slot& s, Clock::time_point now) {
        const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
        if (roll < 4) {
            ++disconnects;
            drop(s);
            return;
        }
        if (roll < 14 && s.joinTarget == 0) {
            uint16_t target = static_cast<uint16_t>(std::uniform_int_distribution<int>(1, kChannels + 1)(random_));
            // Moves to the next channel, wrapping: a roll equal to channel 3 becomes 4, and one
            // equal to 11 becomes 11 % 11 + 1 = 1.
            if (target == s.channel) target = target % (kChannels + 1) + 1;
            s.joinTarget = target;
            s.waitingSince = now;
            send(s, PacketWriter(0x24).writeU16(target).writeString("").build());
        } else if (roll < 34) {
            ++chats;
            send(s, PacketWriter(0x50)
                        .writeString("soak " + std::to_string(s.index) + " says hello to channel " +
                                     std::to_string(s.channel))
                        .build());
        } else {
            // A short talk spurt: a few 80-byte frames, well inside the voice budget.
            uint8_t d[20 + 80] = {};
            // Three datagrams of 100 bytes each: client id, channel and sequence in the header,
            // the rest zero. Only sends that succeed are counted.
            const sockaddr_in relay = relay_;
            for (int k = 0; k < 3; ++k) {
                wr32(d, s.id);
                wr16(d + 4, 1);
                wr16(d + 6, s.channel);
                wr32(d + 8, s.sequence++);
                wr16(d + 16, 1);
                wr16(d + 18, 80);
                if (::sendto(s.udp, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) > 0)
                    ++voiceSent;
            }
        }
        // The next action comes 1–3 s later, whatever this one did.
        s.due = now + millis(1000, 3000);
    }

    // Each reply is acted on only in the state that expects it; in any other state it is ignored.
    void onFrame(Slot& s, const FrameHeader& h, const uint8_t* payload) {
        PacketReader r(payload, h.length);
        switch (h.type) {
            case 0x02:
                if (s.state != Slot::State::Greeting) return;
                s.state = Slot::State::Auth;
                // The nickname is soak{index}g{generation}, with an empty password and an identity
                // fixed per slot.
                send(s, PacketWriter(0x03)
                            .writeString("soak" + std::to_string(s.index) + "g" + std::to_string(s.generation))
                            .writeString("")
                            .writeString("soak-identity-" + std::to_string(s.index))
                            .build());
                return;
            case 0x04: {
                if (s.state != Slot::State::Auth) return;
                const uint16_t status = r.readU16();
                if (status != 0) {
                    fail("client %d: login refused with status %u", s.index, status);
                    drop(s);
                    return;
                }
                s.id = r.readU32();
                s.state = Slot::State::Entry;
                return;
            }
            // The first successful join result after auth marks the login. Later ones count only
            // if they match the join in flight. A refusal clears joinTarget, but a slot still in
            // Entry then waits on until kAnswerTimeout drops it.
            case 0x25: {
                const uint16_t status = r.readU16();
                const uint16_t channel = r.readU16();
                if (status != 0) {
                    fail("client %d: join of channel %u refused with status %u", s.index, channel, status);
                    s.joinTarget = 0;
                    return;
                }
                if (s.state == Slot::State::Entry) {
                    s.state = Slot::State::Online;
                    s.channel = channel;
                    ++online_;
                    ++logins;
                    s.due = Clock::now() + millis(200, 2000);
                } else if (channel == s.joinTarget) {
                    s.channel = channel;
                    s.joinTarget = 0;
                    ++joins;
                }
                return;
            }
            case 0xFF:
                // Skips a 16-bit field, then prints the message string that follows.
                r.readU16();
                fail("client %d: server error \"%s\"", s.index, r.readString().c_str());
                return;
            default: return;
        }
    }

    // Reads until the socket would block. A close by the server is an error here, since clients
    // only disconnect on their own. The frame loop stops as soon as a handler drops the slot.
    void readTcp(Slot& s) {
        uint8_t chunk[65536];
        while (s.tcp >= 0) {
            const ssize_t n = ::recv(s.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                fail("client %d: connection lost (%s)", s.index,
                     n == 0 ? "closed by the server" : std::strerror(errno));
                drop(s);
                return;
            }
            s.stream.append(chunk, static_cast<size_t>(n));
            FrameHeader h{};
            const uint8_t* payload = nullptr;
            while (s.tcp >= 0 && s.stream.next(h, payload)) onFrame(s, h, payload);
        }
    }

    // Every datagram received is counted as relayed voice; its content is not checked.
    void readUdp(Slot& s) {
        uint8_t sink[2048];
        while (::recv(s.udp, sink, sizeof sink, MSG_DONTWAIT) > 0) ++voiceReceived;
    }

    // The 20 ms epoll timeout sets how finely due times and timeouts are checked. Events are
    // handled first, then every slot is scanned for an answer timeout and then for a due action.
    void run() {
        epoll_event events[128];
        while (running.load()) {
            const int n = epoll_wait(epfd_, events, 128, 20);
            for (int e = 0; e < n; ++e) {
                Slot& s = slots_[static_cast<size_t>(events[e].data.u64 / 2)];
                if (events[e].data.u64 % 2 == 1) {
                    readUdp(s);
                } else {
                    readTcp(s);
                }
            }
            const auto now = Clock::now();
            for (Slot& s : slots_) {
                const bool waiting =
                    (s.state != Slot::State::Offline && s.state != Slot::State::Online) || s.joinTarget != 0;
                if (waiting && now - s.waitingSince > kAnswerTimeout) {
                    fail("client %d: no answer within 10 s (state %d, join %u)", s.index, static_cast<int>(s.state),
                         s.joinTarget);
                    drop(s);
                    continue;
                }
                if (now < s.due) continue;
                if (s.state == Slot::State::Offline) {
                    connect(s);
                } else if (s.state == Slot::State::Online) {
                    act(s, now);
                }
            }
        }
    }

    std::vector<Slot> slots_;
    uint16_t tcpPort_;
    sockaddr_in relay_;
    std::mt19937 random_;
    int epfd_ = epoll_create1(EPOLL_CLOEXEC);
    std::atomic<int> online_{0};
    std::thread thread_;
};

// Bots that authenticate once and read events for the whole run; losing one is an error.
void runBots(uint16_t port, const std::vector<std::string>& tokens) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    std::vector<FrameStream> streams(tokens.size());
    for (size_t b = 0; b < tokens.size(); ++b) {
        const int fd = connectTo(port);
        if (fd < 0 || !sendAll(fd, PacketWriter(0xD0).writeString(tokens[b]).build())) {
            fail("bot %zu: could not connect", b);
            continue;
        }
        fds.push_back(fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = fds.size() - 1;
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<bool> alive(fds.size(), true), authenticated(fds.size(), false);
    epoll_event events[16];
    uint8_t chunk[65536];
    while (running.load()) {
        const int n = epoll_wait(epfd, events, 16, 50);
        for (int e = 0; e < n; ++e) {
            // The key is the position in fds. That matches the token index only if no earlier bot
            // failed to connect.
            const size_t b = events[e].data.u64;
            const ssize_t got = ::recv(fds[b], chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) {
                fail("bot %zu: connection lost", b);
                epoll_ctl(epfd, EPOLL_CTL_DEL, fds[b], nullptr);
                alive[b] = false;
                continue;
            }
            streams[b].append(chunk, static_cast<size_t>(got));
            FrameHeader h{};
            const uint8_t* payload = nullptr;
            while (streams[b].next(h, payload)) {
                // Any auth reply marks the bot as answered. A non-zero status is reported as a
                // refusal on its own.
                if (h.type == 0xD1) {
                    PacketReader r(payload, h.length);
                    if (r.readU16() != 0) fail("bot %zu: authentication refused", b);
                    authenticated[b] = true;
                } else if (h.type == 0xD2) {
                    ++botEvents;
                }
            }
        }
    }
    for (size_t b = 0; b < fds.size(); ++b) {
        if (!authenticated[b]) fail("bot %zu: never authenticated", b);
        ::close(fds[b]);
    }
    ::close(epfd);
}

// One panel request on its own connection, as a browser's fetch; the whole answer.
std::string panelExchange(uint16_t port, const std::string& endpoint, const std::string& body,
                          const std::string& session) {
    std::string raw = "POST /api/" + endpoint + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!session.empty()) raw += "Cookie: bw_panel_sess=" + session + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = connectTo(port);
    if (fd < 0) return {};
    std::string answer;
    if (sendAll(fd, std::vector<uint8_t>(raw.begin(), raw.end()))) {
        char buffer[16384];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

void runPanelPoller(uint16_t port, const std::string& password) {
    std::string encoded;  // the password's !@#$%& must not read as form syntax
    // Every byte becomes %XX in upper-case hex; '!' becomes "%21".
    for (unsigned char c : password)
        encoded += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    const std::string login = panelExchange(port, "login", "password=" + encoded, "");
    const size_t at = login.find("bw_panel_sess=");
    if (at == std::string::npos) {
        fail("panel: login failed");
        return;
    }
    // Takes the 32 characters after the 14-character cookie name.
    const std::string session = login.substr(at + 14, 32);
    auto next = Clock::now();
    while (running.load()) {
        // A fixed one-second schedule. The sleep goes in 50 ms steps so the stop is noticed
        // quickly.
        next += std::chrono::seconds(1);
        const std::string answer = panelExchange(port, "dashboard", "", session);
        ++panelPolls;
        if (!answer.starts_with("HTTP/1.1 200") || answer.find("\"ok\":true") == std::string::npos) {
            fail("panel: dashboard answered \"%.40s\"", answer.c_str());
        } else if (const size_t users = answer.find("\"users\":"); users != std::string::npos) {
            // Keeps the number after "users": from the last good answer. It is −1 if none was ever
            // parsed.
            serverUsers = std::atoll(answer.c_str() + users + 8);
        }
        while (running.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Counts names not starting with '.', skipping "." and "..". Returns −1 when the directory can't
// be opened, as after the process is gone.
int countEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(d)) {
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

struct Sample {
    double minutes = 0;
    long rssKiB = 0;
    int fds = 0;
    int threads = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <Brimwell.Server> [minutes=10] [clients=500] [bots=5] [report-seconds=60] [seed]\n",
                     argv[0]);
        return 2;
    }
    const double minutes = argc > 2 ? std::atof(argv[2]) : 10.0;
    const int clients = argc > 3 ? std::atoi(argv[3]) : 500;
    const int botCount = argc > 4 ? std::atoi(argv[4]) : 5;
    const int reportSeconds = argc > 5 ? std::atoi(argv[5]) : 60;
    const uint32_t seed = argc > 6 ? static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)) : std::random_device{}();
    // Out-of-range arguments stop the run before anything starts.
    if (!(minutes > 0 && minutes <= 24 * 60) || clients < 1 || clients > 5000 || botCount < 0 || botCount > 100 ||
        reportSeconds < 1) {
        std::fprintf(stderr, "soak: minutes in (0, 1440], clients 1..5000, bots 0..100, report-seconds >= 1\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();

    const uint16_t panelPort = freePort(SOCK_STREAM);
    std::vector<std::string> tokens;
    // Slots to spare: under load the server may see a reconnect before the close that preceded it.
    const std::string serverLog =
        std::filesystem::temp_directory_path() / ("brimwell-soak-" + std::to_string(getpid()) + ".log");
    // The seeding callback gets the database path, writes the 10 channels and one token per bot,
    // and fills tokens. The bot thread later reads that list.
    ServerProcess server(
        argv[1], 2 * clients + botCount + 10, panelPort,
        [&](const std::string& dbPath) {
            DB::SqliteDatabase db(dbPath);
            db.Open();
            for (int i = 0; i < kChannels; ++i) {
                DB::Channel channel;
                channel.name = "Room " + std::to_string(i + 1);
                channel.sort_order = i + 1;
                db.SaveChannel(channel);
            }
            for (int b = 0; b < botCount; ++b) {
                DB::BotToken token;
                token.token = "soak-bot-token-" + std::to_string(b);
                token.bot_name = "soakbot" + std::to_string(b);
                db.SaveBotToken(token);
                tokens.push_back(token.token);
            }
        },
        serverLog);
    if (!server.ready) {
        std::fprintf(stderr, "server did not come up\n");
        return 1;
    }
    std::string password;
    {
        DB::SqliteDatabase db(server.dbPath());
        db.Open();
        // The panel password comes from the server's own settings in its database.
        password = db.GetSetting("web_panel_password", "");
    }

    std::printf("soak: %.1f min, %d clients, %d bots, panel poll every 1 s, report every %d s, seed %" PRIu32 "\n",
                minutes, clients, botCount, reportSeconds, seed);
    std::printf("%7s %10s %6s %8s %8s %7s %8s %8s %8s %10s %10s %9s\n", "minute", "RSS KiB", "fds", "threads",
                "clients", "errors", "logins", "joins", "chats", "voice out", "voice in", "bot evts");
    std::fflush(stdout);

    std::vector<std::unique_ptr<Worker>> workers;
    // 120 clients gives workers of 50, 50 and 20, seeded seed+0, seed+1 and seed+2. A fixed seed
    // repeats each worker's choices, though not their timing.
    for (int first = 0, w = 0; first < clients; first += kClientsPerWorker, ++w) {
        workers.push_back(std::make_unique<Worker>(first, std::min(kClientsPerWorker, clients - first), server.tcpPort,
                                                   server.udpPort, seed + static_cast<uint32_t>(w)));
    }
    std::thread bots(runBots, server.botApiPort, tokens);
    std::thread poller(runPanelPoller, panelPort, password);

    const std::string proc = "/proc/" + std::to_string(server.pid);
    std::vector<Sample> samples;
    // The run ends at started plus the given minutes. Reports fall at each multiple of
    // reportSeconds, and the last is cut to that end.
    const auto end = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    for (auto next = started + std::chrono::seconds(reportSeconds);; next += std::chrono::seconds(reportSeconds)) {
        const auto at = std::min(next, end);
        while (Clock::now() < at) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A server that exits ends the sampling; it counts as an error.
        if (::waitpid(server.pid, nullptr, WNOHANG) == server.pid) {
            server.pid = -1;
            fail("the server exited");
            break;
        }
        Sample s;
        s.minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;
        s.rssKiB = rssKiB(server.pid);
        // /proc/<pid>/fd lists open descriptors and /proc/<pid>/task lists threads.
        s.fds = countEntries(proc + "/fd");
        s.threads = countEntries(proc + "/task");
        samples.push_back(s);
        int online = 0;
        for (const auto& w : workers) online += w->online();
        std::printf("%7.1f %10ld %6d %8d %8d %7" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %10" PRIu64
                    " %10" PRIu64 " %9" PRIu64 "\n",
                    s.minutes, s.rssKiB, s.fds, s.threads, online, errors.load(), logins.load(), joins.load(),
                    chats.load(), voiceSent.load(), voiceReceived.load(), botEvents.load());
        std::fflush(stdout);
        if (at == end) break;
    }
    // running must fall before workers.clear(), because each Worker's destructor joins its thread.
    running = false;
    workers.clear();
    bots.join();
    poller.join();

    // Growth is judged on medians of three samples, so one burst of queued output at a sample
    // does not read as a leak: the first three after warm-up against the last three.
    bool pass = errors.load() == 0;
    // The first two samples are warm-up. Five in all are needed: three for the base and three for
    // the end, which may overlap. A 10-minute run with 60 s reports compares samples 3–5 with
    // 8–10.
    const size_t warmup = 2;
    if (samples.size() >= warmup + 3) {
        // Returns the middle of three consecutive samples of the chosen field.
        const auto median = [&](size_t from, auto field) {
            std::vector<double> v;
            for (size_t i = from; i < from + 3; ++i) v.push_back(double(field(samples[i])));
            std::sort(v.begin(), v.end());
            return v[1];
        };
        const auto rss = [](const Sample& s) { return s.rssKiB; };
        const auto fds = [](const Sample& s) { return s.fds; };
        const size_t last = samples.size() - 3;
        const double rssBase = median(warmup, rss), rssEnd = median(last, rss);
        const double fdBase = median(warmup, fds), fdEnd = median(last, fds);
        int threadBase = samples[warmup].threads, threadMax = 0;
        for (size_t i = warmup; i < samples.size(); ++i) threadMax = std::max(threadMax, samples[i].threads);
        std::printf(
            "after warm-up: RSS %.0f -> %.0f KiB (%+.1f %%), descriptors %.0f -> %.0f (%+.1f %%), threads %d -> max "
            "%d\n",
            rssBase, rssEnd, 100.0 * (rssEnd / rssBase - 1), fdBase, fdEnd, 100.0 * (fdEnd / fdBase - 1), threadBase,
            threadMax);
        // A 5 % limit on medians: RSS going from 100,000 to 104,000 KiB passes, to 106,000 fails.
        // Any thread count above the first sample after warm-up fails.
        if (rssEnd > 1.05 * rssBase || fdEnd > 1.05 * fdBase || threadMax > threadBase) pass = false;
    } else {
        std::printf("too short to judge growth: needs at least %zu reports\n", warmup + 3);
        pass = false;
    }
    std::printf("totals: %" PRIu64 " logins, %" PRIu64 " disconnects, %" PRIu64 " joins, %" PRIu64 " chats, %" PRIu64
                " voice datagrams sent / %" PRIu64 " received, %" PRIu64 " bot events, %" PRIu64
                " panel polls (server saw %" PRId64 " users at the last), %" PRIu64 " errors\n",
                logins.load(), disconnects.load(), joins.load(), chats.load(), voiceSent.load(), voiceReceived.load(),
                botEvents.load(), panelPolls.load(), serverUsers.load(), errors.load());
    std::printf("server warnings and errors: %s\n", serverLog.c_str());
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
