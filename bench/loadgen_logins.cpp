// Login load generator: logs N clients in to a Brimwell.Server child (each waits for its
// entry channel's ChannelJoinResult), keeps them connected and idle, and reports logins per
// second and the server's resident memory per idle logged-in client. `tcp` logs desktop
// clients in, `ws` browsers over the web client's WebSocket, `both` one run of each (each
// with its own server) and the ratio of their memory per client.
//
//   loadgen_logins <path-to-Brimwell.Server> [clients=1000] [parallel=8] [tcp|ws|both]
#include <cstdlib>

#include "loadgen_support.h"

using namespace Brimwell::Load;

namespace {

struct Run {
    bool ok = false;
    double perClientKiB = 0;
};

Run measure(const char* binary, int clients, int parallel, bool webSocket) {
    ServerProcess server(binary, clients + 10);
    if (!server.ready) {
        std::fprintf(stderr, "server did not come up\n");
        return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rssBefore = rssKiB(server.pid);

    const auto start = Clock::now();
    IdleClients idle(webSocket ? server.webClientPort : server.tcpPort, clients, parallel, webSocket);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last broadcasts settle
    const long rssAfter = rssKiB(server.pid);

    const double perClient = double(rssAfter - rssBefore) / clients;
    std::printf("%s: clients=%d parallel=%d failed=%d\n", webSocket ? "WebSocket" : "TCP", clients, parallel,
                idle.failed.load());
    std::printf("logins: %.0f per second (%.3f s for all)\n", clients / seconds, seconds);
    std::printf("server RSS: %ld KiB before, %ld KiB with all clients idle; %.1f KiB per client\n", rssBefore,
                rssAfter, perClient);
    return {idle.failed.load() == 0, perClient};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <Brimwell.Server> [clients] [parallel] [tcp|ws|both]\n", argv[0]);
        return 2;
    }
    const int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int parallel = argc > 3 ? std::atoi(argv[3]) : 8;
    const std::string mode = argc > 4 ? argv[4] : "tcp";
    raiseFileLimit();
    if (mode == "both") {
        const Run tcp = measure(argv[1], clients, parallel, false);
        const Run ws = measure(argv[1], clients, parallel, true);
        if (tcp.perClientKiB > 0) std::printf("WebSocket / TCP memory per client: %.2f\n", ws.perClientKiB / tcp.perClientKiB);
        return tcp.ok && ws.ok ? 0 : 1;
    }
    return measure(argv[1], clients, parallel, mode == "ws").ok ? 0 : 1;
}
