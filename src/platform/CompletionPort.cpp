#include "platform/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace Brimwell {

namespace {
// Receive contexts are aligned pointers (low bit 0); writable keys carry the low bit; 0 is the wake-up.
constexpr uint64_t kWritableTag = 1;
}  // namespace

bool CompletionPort::create() {
    epoll_ = Socket(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once written, every worker sees it
    ev.data.u64 = 0;
    return ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wake_.fd(), &ev) == 0;
}

bool CompletionPort::armReceive(int fd, void* context, bool first) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = reinterpret_cast<uintptr_t>(context);
    return ::epoll_ctl(epoll_.fd(), first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool CompletionPort::armWritable(int fd, uint32_t key, bool first) {
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.u64 = (uint64_t(key) << 1) | kWritableTag;
    return ::epoll_ctl(epoll_.fd(), first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void CompletionPort::forget(int fd) { ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, fd, nullptr); }

void CompletionPort::wakeAll() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_.fd(), &one, sizeof one);
    (void)ignored;
}

CompletionPort::Event CompletionPort::wait() {
    epoll_event ev{};
    while (true) {
        const int n = ::epoll_wait(epoll_.fd(), &ev, 1, -1);
        if (n == 1) break;
        if (n < 0 && errno != EINTR) return Event{Event::Kind::WakeUp, nullptr, 0, 0};
    }
    const uint64_t data = ev.data.u64;
    if (data == 0) return Event{Event::Kind::WakeUp, nullptr, 0, ev.events};
    if (data & kWritableTag) return Event{Event::Kind::Writable, nullptr, static_cast<uint32_t>(data >> 1), ev.events};
    return Event{Event::Kind::Receive, reinterpret_cast<void*>(static_cast<uintptr_t>(data)), 0, ev.events};
}

}  // namespace Brimwell
