// Runs an outside program without a shell: an argument vector, standard output through a
// pipe, standard input from /dev/null, its own process group so a stop reaches helpers it
// started. Owned by the one thread that reads it; Wake lets another thread interrupt that
// thread's waits. A ChildProcess is always reaped before it is destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Jukebird {

// A one-way "stop now" signal that a blocked reader can poll beside its pipe.
class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    int fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> raised_{false};
};

class ChildProcess {
public:
    static constexpr std::chrono::milliseconds kGrace{250};

    // Starts `argv[0]` found on PATH; nullopt (with errno set) when it cannot be started.
    static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv, bool discardStderr);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Up to `size` bytes of output: the count, 0 at the end of output, -1 once `wake` is raised.
    ssize_t read(void* buffer, size_t size, const Wake& wake);
    // Fills `size` bytes unless the output ends first; -1 once `wake` is raised.
    ssize_t readFull(void* buffer, size_t size, const Wake& wake);
    // The first line of output (without its '\n'), read up to `maxBytes` bytes.
    std::optional<std::string> readLine(size_t maxBytes, const Wake& wake);

    void closeOutput();
    // Waits for the program to exit; when `wake` is raised first, terminates it instead.
    void finish(const Wake& wake);
    // SIGTERM to the group, SIGKILL after the grace period; reaps the child.
    void terminate();

private:
    ChildProcess(pid_t pid, int output);
    bool waitExit(std::chrono::milliseconds timeout, const Wake* wake);

    pid_t pid_ = -1;  // -1 once reaped
    int output_ = -1;
    int pidfd_ = -1;
};

}  // namespace Jukebird
