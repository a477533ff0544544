// Entry of Brimwell.Server: banner, signals, Server::init, run until a stop, orderly teardown.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/Server.h"
#include "platform/Socket.h"

namespace {

// The eventfd shared by the signal handler, the watcher thread and main; -1 until main creates it.
int g_stopEvent = -1;

// Loops over partial writes and gives up silently on an error or a zero-byte write, since a signal
// handler cannot report either.
void writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// Only async-signal-safe calls: the stop itself runs on the watcher thread.
extern "C" void onStopSignal(int) {
    // sizeof kText - 1 leaves out the terminating NUL.
    static const char kText[] = "\n[Signal] Shutting down gracefully...\n";
    writeAll(STDERR_FILENO, kText, sizeof kText - 1);
    const uint64_t one = 1;
    // Adds one to the eventfd counter, which wakes the watcher's read.
    ssize_t ignored = ::write(g_stopEvent, &one, sizeof one);
    (void)ignored;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART restarts system calls that these signals interrupt, instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, writing to a socket the peer closed returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
}

void printBanner() {
    std::fputs("\n"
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

}  // namespace

int main(int argc, char** argv) {
    // Created before the handlers are installed, so a signal always finds a valid descriptor.
    g_stopEvent = ::eventfd(0, EFD_CLOEXEC);
    if (g_stopEvent < 0) {
        std::fputs("eventfd failed\n", stderr);
        return 1;
    }
    Brimwell::raiseFileLimit();
    installSignalHandlers();
    printBanner();

    const std::string configPath = argc > 1 ? argv[1] : "server.json";
    auto server = std::make_unique<Brimwell::Server>();
    if (!server->init(configPath)) {
        std::fputs("Server initialisation failed. Check logs.\n", stderr);
        return 1;
    }

    // A signal wakes this thread, which stops the server; the end of run() wakes it too.
    std::thread watcher([&server] {
        uint64_t value = 0;
        // A failed read, such as one interrupted by a signal, is retried; the read returns once
        // the counter is nonzero.
        while (::read(g_stopEvent, &value, sizeof value) < 0) {
        }
        server->stop();
    });

    server->run();
    // Covers a run that ended without a signal. The eventfd write then wakes the watcher, whose
    // own stop returns at once.
    server->stop();
    const uint64_t one = 1;
    ssize_t ignored = ::write(g_stopEvent, &one, sizeof one);
    (void)ignored;
    watcher.join();
    // Destroyed only after the watcher has been joined, because the watcher's lambda holds a
    // reference to server.
    server.reset();
    return 0;
}
