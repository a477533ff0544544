// Snapshot: an immutable value that writers replace as a whole and readers take without a
// mutex. The shared pointer is copied under a spin flag held only for that copy (never across
// an allocation, a destruction or a system call), so a reader never waits for a writer's work.
// (GCC 12's std::atomic<std::shared_ptr> does the same but releases its flag after a read with
// relaxed order: a race by the memory model, which ThreadSanitizer reports.)
// Any thread; writers serialise among themselves under a lock of their own.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace Brimwell {

template <typename T>
class Snapshot {
public:
    explicit Snapshot(std::shared_ptr<const T> initial = std::make_shared<const T>()) : value_(std::move(initial)) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    std::shared_ptr<const T> load() const {
        lock();
        std::shared_ptr<const T> copy = value_;
        unlock();
        return copy;
    }

    // The value it replaces is released after the flag, by the caller.
    void store(std::shared_ptr<const T> next) {
        lock();
        value_.swap(next);
        unlock();
    }

private:
    void lock() const {
        for (unsigned spins = 0; busy_.test_and_set(std::memory_order_acquire); ++spins) {
            if (spins >= 64) std::this_thread::yield();  // the holder was preempted
        }
    }
    void unlock() const { busy_.clear(std::memory_order_release); }

    mutable std::atomic_flag busy_;
    std::shared_ptr<const T> value_;
};

}  // namespace Brimwell
