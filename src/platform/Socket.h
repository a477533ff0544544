// Socket: RAII owner of one socket descriptor, plus the few TCP helpers the server needs.
// A Socket is owned by one object; close() may race with nothing but its owner.
#pragma once

#include <cstdint>
#include <string>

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

// Accepts one connection as a non-blocking, close-on-exec socket; invalid on failure (errno set).
Socket acceptTcp(int listenFd, std::string& address, uint16_t& port);

// Local port a bound socket ended up on (for listeners opened on port 0).
uint16_t localPort(int fd);

// Raises the soft open-file limit to the hard limit so thousands of clients fit.
void raiseFileLimit();

}  // namespace Brimwell
