#include "platform/OutputQueue.h"

#include <sys/socket.h>

#include <cerrno>

namespace Brimwell {

namespace {

// A buffer grown by a burst (a login's lists, say) is given back once it has drained, so an
// idle connection costs no more than before.
constexpr size_t kKeptCapacity = 4u << 10;

thread_local OutputTurn* currentTurn = nullptr;

enum class Sent : uint8_t { Progress, WouldBlock, Dead };

// One non-blocking send of `bytes`; `taken` grows by what the kernel took.
Sent sendSome(int fd, const uint8_t* bytes, size_t count, size_t& taken) {
    while (true) {
        const ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            return Sent::Progress;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::WouldBlock;
        return Sent::Dead;
    }
}

}  // namespace

bool OutputQueue::append(std::span<const uint8_t> bytes) {
    if (size() + bytes.size() > cap_) return false;
    if (sent_ > 0 && sent_ == bytes_.size()) {
        bytes_.clear();
        sent_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
}

OutputQueue::Write OutputQueue::write(int fd, std::span<const uint8_t> bytes) {
    size_t offset = 0;
    if (empty()) {
        while (offset < bytes.size()) {
            const Sent sent = sendSome(fd, bytes.data() + offset, bytes.size() - offset, offset);
            if (sent == Sent::WouldBlock) break;
            if (sent == Sent::Dead) return Write::Sent;
        }
        if (offset == bytes.size()) return Write::Sent;
    }
    return append(bytes.subspan(offset)) ? Write::Queued : Write::Overflow;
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
    bytes_.clear();
    sent_ = 0;
    if (bytes_.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(bytes_);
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
