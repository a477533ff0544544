// Channel message counts: raised in memory at once and stored coalesced by the virtual
// server's writer thread; exact after a stop, never stored for a deleted channel, and kept for
// the next store when one fails.
#include <gtest/gtest.h>

#include "db/DbTestSupport.h"
#include "db/SqliteDatabase.h"
#include "support/ServerFixture.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using namespace std::chrono_literals;

namespace {

class MessageCounts : public testing::Test {
protected:
    void SetUp() override { database->Open(); }

    std::shared_ptr<VirtualServer> start(std::chrono::milliseconds window) {
        auto vs = std::make_shared<VirtualServer>(VirtualServerConfig{}, database, window);
        vs->loadChannels();
        vs->start();
        return vs;
    }
    uint16_t createRoom(VirtualServer& vs, const std::string& name) {
        ChannelInfo c;
        c.name = name;
        return vs.createChannel(c, 0);
    }
    void post(VirtualServer& vs, uint16_t channel, int times) {
        for (int i = 0; i < times; ++i) vs.countChannelMessage(channel);
    }
    // What another connection (an operator's shell) sees in the file; -1 = no such row.
    int64_t stored(uint16_t channel) {
        const std::string value =
            raw.scalar("SELECT message_count FROM Channels WHERE id = " + std::to_string(channel));
        return value == "<none>" ? -1 : std::stoll(value);
    }

    DB::DbTest::TempDir dir;
    std::string path = dir.file("counts.db");
    std::shared_ptr<DB::SqliteDatabase> database = std::make_shared<DB::SqliteDatabase>(path);
    DB::DbTest::RawDb raw{path};
};

constexpr auto kNever = std::chrono::hours(1);  // no store but the ones a test asks for

TEST_F(MessageCounts, NoWritePerMessageAndExactAfterAStop) {
    auto vs = start(kNever);
    const uint16_t room = createRoom(*vs, "room");
    post(*vs, 1, 3);
    post(*vs, room, 2);
    EXPECT_EQ(vs->channels().find(1)->messageCount, 3u);
    EXPECT_EQ(vs->channels().find(room)->messageCount, 2u);
    EXPECT_EQ(stored(1), 0);
    EXPECT_EQ(stored(room), 0);

    vs->stop();
    EXPECT_EQ(stored(1), 3);
    EXPECT_EQ(stored(room), 2);
    vs.reset();
    auto again = start(kNever);
    EXPECT_EQ(again->channels().find(1)->messageCount, 3u);
    EXPECT_EQ(again->channels().find(room)->messageCount, 2u);
}

TEST_F(MessageCounts, StoredWithinAWindowWhileRunning) {
    auto vs = start(20ms);
    post(*vs, 1, 4);
    EXPECT_TRUE(Brimwell::Test::eventually([&] { return stored(1) == 4; }));
    post(*vs, 1, 1);
    EXPECT_TRUE(Brimwell::Test::eventually([&] { return stored(1) == 5; }));
}

TEST_F(MessageCounts, ADeletedChannelWithPendingCountsLeavesNoRow) {
    auto vs = start(kNever);
    const uint16_t room = createRoom(*vs, "room");
    post(*vs, room, 3);
    post(*vs, 1, 1);
    ASSERT_TRUE(vs->deleteChannel(room, 0));
    vs->countChannelMessage(room);  // counts nothing any more
    vs->stop();
    EXPECT_EQ(stored(room), -1);
    EXPECT_EQ(raw.count("Channels"), 1);
    EXPECT_EQ(stored(1), 1);
}

// A store the database refuses (a full disk) is logged once and its counts wait for the next
// store, so memory and file agree again once the disk takes writes.
TEST_F(MessageCounts, AFailedStoreKeepsItsCountsForTheNext) {
    Brimwell::Test::LogCapture logs;
    auto vs = start(20ms);
    raw.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF message_count ON Channels "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    post(*vs, 1, 2);
    const std::string warning = "[VServer 1] message-count persist failed for channel 1: ";
    ASSERT_TRUE(logs.waitFor(warning));
    post(*vs, 1, 1);
    raw.exec("DROP TRIGGER refuse");
    EXPECT_TRUE(Brimwell::Test::eventually([&] { return stored(1) == 3; }));
    vs->stop();
    EXPECT_EQ(stored(1), 3);
    EXPECT_EQ(vs->channels().find(1)->messageCount, 3u);
    EXPECT_EQ(logs.count(warning), 1u);  // the retries of a failing disk do not flood the log
}

}  // namespace
