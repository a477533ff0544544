// Login load generator: logs N clients in to a Brimwell.Server child (each waits for its
// entry channel's ChannelJoinResult), keeps them connected and idle, and reports logins per
// second and the server's resident memory per idle logged-in client.
//
//   loadgen_logins <path-to-Brimwell.Server> [clients=1000] [parallel=8]
#include <cstdlib>

#include "loadgen_support.h"

using namespace Brimwell::Load;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <Brimwell.Server> [clients] [parallel]\n", argv[0]);
        return 2;
    }
    const int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int parallel = argc > 3 ? std::atoi(argv[3]) : 8;
    raiseFileLimit();
    ServerProcess server(argv[1], clients + 10);
    if (!server.ready) {
        std::fprintf(stderr, "server did not come up\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rssBefore = rssKiB(server.pid);

    const auto start = Clock::now();
    IdleClients idle(server.tcpPort, clients, parallel);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last broadcasts settle
    const long rssAfter = rssKiB(server.pid);

    std::printf("clients=%d parallel=%d failed=%d\n", clients, parallel, idle.failed.load());
    std::printf("logins: %.0f per second (%.3f s for all)\n", clients / seconds, seconds);
    std::printf("server RSS: %ld KiB before, %ld KiB with all clients idle; %.1f KiB per client\n", rssBefore, rssAfter,
                double(rssAfter - rssBefore) / clients);

    return idle.failed.load() == 0 ? 0 : 1;
}
