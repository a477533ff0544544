// OutputQueue: the bytes of one connection that the kernel has not taken yet, in order, under
// a cap, written with non-blocking sends; so a send never blocks and a peer that stops reading
// costs at most the cap. Not synchronised: its owner's send lock guards every call.
// OutputTurn: one worker's turn, so that all a turn sends to one connection leaves in one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Brimwell {

class OutputQueue {
public:
    // Past this many queued bytes a peer that does not read is cut off.
    static constexpr size_t kDefaultCap = 8u << 20;

    explicit OutputQueue(size_t cap = kDefaultCap) : cap_(cap) {}

    size_t size() const { return bytes_.size() - sent_; }
    bool empty() const { return size() == 0; }
    // The memory held for queued bytes (none once drained).
    size_t heldBytes() const { return bytes_.capacity(); }

    // Queues `head` then `bytes` after what is queued; false, and nothing queued, when that
    // passes the cap. (A head lets a transport put its own framing before a frame uncopied.)
    bool append(std::span<const uint8_t> head, std::span<const uint8_t> bytes);
    bool append(std::span<const uint8_t> bytes) { return append({}, bytes); }

    enum class Write : uint8_t { Sent, Queued, Overflow };
    // With nothing queued, sends at once (both parts in one call) and queues only what the
    // kernel does not take (Queued); otherwise queues behind what waits. Overflow: over the
    // cap, nothing queued. A dead connection counts as Sent: its end shows on the receive side.
    Write write(int fd, std::span<const uint8_t> head, std::span<const uint8_t> bytes);
    Write write(int fd, std::span<const uint8_t> bytes) { return write(fd, {}, bytes); }

    // Sends what the kernel takes now; true when nothing is left. A dead connection drops the rest.
    bool flush(int fd);

    // Drops everything queued and gives the memory back.
    void clear();

private:
    std::vector<uint8_t> bytes_;
    size_t sent_ = 0;  // the first sent_ bytes have left
    size_t cap_;
};

// While a turn lives on a thread, connections sending from that thread only queue and list
// themselves; the turn's end flushes each listed member once. Only the network core's workers
// open turns (and tests that stand in for one).
class OutputTurn {
public:
    // Past this much queued in one turn, a member writes at once (the socket buffer's order).
    static constexpr size_t kFlushBytes = 64u << 10;

    class Member {
    public:
        // Writes what was queued during the turn that listed this member.
        virtual void flushTurn() = 0;

    protected:
        ~Member() = default;
    };

    OutputTurn();
    ~OutputTurn();  // flushes
    OutputTurn(const OutputTurn&) = delete;
    OutputTurn& operator=(const OutputTurn&) = delete;

    void flush();
    // The turn open on this thread, or null.
    static OutputTurn* current();
    void list(std::shared_ptr<Member> member) { members_.push_back(std::move(member)); }

private:
    OutputTurn* previous_;
    std::vector<std::shared_ptr<Member>> members_;
};

}  // namespace Brimwell
