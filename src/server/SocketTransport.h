// SocketTransport: a client's TCP connection on the epoll core: the non-blocking, capped send
// path with its OutputQueue (one write per worker turn, the rest on EPOLLOUT) and what the
// core's receive completions read. A transport that frames differently on the same core
// derives from it (write wraps frames and calls sendBytes; received unwraps).
// write/close from any thread; received from the one worker holding the receive.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/OutputQueue.h"
#include "platform/Socket.h"
#include "server/ClientTransport.h"

namespace Brimwell {

class ClientSession;
class CompletionPort;

class SocketTransport : public ClientTransport,
                        public OutputTurn::Member,
                        public std::enable_shared_from_this<SocketTransport> {
public:
    SocketTransport(Socket socket, std::string peerAddress);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    // With a port, what the kernel does not take is flushed when the socket turns writable;
    // `key` names the connection in the port's writable completions.
    void attachPort(std::shared_ptr<CompletionPort> port, uint32_t key);

    bool write(std::span<const uint8_t> frames) override { return sendBytes(frames); }
    void close(std::string_view reason) override;
    const std::string& peerAddress() const override { return peerAddress_; }

    int fd() const { return socket_.fd(); }
    // Bytes the core received for `session`.
    virtual void received(ClientSession& session, const uint8_t* bytes, size_t count);
    // The writable completion of the core.
    void onWritable();
    void flushTurn() override;
    // Bytes written but not yet taken by the kernel.
    size_t queuedBytes() const;

protected:
    // Bytes for the wire, in order, `head` right before `bytes`; false (and sending stopped)
    // when they pass the cap.
    bool sendBytes(std::span<const uint8_t> head, std::span<const uint8_t> bytes);
    bool sendBytes(std::span<const uint8_t> bytes) { return sendBytes({}, bytes); }

private:
    bool overflowLocked();
    void armWritableLocked();

    Socket socket_;  // its descriptor stays reserved until the transport dies, so a stale
                     // sender can never hit a reused one
    const std::string peerAddress_;

    mutable std::mutex sendMutex_;
    OutputQueue queue_;
    bool shutDown_ = false;
    bool overflowed_ = false;
    bool writeArmed_ = false;
    bool inTurn_ = false;  // listed by some worker's OutputTurn, which will flush it
    std::shared_ptr<CompletionPort> port_;
    uint32_t key_ = 0;
    Socket writeHandle_;  // dup of the socket: its own one-shot write registration
};

}  // namespace Brimwell
