/*
 * Spawns a child with posix_spawnp in its own process group, with stdout connected to a pipe that
 * this process reads. Reads and exit waits can be cut short from another thread through a Wake,
 * which pairs an atomic flag with a nonblocking eventfd so that poll can sleep on the pipe or
 * pidfd and the wake-up together. Exit is detected with non-blocking waitpid, sleeping on a pidfd
 * where the kernel offers one and on 10 ms polls otherwise. terminate signals the whole group with
 * SIGTERM, allows kGrace, then sends SIGKILL and reaps. The destructor closes the pipe before
 * terminating the child.
 */
#include "jukebird/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

extern char** environ;

namespace Jukebird {

// If eventfd fails, fd_ stays -1 and raise only sets the flag.
Wake::Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wake::~Wake() {
    if (fd_ >= 0) ::close(fd_);
}

void Wake::raise() {
    // The flag is stored before the eventfd write, so a poller that wakes on the fd and then
    // checks raised() sees it.
    raised_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (fd_ >= 0) [[maybe_unused]]
        auto ignored = ::write(fd_, &one, sizeof one);
}

namespace {

// RAII for the spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Returns -1 when the syscall is unknown at build time or fails, and the waiting code then falls
// back to short polls.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

// stdin reads /dev/null, stdout is the pipe's write end, and stderr is inherited unless discarded.
// An empty argv or a pipe failure gives nullopt, and a spawn failure gives nullopt with errno set
// to the spawn error.
std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, bool discardStderr) {
    if (argv.empty()) return std::nullopt;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
    if (discardStderr) posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Its own group, so a stop also reaches whatever it started; the server ignores SIGPIPE
    // and blocks nothing the child should inherit.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    // Group 0 makes the child's pid its group id, which is why terminate can signal -pid_.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp looks up args[0] on PATH when it holds no slash.
    const int error = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    ::close(pipeFds[1]);
    // The parent's copy of the write end is already closed, so the read end reaches EOF once the
    // child and everything it started close their stdout.
    if (error != 0) {
        ::close(pipeFds[0]);
        errno = error;
        return std::nullopt;
    }
    return ChildProcess(pid, pipeFds[0]);
}

ChildProcess::ChildProcess(pid_t pid, int output) : pid_(pid), output_(output), pidfd_(openPidfd(pid)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildProcess::~ChildProcess() {
    closeOutput();
    terminate();
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Returns -1 only when the wake is raised. It returns 0 on EOF, on a closed output or on a hard
// error, and retries after EINTR or EAGAIN. The wake is checked again after poll, so it wins even
// when data is also ready.
ssize_t ChildProcess::read(void* buffer, size_t size, const Wake& wake) {
    if (output_ < 0) return 0;
    for (;;) {
        if (wake.raised()) return -1;
        pollfd fds[2] = {{output_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (wake.raised()) return -1;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(output_, buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN) return 0;
    }
}

// A short count means EOF; a raised wake returns -1 and discards the count of bytes already read.
ssize_t ChildProcess::readFull(void* buffer, size_t size, const Wake& wake) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(static_cast<char*>(buffer) + got, size - got, wake);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Scans only the newly appended bytes for a newline and cuts the line there. Bytes after the
// newline in the same chunk are dropped, so "ab\ncd" read at once returns "ab". EOF or the
// maxBytes cap returns the partial line, and only a wake gives nullopt.
std::optional<std::string> ChildProcess::readLine(size_t maxBytes, const Wake& wake) {
    std::string line;
    char buffer[1024];
    while (line.size() < maxBytes) {
        const size_t want = std::min(sizeof buffer, maxBytes - line.size());
        const ssize_t n = read(buffer, want, wake);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        const size_t from = line.size();
        line.append(buffer, static_cast<size_t>(n));
        const size_t newline = line.find('\n', from);
        if (newline != std::string::npos) {
            line.resize(newline);
            break;
        }
    }
    return line;
}

void ChildProcess::closeOutput() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

// A negative timeout waits forever. ECHILD counts as exited, and either way pid_ becomes -1 so
// that later waits and terminate do nothing.
bool ChildProcess::waitExit(std::chrono::milliseconds timeout, const Wake* wake) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout.count() < 0;
    const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            pid_ = -1;
            return true;
        }
        if (wake != nullptr && wake->raised()) return false;
        int waitMs = -1;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            waitMs = static_cast<int>(left);
        }
        // Without a pidfd (old kernels) fall back to polling the exit status.
        if (pidfd_ < 0) waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10);
        // poll ignores an entry whose fd is -1; with neither a pidfd nor a wake it just sleeps,
        // e.g. a 25 ms timeout becomes sleeps of 10, 10 and 5 ms.
        pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake != nullptr ? wake->fd() : -1, POLLIN, 0}};
        ::poll(fds, 2, waitMs);
    }
}

// Waits without a time limit; only a raised wake ends the wait early, and the child is then
// terminated.
void ChildProcess::finish(const Wake& wake) {
    if (pid_ < 0) return;
    if (!waitExit(std::chrono::milliseconds(-1), &wake)) terminate();
}

// Signals the whole group, so grandchildren are stopped too. After kGrace it sends SIGKILL and
// then blocks in waitpid, retrying on EINTR, and clears pid_ whatever waitpid returned.
void ChildProcess::terminate() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGTERM);
    if (waitExit(kGrace, nullptr)) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
}

}  // namespace Jukebird
