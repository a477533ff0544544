// Entry of Brimwell.Server: banner, signals, Server::init, the admin console, run until a stop,
// orderly teardown.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/AppServer.h"
#include "base/Logger.h"
#include "console/AdminConsole.h"
#include "globalapi/GlobalAPI.h"
#include "platform/HttpClient.h"
#include "platform/Socket.h"

namespace {

void writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// glibc gives allocating threads arenas of their own, up to eight per core, and memory freed
// after a burst tends to stay in them: under a long mixed load the RSS climbed in steps. Two
// arenas keep it flat and cost no measurable throughput. An operator's MALLOC_ARENA_MAX still
// decides.
void limitMallocArenas() {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken from a signalfd by the
// watcher, so their work runs on a normal thread and no handler runs inside a blocking call.
int blockWatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Runs until `done` is written; SIGHUP reopens the log file (logrotate), every other signal
// prints its line and requests the stop.
void watchSignals(int signals, int done, Brimwell::Server& server) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {done, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) != sizeof info) continue;
            if (info.ssi_signo == SIGHUP) {
                if (Brimwell::Logger::instance().reopen()) Brimwell::log(Brimwell::LogLevel::INFO, "Log file reopened");
                continue;
            }
            static const char kText[] = "\n[Signal] Shutting down gracefully...\n";
            writeAll(STDERR_FILENO, kText, sizeof kText - 1);
            server.stop();
        }
    }
}

void printBanner() {
    std::fputs(
        "\n"
        "   ____         _                             _  _\n"
        "  | __ )  _ __ (_) _ __ ___  __      __  ___ | || |\n"
        "  |  _ \\ | '__|| || '_ ` _ \\ \\ \\ /\\ / / / _ \\| || |\n"
        "  | |_) || |   | || | | | | | \\ V  V / |  __/| || |\n"
        "  |____/ |_|   |_||_| |_| |_|  \\_/\\_/   \\___||_||_|\n"
        "  Brimwell Server  v1.0.0\n"
        "\n",
        stdout);
    std::fflush(stdout);
}

constexpr const char* kUsage =
    "Usage: Brimwell.Server [config-path]\n"
    "       Brimwell.Server --help | --version\n"
    "\n"
    "Runs the Brimwell voice and text chat server in the foreground.\n"
    "\n"
    "  config-path   configuration file, default server.json; when it does not exist a\n"
    "                default one is written there\n"
    "\n"
    "Files, relative to the working directory unless the configuration says otherwise:\n"
    "  server.json        configuration (its \"virtualServers\" list is rewritten by the server)\n"
    "  brimwell.log       log, appended (server.logFile)\n"
    "  data/server.db     server database, created when missing (server.dbPath)\n"
    "  files/             uploaded images\n"
    "\n"
    "Standard input is the admin console: type 'help' for its commands. When it ends, the\n"
    "server keeps running.\n"
    "\n"
    "SIGINT or SIGTERM stops the server cleanly. Exit code 0 after a stop, 1 when start-up\n"
    "fails. SIGHUP reopens the log file (after logrotate moved it).\n";

}  // namespace

int main(int argc, char** argv) {
    const std::string firstArgument = argc > 1 ? argv[1] : "";
    if (firstArgument == "--help" || firstArgument == "--version") {
        std::fputs(firstArgument == "--help" ? kUsage : "Brimwell Server 1.0.0\n", stdout);
        return 0;
    }
    limitMallocArenas();
    const int signals = blockWatchedSignals();
    const int done = ::eventfd(0, EFD_CLOEXEC);
    if (signals < 0 || done < 0) {
        std::fputs("Cannot set up signal handling\n", stderr);
        return 1;
    }
    Brimwell::raiseFileLimit();
    Brimwell::HttpClient::globalInit();
    printBanner();

    const std::string configPath = argc > 1 ? firstArgument : "server.json";
    auto server = std::make_unique<Brimwell::AppServer>();
    if (!server->init(configPath)) {
        std::fputs("Server initialisation failed. Check logs.\n", stderr);
        return 1;
    }

    Brimwell::AdminConsole console(*server, std::cout);
    console.start();
    std::thread watcher([&] { watchSignals(signals, done, *server); });
    server->run();
    server->stop();
    console.stop();
    const uint64_t one = 1;
    ssize_t ignored = ::write(done, &one, sizeof one);
    (void)ignored;
    watcher.join();
    // The directory hears the unregistration unless it keeps the exit waiting too long.
    server->globalApi().waitForUnregister(std::chrono::seconds(2));
    server.reset();
    return 0;
}
