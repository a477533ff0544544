// Socket: RAII owner of one file descriptor, plus the few TCP helpers the server needs.
// A Socket is owned by one object; close() may race with nothing but its owner.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Brimwell {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

enum class ListenError { None, Create, Bind, Listen };

// IPv4 TCP listener on every local address, SO_REUSEADDR, the system's maximum backlog.
Socket listenTcp(uint16_t port, ListenError& error);

// Accepts one connection as a non-blocking, close-on-exec socket; invalid on failure (errno set).
Socket acceptTcp(int listenFd, std::string& address, uint16_t& port);

// Local port a bound socket ended up on (for listeners opened on port 0).
uint16_t localPort(int fd);

// Raises the soft open-file limit to the hard limit so thousands of clients fit.
void raiseFileLimit();

}  // namespace Brimwell
