/*
 * Opens, accepts on and inspects IPv4 TCP sockets, handing each descriptor back as an owning
 * Socket. listenTcp reports which of its three steps failed through an out-parameter. openListener
 * turns that step into its log line and, for port 0, reads back the bound port. acceptTcp yields
 * non-blocking, close-on-exec connections with Nagle off, plus the peer's dotted address and port.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Brimwell {

Socket listenTcp(uint16_t port, ListenError& error) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        error = ListenError::Create;
        // Returning an empty Socket lets s close the half-made descriptor on the way out.
        return {};
    }
    // SO_REUSEADDR lets the port be bound again while connections of an earlier run sit in
    // TIME_WAIT; its failure is ignored.
    const int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = ListenError::Bind;
        return {};
    }
    if (::listen(s.fd(), SOMAXCONN) != 0) {
        error = ListenError::Listen;
        return {};
    }
    error = ListenError::None;
    return s;
}

Socket openListener(uint16_t& port, LogLevel level, const ListenFailureLines& lines) {
    ListenError error = ListenError::None;
    Socket socket = listenTcp(port, error);
    switch (error) {
        case ListenError::Create: log(level, lines.create); return {};
        case ListenError::Bind: log(level, lines.bind); return {};
        case ListenError::Listen: log(level, lines.listen); return {};
        case ListenError::None: break;
    }
    // A request for port 0 is rewritten to the kernel's choice; if getsockname fails it stays 0.
    if (port == 0) port = localPort(socket.fd());
    return socket;
}

Socket acceptTcp(int listenFd, std::string& address, uint16_t& port) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // On failure address and port are left untouched.
    if (fd < 0) return {};
    // Replies are many small frames; Nagle would hold each behind the peer's delayed ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(addr.sin_port);
    return Socket(fd);
}

uint16_t localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void raiseFileLimit() {
    rlimit limit{};
    // The limit is raised only when the soft limit is below the hard one; a failed setrlimit is
    // ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace Brimwell
