// Login load generator: logs N clients in to a Brimwell.Server child (each waits for its
// entry channel's ChannelJoinResult), keeps them connected and idle, and reports logins per
// second and the server's resident memory per idle logged-in client.
//
//   loadgen_logins <path-to-Brimwell.Server> [clients=1000] [parallel=8]
#include <sys/epoll.h>

#include <atomic>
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

    // Logged-in clients keep draining what the server broadcasts to them.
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
                const int fd = connectTo(server.tcpPort);
                if (!login(fd, "user" + std::to_string(i))) ++failed;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last broadcasts settle
    const long rssAfter = rssKiB(server.pid);

    std::printf("clients=%d parallel=%d failed=%d\n", clients, parallel, failed.load());
    std::printf("logins: %.0f per second (%.3f s for all)\n", clients / seconds, seconds);
    std::printf("server RSS: %ld KiB before, %ld KiB with all clients idle; %.1f KiB per client\n", rssBefore, rssAfter,
                double(rssAfter - rssBefore) / clients);

    draining = false;
    drainer.join();
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    return failed.load() == 0 ? 0 : 1;
}
