#include "platform/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define BRIMWELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRIMWELL_TSAN 1
#endif
#endif

namespace Brimwell {

namespace {

#ifdef BRIMWELL_TSAN
// ThreadSanitizer cannot see that re-arming a one-shot registration orders the re-arming
// worker before the worker that takes the next event of that fd. In such builds only, a
// mutex held across every re-arm and touched after every wake-up states that order.
std::mutex tsanOrder;
struct RearmOrder {
    std::lock_guard<std::mutex> lock{tsanOrder};
};
void afterWakeUp() { std::lock_guard<std::mutex> lock(tsanOrder); }
#else
struct RearmOrder {};
void afterWakeUp() {}
#endif

// Receive contexts are aligned pointers (low bit 0); writable keys carry the low bit; 0 is the wake-up.
constexpr uint64_t kWritableTag = 1;

CompletionPort::Event decode(const epoll_event& ev) {
    using Kind = CompletionPort::Event::Kind;
    const uint64_t data = ev.data.u64;
    if (data == 0) return {Kind::WakeUp, nullptr, 0, ev.events};
    if (data & kWritableTag) return {Kind::Writable, nullptr, static_cast<uint32_t>(data >> 1), ev.events};
    return {Kind::Receive, reinterpret_cast<void*>(static_cast<uintptr_t>(data)), 0, ev.events};
}

}  // namespace

bool CompletionPort::create() {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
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
    [[maybe_unused]] RearmOrder order;
    return ::epoll_ctl(epoll_.fd(), first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool CompletionPort::armWritable(int fd, uint32_t key, bool first) {
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.u64 = (uint64_t(key) << 1) | kWritableTag;
    [[maybe_unused]] RearmOrder order;
    return ::epoll_ctl(epoll_.fd(), first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void CompletionPort::forget(int fd) { ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, fd, nullptr); }

void CompletionPort::wakeAll() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_.fd(), &one, sizeof one);
    (void)ignored;
}

CompletionPort::Event CompletionPort::wait() {
    Event event{};
    waitMany(&event, 1);
    return event;
}

int CompletionPort::waitMany(Event* events, int max) {
    constexpr int kMaxBatch = 64;
    epoll_event ready[kMaxBatch];
    int n = 0;
    while (true) {
        n = ::epoll_wait(epoll_.fd(), ready, std::min(max, kMaxBatch), -1);
        if (n > 0) {
            afterWakeUp();
            break;
        }
        if (n < 0 && errno != EINTR) {
            events[0] = Event{Event::Kind::WakeUp, nullptr, 0, 0};
            return 1;
        }
    }
    for (int i = 0; i < n; ++i) events[i] = decode(ready[i]);
    return n;
}

}  // namespace Brimwell
