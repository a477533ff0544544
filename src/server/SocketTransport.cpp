#include "server/SocketTransport.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "platform/CompletionPort.h"
#include "server/ClientSession.h"

namespace Brimwell {

SocketTransport::SocketTransport(Socket socket, std::string peerAddress)
    : socket_(std::move(socket)), peerAddress_(std::move(peerAddress)) {}

SocketTransport::~SocketTransport() {
    if (port_ && writeHandle_.valid()) port_->forget(writeHandle_.fd());
}

void SocketTransport::attachPort(std::shared_ptr<CompletionPort> port, uint32_t key) {
    std::lock_guard lock(sendMutex_);
    port_ = std::move(port);
    key_ = key;
}

void SocketTransport::received(ClientSession& session, const uint8_t* bytes, size_t count) {
    session.onReceive(bytes, count);
}

bool SocketTransport::sendBytes(std::span<const uint8_t> head, std::span<const uint8_t> bytes) {
    OutputTurn* turn = OutputTurn::current();
    std::lock_guard lock(sendMutex_);
    if (overflowed_) return false;
    if (shutDown_) return true;
    if (turn != nullptr) {
        if (!queue_.append(head, bytes)) return overflowLocked();
        if (writeArmed_) return true;  // the writable completion flushes it
        // A turn that sends a lot to one client writes as it goes, not all at its end.
        if (queue_.size() >= OutputTurn::kFlushBytes) {
            if (!queue_.flush(socket_.fd())) armWritableLocked();
            return true;
        }
        if (!inTurn_) {
            inTurn_ = true;
            turn->list(shared_from_this());
        }
        return true;
    }
    switch (queue_.write(socket_.fd(), head, bytes)) {
        case OutputQueue::Write::Sent: return true;
        case OutputQueue::Write::Overflow: return overflowLocked();
        case OutputQueue::Write::Queued: break;
    }
    if (!inTurn_ && !queue_.flush(socket_.fd())) armWritableLocked();
    return true;
}

// Nothing is sent after a frame that did not fit, so the peer never sees a gap; the session
// closes the connection next.
bool SocketTransport::overflowLocked() {
    overflowed_ = true;
    return false;
}

void SocketTransport::flushTurn() {
    std::lock_guard lock(sendMutex_);
    inTurn_ = false;
    if (shutDown_ || writeArmed_) return;
    if (!queue_.flush(socket_.fd())) armWritableLocked();
}

void SocketTransport::armWritableLocked() {
    if (!port_ || writeArmed_) return;
    bool first = false;
    if (!writeHandle_.valid()) {
        writeHandle_ = Socket(::fcntl(socket_.fd(), F_DUPFD_CLOEXEC, 0));
        if (!writeHandle_.valid()) return;
        first = true;
    }
    writeArmed_ = port_->armWritable(writeHandle_.fd(), key_, first);
}

void SocketTransport::onWritable() {
    std::lock_guard lock(sendMutex_);
    writeArmed_ = false;
    if (shutDown_) return;
    if (!queue_.flush(socket_.fd())) armWritableLocked();
}

size_t SocketTransport::queuedBytes() const {
    std::lock_guard lock(sendMutex_);
    return queue_.size();
}

void SocketTransport::close(std::string_view) {
    std::lock_guard lock(sendMutex_);
    if (shutDown_) return;
    // Frames queued earlier in this turn (a kick notice, say) still go out if the kernel takes
    // them, as they would have had they been sent at once.
    queue_.flush(socket_.fd());
    shutDown_ = true;
    queue_.clear();
    // Wakes the pending receive with end-of-stream; the network core then removes the client.
    ::shutdown(socket_.fd(), SHUT_RDWR);
}

}  // namespace Brimwell
