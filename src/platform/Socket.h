// Socket: RAII owner of one socket descriptor, plus the few TCP helpers the server needs.
// A Socket is owned by one object; close() may race with nothing but its owner.
#pragma once

#include <cstdint>
#include <string>

#include "base/Logger.h"
#include "platform/UniqueFd.h"

namespace Brimwell {

// A socket descriptor: the same ownership as UniqueFd, a type of its own so a socket and a
// plain descriptor are never mixed up.
class Socket : public UniqueFd {
public:
    using UniqueFd::UniqueFd;
};

enum class ListenError { None, Create, Bind, Listen };

// IPv4 TCP listener on every local address, SO_REUSEADDR, the system's maximum backlog.
Socket listenTcp(uint16_t port, ListenError& error);

// The log line of each step at which opening a listener can fail.
struct ListenFailureLines {
    std::string create;
    std::string bind;
    std::string listen;
};

// Every listener of the server is opened here: listenTcp on `port`; a failure logs its step's
// line at `level` and returns an invalid socket. A `port` of 0 becomes the port bound.
Socket openListener(uint16_t& port, LogLevel level, const ListenFailureLines& lines);

// Accepts one connection as a non-blocking, close-on-exec socket; invalid on failure (errno set).
Socket acceptTcp(int listenFd, std::string& address, uint16_t& port);

// Local port a bound socket ended up on (for listeners opened on port 0).
uint16_t localPort(int fd);

// Raises the soft open-file limit to the hard limit so thousands of clients fit.
void raiseFileLimit();

}  // namespace Brimwell
