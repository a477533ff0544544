#include "platform/OutputQueue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace Brimwell {

namespace {

constexpr size_t kFirstRoom = 1024;

thread_local OutputTurn* currentTurn = nullptr;

enum class Sent : uint8_t { Progress, WouldBlock, Dead };

// One non-blocking send of `parts`; `taken` grows by what the kernel took.
Sent sendSome(int fd, iovec* parts, int count, size_t& taken) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    while (true) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            return Sent::Progress;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::WouldBlock;
        return Sent::Dead;
    }
}

Sent sendSome(int fd, const uint8_t* bytes, size_t count, size_t& taken) {
    iovec part{const_cast<uint8_t*>(bytes), count};
    return sendSome(fd, &part, 1, taken);
}

}  // namespace

bool OutputQueue::append(std::span<const uint8_t> head, std::span<const uint8_t> bytes) {
    if (size() + head.size() + bytes.size() > cap_) return false;
    if (sent_ > 0 && sent_ == bytes_.size()) clear();
    // A drained queue holds no memory; one allocation then takes a turn's usual few frames.
    if (bytes_.capacity() == 0) bytes_.reserve(std::max<size_t>(head.size() + bytes.size(), kFirstRoom));
    bytes_.insert(bytes_.end(), head.begin(), head.end());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
}

OutputQueue::Write OutputQueue::write(int fd, std::span<const uint8_t> head, std::span<const uint8_t> bytes) {
    const size_t total = head.size() + bytes.size();
    size_t offset = 0;  // into head, then bytes
    if (empty()) {
        while (offset < total) {
            iovec parts[2];
            int count = 0;
            if (offset < head.size())
                parts[count++] = {const_cast<uint8_t*>(head.data()) + offset, head.size() - offset};
            const size_t at = offset > head.size() ? offset - head.size() : 0;
            if (at < bytes.size()) parts[count++] = {const_cast<uint8_t*>(bytes.data()) + at, bytes.size() - at};
            const Sent sent = sendSome(fd, parts, count, offset);
            if (sent == Sent::WouldBlock) break;
            if (sent == Sent::Dead) return Write::Sent;
        }
        if (offset == total) return Write::Sent;
    }
    const std::span<const uint8_t> headLeft = head.subspan(std::min(offset, head.size()));
    const std::span<const uint8_t> bytesLeft = bytes.subspan(offset > head.size() ? offset - head.size() : 0);
    return append(headLeft, bytesLeft) ? Write::Queued : Write::Overflow;
}

bool OutputQueue::flush(int fd) {
    while (sent_ < bytes_.size()) {
        const Sent sent = sendSome(fd, bytes_.data() + sent_, bytes_.size() - sent_, sent_);
        if (sent == Sent::WouldBlock) {
            // Keep only the unsent tail, so the buffer does not grow with what already left.
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(sent_));
            sent_ = 0;
            return false;
        }
        if (sent == Sent::Dead) break;
    }
    // Drained: the memory goes back, so an idle connection holds no output buffer.
    clear();
    return true;
}

void OutputQueue::clear() {
    std::vector<uint8_t>().swap(bytes_);
    sent_ = 0;
}

OutputTurn::OutputTurn() : previous_(currentTurn) { currentTurn = this; }

OutputTurn::~OutputTurn() {
    currentTurn = previous_;
    flush();
}

OutputTurn* OutputTurn::current() { return currentTurn; }

void OutputTurn::flush() {
    // A flush may itself send (nothing does today), so members are taken out first.
    std::vector<std::shared_ptr<Member>> members;
    members.swap(members_);
    for (const auto& member : members) member->flushTurn();
    members.clear();
    if (members_.empty()) members_.swap(members);  // keep the capacity for the next turn
}

}  // namespace Brimwell
