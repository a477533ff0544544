// Many threads on one database: nothing is lost, nothing is counted twice, and a privilege key
// is redeemed exactly once. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "db/DbTestSupport.h"
#include "db/SqliteDatabase.h"

namespace Brimwell::DB {
namespace {

using DbTest::RawDb;
using DbTest::TempDir;

constexpr int kThreads = 8;
constexpr int kRounds = 60;
constexpr int kKeys = 40;

void createKeys(IDatabase& db) {
    for (int k = 0; k < kKeys; ++k)
        db.CreatePrivilegeKey(PrivilegeKey{0, "key-" + std::to_string(k), "serveradmin", 0, 0, false, ""});
}

TEST(SqliteConcurrency, ThreadsSharingOneInstanceStayConsistent) {
    TempDir dir;
    const std::string path = dir.file("busy.db");
    SqliteDatabase db(path);
    db.Open();
    createKeys(db);

    std::latch start(kThreads);
    std::atomic<int> redeemed{0};
    std::atomic<int> mistakes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                const std::string uid = "uid-" + std::to_string(t) + "-" + std::to_string(r);
                const int64_t id = db.SaveUser(User{0, "n", uid, 0, 0});
                const auto back = db.GetUserByIdentifier(uid);
                if (!back || back->id != id) ++mistakes;
                if (db.IncrementChannelMessageCount(1) <= 0) ++mistakes;
                if (db.GetChannels().size() != 1) ++mistakes;
                // Every thread walks all keys from a different start, so redemptions collide.
                const int key = (r + t * 7) % kKeys;
                if (db.ConsumePrivilegeKey("key-" + std::to_string(key))) ++redeemed;
                db.SetSetting("last-" + std::to_string(t), std::to_string(r));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(mistakes.load(), 0);
    EXPECT_EQ(redeemed.load(), kKeys);
    EXPECT_EQ(db.GetChannel(1)->message_count, kThreads * kRounds);
    RawDb raw(path);
    EXPECT_EQ(raw.count("Users"), kThreads * kRounds);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM PrivilegeKeys WHERE used = 0"), "0");
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(db.GetSetting("last-" + std::to_string(t), ""), std::to_string(kRounds - 1));
}

// Two connections to one file (two instances) race through SQLite's own locking: the
// conditional update still lets exactly one redemption of each key win.
TEST(SqliteConcurrency, RedemptionAcrossTwoConnectionsWinsOnce) {
    TempDir dir;
    const std::string path = dir.file("shared.db");
    SqliteDatabase first(path);
    first.Open();
    SqliteDatabase second(path);
    second.Open();
    createKeys(first);

    std::latch start(4);
    std::atomic<int> redeemed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            SqliteDatabase& db = t % 2 == 0 ? first : second;
            start.arrive_and_wait();
            for (int k = 0; k < kKeys; ++k) {
                if (db.ConsumePrivilegeKey("key-" + std::to_string(k))) ++redeemed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(redeemed.load(), kKeys);
    EXPECT_TRUE(first.GetPrivilegeKeysByType("serveradmin", true).empty());
}

// Statements stay prepared between calls; each must end reset, or its connection would keep
// reading an old snapshot and never see what another connection wrote.
TEST(SqliteConcurrency, KeptStatementsSeeWritesOfOtherConnections) {
    TempDir dir;
    const std::string path = dir.file("kept.db");
    SqliteDatabase db(path);
    db.Open();
    db.SaveUser(User{0, "before", "id-1", 1, 0});
    db.SaveUser(User{0, "other", "id-2", 1, 0});
    ASSERT_EQ(db.GetUserByIdentifier("id-1")->nickname, "before");
    ASSERT_EQ(db.GetChannel(1)->name, "Lobby");

    RawDb raw(path);
    raw.exec("UPDATE Users SET nickname = 'after' WHERE unique_identifier = 'id-1'");
    raw.exec("UPDATE Channels SET name = 'Hall' WHERE id = 1");
    raw.exec("ALTER TABLE Users ADD COLUMN extra TEXT");  // cached statements re-prepare
    EXPECT_EQ(db.GetUserByIdentifier("id-1")->nickname, "after");
    EXPECT_EQ(db.GetChannel(1)->name, "Hall");
}

}  // namespace
}  // namespace Brimwell::DB
