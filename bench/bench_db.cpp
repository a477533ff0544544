// Database throughput: the chat path's message counter and the login path's identity look-up
// on a file with 100,000 users, each beside the bare SQLite equivalent (statement prepared
// once, no lock, no transaction) on the same file. Rates are per wall-clock second: a write
// waits on the file system, and that wait is part of its cost.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/SqliteDatabase.h"

namespace {

using Brimwell::DB::SqliteDatabase;

constexpr int kUsers = 100'000;

// Digits are zero-padded to eight places, so 42 gives identity-00000042. fillUsers and the
// look-ups build identifiers from the same i, so each looked-up identifier was inserted.
std::string identifier(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "identity-%08d", i);
    return text;
}

// One database for the whole run, removed at exit.
class BenchFile {
public:
    BenchFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brimwell-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        path_ = (dir_ / "bench.db").string();
        db = std::make_unique<SqliteDatabase>(path_);
        // Open runs before fillUsers, which writes the Users rows through its own connection to
        // the same path.
        db->Open();
        fillUsers();
        for (int i = 0; i < kUsers; ++i) identifiers.push_back(identifier(i));
        // This second, plain connection serves the bare-SQLite benchmarks, so they run on the same
        // file as the SqliteDatabase ones.
        if (sqlite3_open(path_.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("raw open failed");
    }
    ~BenchFile() {
        // Both connections are closed before the folder is removed.
        sqlite3_close(raw);
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::unique_ptr<SqliteDatabase> db;
    sqlite3* raw = nullptr;
    std::vector<std::string> identifiers;

private:
    // One bulk transaction: the file's contents are the set-up, not what is measured.
    void fillUsers() {
        sqlite3* fill = nullptr;
        sqlite3_open(path_.c_str(), &fill);
        sqlite3_exec(fill, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(fill, "INSERT INTO Users(nickname, unique_identifier, created_at, role) VALUES(?, ?, 1, 0)",
                           -1, &insert, nullptr);
        for (int i = 0; i < kUsers; ++i) {
            const std::string id = identifier(i);
            // The literal outlives every step, so SQLITE_STATIC is enough for it. id is a local
            // rebuilt on each pass, so it is bound with SQLITE_TRANSIENT, which makes SQLite keep
            // its own copy.
            sqlite3_bind_text(insert, 1, "nick", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(fill, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(fill);
    }

    std::filesystem::path dir_;
    std::string path_;
};

BenchFile& file() {
    // The function-local static is built on the first call, which happens before that benchmark's
    // timed loop starts. All four benchmarks then share it.
    static BenchFile instance;
    return instance;
}

void BM_IncrementChannelMessageCount(benchmark::State& state) {
    SqliteDatabase& db = *file().db;
    // Channel id 1 is the same row the bare variant updates and reads.
    for (auto _ : state) benchmark::DoNotOptimize(db.IncrementChannelMessageCount(1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncrementChannelMessageCount)->UseRealTime();

void BM_BareSqlite_IncrementAndRead(benchmark::State& state) {
    sqlite3* raw = file().raw;
    // The raw connection's journal and sync modes are set before the timed loop, so the bare
    // variant writes under them.
    sqlite3_exec(raw, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* select = nullptr;
    // Both statements are prepared once, outside the loop, so each iteration costs only a step and
    // a reset of each.
    sqlite3_prepare_v2(raw, "UPDATE Channels SET message_count = message_count + 1 WHERE id = 1", -1, &update, nullptr);
    sqlite3_prepare_v2(raw, "SELECT message_count FROM Channels WHERE id = 1", -1, &select, nullptr);
    for (auto _ : state) {
        sqlite3_step(update);
        sqlite3_reset(update);
        sqlite3_step(select);
        benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
        sqlite3_reset(select);
    }
    sqlite3_finalize(update);
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSqlite_IncrementAndRead)->UseRealTime();

void BM_GetUserByIdentifier(benchmark::State& state) {
    SqliteDatabase& db = *file().db;
    const auto& ids = file().identifiers;
    // next walks the identifiers with a stride of 7919. That number shares no factor with 100,000,
    // so the walk 0, 7919, 15838, … visits every identifier once before any repeats.
    size_t next = 0;
    for (auto _ : state) {
        auto user = db.GetUserByIdentifier(ids[next]);
        // A missing user marks the run as failed instead of timing a miss.
        if (!user) state.SkipWithError("user missing");
        benchmark::DoNotOptimize(user);
        next = (next + 7919) % ids.size();  // stride over the whole index, not one hot page
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUserByIdentifier)->UseRealTime();

void BM_BareSqlite_UserByIdentifier(benchmark::State& state) {
    sqlite3* raw = file().raw;
    const auto& ids = file().identifiers;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(
        raw, "SELECT id, nickname, unique_identifier, created_at, role FROM Users WHERE unique_identifier = ?", -1,
        &select, nullptr);
    size_t next = 0;
    for (auto _ : state) {
        // SQLITE_STATIC suffices because ids[next] lives in the BenchFile vector for the whole
        // run. The explicit length spares SQLite from measuring the string.
        sqlite3_bind_text(select, 1, ids[next].c_str(), static_cast<int>(ids[next].size()), SQLITE_STATIC);
        // Each identifier was inserted once, so every step is expected to yield exactly one row.
        if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("user missing");
        benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
        sqlite3_reset(select);
        next = (next + 7919) % ids.size();
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSqlite_UserByIdentifier)->UseRealTime();

}  // namespace
