// DatagramSocket: the socket under the voice relay. The kernel's UDP socket in service; a
// stand-in that hands in datagrams with their sources and takes the sends where the relay is
// driven without a network (fuzzing). Calls come from the relay's threads; shutdown from the
// thread stopping it.
#pragma once

#include <sys/socket.h>

namespace Brimwell {

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;

    // As recvmmsg with MSG_WAITFORONE: waits for one datagram and takes what else is queued
    // (source, msg_namelen, msg_len and msg_flags filled in); -1 with errno on failure.
    virtual int receive(mmsghdr* msgs, unsigned count) = 0;
    // As sendmmsg with MSG_NOSIGNAL: how many went, or -1 with errno.
    virtual int send(mmsghdr* msgs, unsigned count) = 0;
    // Makes a waiting receive return, and every later one at once.
    virtual void shutdown() = 0;

protected:
    DatagramSocket() = default;
    DatagramSocket(const DatagramSocket&) = default;
    DatagramSocket& operator=(const DatagramSocket&) = default;
};

}  // namespace Brimwell
