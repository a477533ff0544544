// CompletionPort: epoll with one-shot registrations, standing in for an I/O completion port.
// Arming a receive registers interest; the worker that gets the event does the recv itself.
// Shared by the Server and its sessions (sessions arm write interest); any thread may call it.
#pragma once

#include <cstdint>

#include "platform/UniqueFd.h"

namespace Brimwell {

class CompletionPort {
public:
    struct Event {
        enum class Kind { WakeUp, Receive, Writable } kind;
        void* context;    // Receive: what was armed
        uint32_t key;     // Writable: the connection id
        uint32_t events;  // epoll event bits
    };

    bool create();
    bool valid() const { return epoll_.valid(); }

    // One-shot read interest; `first` adds the fd, later calls re-arm it.
    bool armReceive(int fd, void* context, bool first);
    // One-shot write interest on a separate fd (a dup of the socket), keyed by connection id.
    bool armWritable(int fd, uint32_t key, bool first);
    void forget(int fd);

    // Wakes every waiting worker until the port is destroyed.
    void wakeAll();
    // Blocks until one event arrives.
    Event wait();
    // Blocks until at least one event arrives; fills up to `max` and returns how many.
    int waitMany(Event* events, int max);

private:
    UniqueFd epoll_;
    UniqueFd wake_;
};

}  // namespace Brimwell
