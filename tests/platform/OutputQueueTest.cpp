// The send queue on a socketpair: order across partial writes, the cap, a dead peer, and a
// turn flushing each listed member once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <numeric>
#include <vector>

#include "platform/OutputQueue.h"
#include "platform/Socket.h"

using namespace Brimwell;

namespace {

struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = Socket(fds[0]);
        theirs = Socket(fds[1]);
        const int small = 4096;  // the kernel takes little, so most of what is written queues
        ::setsockopt(ours.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    // Everything the peer can read now.
    std::vector<uint8_t> drain() {
        std::vector<uint8_t> got;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = ::recv(theirs.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
        return got;
    }
    Socket ours, theirs;
};

std::vector<uint8_t> counting(size_t count, uint8_t from) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), from);
    return bytes;
}

}  // namespace

TEST(OutputQueue, WhatTheKernelDoesNotTakeLeavesLaterInOrder) {
    Pair pair;
    OutputQueue queue;
    std::vector<uint8_t> expected;
    bool queued = false;
    for (uint8_t i = 0; i < 40; ++i) {
        const auto chunk = counting(3000 + i, i);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        const OutputQueue::Write result = queue.write(pair.ours.fd(), chunk);
        ASSERT_NE(result, OutputQueue::Write::Overflow);
        queued = queued || result == OutputQueue::Write::Queued;
        // Once something waits, nothing may overtake it.
        if (queued) {
            EXPECT_EQ(result, OutputQueue::Write::Queued);
        }
    }
    ASSERT_TRUE(queued);
    std::vector<uint8_t> got;
    while (true) {
        const bool drained = queue.flush(pair.ours.fd());
        const auto more = pair.drain();
        got.insert(got.end(), more.begin(), more.end());
        if (drained && more.empty()) break;
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.heldBytes(), 0u);
    EXPECT_EQ(got, expected);
}

TEST(OutputQueue, TheCapCountsWhatWaits) {
    Pair pair;
    OutputQueue queue(100);
    EXPECT_TRUE(queue.append(counting(60, 0)));
    EXPECT_FALSE(queue.append(counting(41, 0)));  // refused whole: nothing of it is queued
    EXPECT_EQ(queue.size(), 60u);
    EXPECT_TRUE(queue.append(counting(40, 0)));
    EXPECT_EQ(queue.write(pair.ours.fd(), counting(1, 0)), OutputQueue::Write::Overflow);
    EXPECT_TRUE(queue.flush(pair.ours.fd()));
    EXPECT_EQ(pair.drain().size(), 100u);
    EXPECT_EQ(queue.heldBytes(), 0u);  // an idle connection holds no output buffer
    // What left no longer counts.
    EXPECT_TRUE(queue.append(counting(100, 0)));
    queue.clear();
    EXPECT_TRUE(queue.empty());
}

TEST(OutputQueue, ADeadPeerDropsTheBytes) {
    Pair pair;
    OutputQueue queue;
    ASSERT_TRUE(queue.append(counting(100, 0)));
    pair.theirs.close();
    EXPECT_EQ(queue.write(pair.ours.fd(), counting(10, 0)), OutputQueue::Write::Queued);
    EXPECT_TRUE(queue.flush(pair.ours.fd()));  // no SIGPIPE, no error: the receive side sees the end
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.write(pair.ours.fd(), counting(10, 0)), OutputQueue::Write::Sent);
}

TEST(OutputTurn, FlushesEachListedMemberOnceAtItsEndAndNests) {
    struct Counter final : OutputTurn::Member {
        void flushTurn() override { ++flushes; }
        int flushes = 0;
    };
    auto a = std::make_shared<Counter>();
    auto b = std::make_shared<Counter>();
    EXPECT_EQ(OutputTurn::current(), nullptr);
    {
        OutputTurn outer;
        outer.list(a);
        {
            OutputTurn inner;
            EXPECT_EQ(OutputTurn::current(), &inner);
            inner.list(b);
        }
        EXPECT_EQ(b->flushes, 1);
        EXPECT_EQ(OutputTurn::current(), &outer);
        EXPECT_EQ(a->flushes, 0);
    }
    EXPECT_EQ(a->flushes, 1);
    EXPECT_EQ(OutputTurn::current(), nullptr);
}
