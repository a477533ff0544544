// Web panel load generator: a Brimwell.Server child with N logged-in idle clients; measures
// the answer times of the `dashboard` and `users` endpoints (p50/p99 over sequential
// requests, each on a fresh connection as a browser's fetch would be) and the requests per
// second that `callers` concurrent callers get, alternating the two.
//
//   loadgen_panel <path-to-Brimwell.Server> [clients=1000] [requests=200] [callers=16] [seconds=5]
#include <algorithm>
#include <cstdlib>

#include "db/SqliteDatabase.h"
#include "loadgen_support.h"

using namespace Brimwell::Load;

namespace {

// One request on its own connection; the answer's byte count, or -1 unless it is a 200.
long exchange(uint16_t port, const std::string& raw) {
    const int fd = connectTo(port);
    if (fd < 0 || !sendAll(fd, std::vector<uint8_t>(raw.begin(), raw.end()))) return -1;
    long total = 0;
    std::string head;
    char buffer[65536];
    // Reads until the server closes the connection, so the answer is complete when the loop ends.
    // total counts every byte received.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0; total += n) {
        // Only the first 12 bytes are kept, which is the length of "HTTP/1.1 200" and all the
        // status check needs.
        if (head.size() < 12) head.append(buffer, static_cast<size_t>(std::min<ssize_t>(n, 12)));
    }
    ::close(fd);
    return head.starts_with("HTTP/1.1 200") ? total : -1;
}

std::string post(const std::string& endpoint, const std::string& body, const std::string& session) {
    std::string raw = "POST /api/" + endpoint + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The cookie is added only once a session exists. The login request goes without one.
    if (!session.empty()) raw += "Cookie: bw_panel_sess=" + session + "\r\n";
    // Content-Length is always sent, even for an empty body, as "Content-Length: 0".
    return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <Brimwell.Server> [clients] [requests] [callers] [seconds]\n", argv[0]);
        return 2;
    }
    const int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 200;
    const int callers = argc > 4 ? std::atoi(argv[4]) : 16;
    const int seconds = argc > 5 ? std::atoi(argv[5]) : 5;
    raiseFileLimit();
    // The port chosen here turns the panel on, since ServerProcess enables it for any non-zero
    // port.
    const uint16_t panelPort = freePort(SOCK_STREAM);
    ServerProcess server(argv[1], clients + 10, panelPort);
    if (!server.ready) {
        std::fprintf(stderr, "server did not come up\n");
        return 1;
    }
    std::string password;
    {
        // Reads the panel password from the server's database through a separate connection. A
        // missing setting gives an empty string.
        Brimwell::DB::SqliteDatabase db((server.dir() / "server.db").string());
        db.Open();
        password = db.GetSetting("web_panel_password", "");
    }
    std::string session;
    {
        const int fd = connectTo(panelPort);
        std::string encoded;  // the password's !@#$%& must not read as form syntax
        for (unsigned char c : password)
            encoded += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
        const std::string login = post("login", "password=" + encoded, "");
        sendAll(fd, std::vector<uint8_t>(login.begin(), login.end()));
        std::string answer;
        char buffer[4096];
        // Reads to the end of the stream, so the whole answer, headers included, is searched for
        // the cookie.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        const size_t at = answer.find("bw_panel_sess=");
        if (at == std::string::npos) {
            std::fprintf(stderr, "panel login failed\n");
            return 1;
        }
        // 14 is the length of "bw_panel_sess=". The next 32 characters are taken as the session
        // value.
        session = answer.substr(at + 14, 32);
    }

    // The idle clients are logged in after the panel login and before any timing, so every
    // endpoint answers with that many users connected.
    IdleClients idle(server.tcpPort, clients, 8);
    std::printf("clients=%d (failed %d) requests=%d callers=%d\n", clients, idle.failed.load(), requests, callers);

    for (const char* endpoint : {"dashboard", "users"}) {
        const std::string raw = post(endpoint, "", session);
        std::vector<double> ms;
        long bytes = 0;
        for (int i = 0; i < requests; ++i) {
            const auto start = Clock::now();
            // Only the last answer's size is kept for the report. A request that does not return
            // 200 records -1.
            bytes = exchange(panelPort, raw);
            // Each time includes the connect, because exchange opens a fresh connection per
            // request.
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::printf("%-9s p50 %.2f ms  p99 %.2f ms  (%ld bytes per answer)\n", endpoint, percentile(ms, 0.50),
                    percentile(ms, 0.99), bytes);
    }

    std::atomic<long> done{0}, failures{0};
    std::atomic<bool> go{true};
    const double cpuBefore = cpuSeconds(server.pid);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            const std::string raws[2] = {post("dashboard", "", session), post("users", "", session)};
            // Starting i at the caller's number alternates the first endpoint: even callers begin
            // with dashboard, odd ones with users.
            for (int i = c; go.load(); ++i) {
                if (exchange(panelPort, raws[i % 2]) < 0) ++failures;
                ++done;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    go = false;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds(server.pid) - cpuBefore;
    std::printf("%d callers: %.0f requests/s (%ld requests, %ld failed), server CPU %.2f ms per request\n", callers,
                double(done.load()) / elapsed, done.load(), failures.load(),
                1000.0 * cpu / double(std::max(1L, done.load())));
    // The exit status is 0 only if every idle client logged in and every concurrent request got a
    // 200.
    return idle.failed.load() == 0 && failures.load() == 0 ? 0 : 1;
}
