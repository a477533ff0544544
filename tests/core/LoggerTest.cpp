/*
 * Checks Logger and its helpers formatLogLine and logLevelName: line layout, level threshold,
 * console colours, appending and flushing, failed opens, and reopen after the file is renamed.
 * Tests point the console at a temporary or discarded FILE with setConsoleForTest, call init with
 * a path and threshold, then read output back.
 */
#include <gtest/gtest.h>

#include "support/Files.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "support/TempDir.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Points at a counter that the formatter below raises and prints each time it formats the value,
// so a test can see whether a message was formatted at all.
struct CountsFormatting {
    int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<int> {
    auto format(const CountsFormatting& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<int>::format(*c.formatted, ctx);
    }
};

TEST(Logger, LineFormatAndLevelNames) {
    // formatLogLine renders local time, so TZ is pinned to UTC and tzset makes it take effect; the
    // end of the test unsets it again.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2025-03-07 09:41:05.123 UTC
    const int64_t t = 1741340465LL * 1'000'000'000 + 123'456'789;
    // The 123'456'789 ns part shows as .123: only milliseconds are printed, the rest dropped.
    EXPECT_EQ(formatLogLine(LogLevel::INFO, "Server stopping...", t),
              "[2025-03-07 09:41:05.123] [INFO ] Server stopping...");
    // Names are padded to five characters, so INFO and WARN take a trailing space, and a value
    // outside the levels gives five question marks.
    const std::pair<LogLevel, const char*> names[] = {{LogLevel::TRACE, "TRACE"},         {LogLevel::DEBUG, "DEBUG"},
                                                      {LogLevel::INFO, "INFO "},          {LogLevel::WARN, "WARN "},
                                                      {LogLevel::ERROR, "ERROR"},         {LogLevel::FATAL, "FATAL"},
                                                      {static_cast<LogLevel>(9), "?????"}};
    for (const auto& [level, name] : names) EXPECT_EQ(logLevelName(level), name);
    unsetenv("TZ");
    tzset();
}

TEST(Logger, BelowThresholdIsNeitherWrittenNorFormatted) {
    TempDir dir;
    Logger logger;
    FILE* console = std::tmpfile();
    logger.setConsoleForTest(console, false);
    logger.init(dir.file("a.log"), LogLevel::WARN);
    int formatted = 0;
    // INFO is below the WARN threshold and the counter stays 0, so filtering happens before the
    // arguments are formatted.
    logger.log(LogLevel::INFO, "Server stopping... {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    logger.log(LogLevel::WARN, "value {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 1);
    std::fclose(console);
}

TEST(Logger, ColoursOnlyWhenAskedAndResetAfterEachLine) {
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        Logger logger;
        FILE* console = std::tmpfile();
        logger.setConsoleForTest(console, colour);
        logger.log(LogLevel::WARN, "careful");
        std::rewind(console);
        char buf[256] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, console);
        const std::string out(buf, n);
        std::fclose(console);
        const auto body = out.find("[WARN ] careful");
        ASSERT_NE(body, std::string::npos);
        if (colour) {
            // rfind at position 0 tests for a prefix: the line must start with an escape sequence
            // right before the bracket and end with the reset sequence, then the newline.
            EXPECT_EQ(out.rfind("\x1b[93m[", 0), 0u);
            EXPECT_EQ(out.substr(out.size() - 5), "\x1b[0m\n");
        } else {
            EXPECT_EQ(out.find('\x1b'), std::string::npos);
            EXPECT_EQ(out.back(), '\n');
        }
    }
}

TEST(Logger, FileIsAppendedAcrossRunsWithoutColours) {
    TempDir dir;
    const std::string path = dir.file("server.log");
    // Two Logger objects in turn use one path: the second run appends rather than truncates,
    // console colour never reaches the file, and DEBUG under an INFO threshold is left out.
    for (const char* text : {"first run", "second run"}) {
        Logger logger;
        FILE* console = std::tmpfile();
        logger.setConsoleForTest(console, true);
        logger.init(path, LogLevel::INFO);
        logger.log(LogLevel::INFO, text);
        logger.log(LogLevel::DEBUG, "hidden");
        std::fclose(console);
    }
    const std::string content = readFile(path);
    EXPECT_NE(content.find("[INFO ] first run\n"), std::string::npos);
    EXPECT_NE(content.find("[INFO ] second run\n"), std::string::npos);
    EXPECT_LT(content.find("first run"), content.find("second run"));
    EXPECT_EQ(content.find("hidden"), std::string::npos);
    EXPECT_EQ(content.find('\x1b'), std::string::npos);
}

TEST(Logger, EachLineReachesTheFileBeforeTheNextIsLogged) {
    TempDir dir;
    const std::string path = dir.file("server.log");
    Logger logger;
    FILE* console = std::tmpfile();
    logger.setConsoleForTest(console, false);
    logger.init(path, LogLevel::INFO);
    logger.log(LogLevel::INFO, "one");
    // The file is read back right after each call, so each line must be flushed before log
    // returns.
    EXPECT_NE(readFile(path).find("[INFO ] one\n"), std::string::npos);
    logger.log(LogLevel::ERROR, "two");
    EXPECT_NE(readFile(path).find("[ERROR] two\n"), std::string::npos);
    std::fclose(console);
}

TEST(Logger, UnopenableFileWarnsOnStderrAndKeepsTheConsole) {
    Logger logger;
    FILE* console = std::tmpfile();
    logger.setConsoleForTest(console, false);
    ::testing::internal::CaptureStderr();
    // A path in a missing directory prints one warning to stderr; logging still reaches the
    // console, whose position is then past 0.
    logger.init("/nonexistent-dir/x/server.log", LogLevel::INFO);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[Logger] WARNING: cannot open log file: /nonexistent-dir/x/server.log\n");
    logger.log(LogLevel::INFO, "still here");
    EXPECT_GT(std::ftell(console), 0);
    std::fclose(console);
}

namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    // Cuts each line to its message: "] [" ends the timestamp and the 10 bytes skipped are "] ["
    // (3), the padded level (5) and "] " (2), so "[…] [INFO ] t0 n1" gives "t0 n1".
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] [") + 10));
    return lines;
}

}  // namespace

// The logrotate sequence (rename, then reopen) while four threads keep logging: every line
// lands in exactly one of the two files, in each thread's order.
TEST(Logger, ReopenAfterRenameLosesAndRepeatsNoLine) {
    TempDir dir;
    const std::string path = dir.file("server.log");
    Logger logger;
    FILE* console = std::fopen("/dev/null", "w");
    logger.setConsoleForTest(console, false);
    std::atomic<int> written{0};
    // The capture callback counts logged lines, which tells the main thread how far the writers
    // have got.
    logger.setCaptureForTest([&](LogLevel, std::string_view) { written.fetch_add(1); });
    logger.init(path, LogLevel::INFO);

    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) logger.log(LogLevel::INFO, "t{} n{}", t, n);
        });
    }
    while (written.load() < kThreads * kLines / 4) std::this_thread::yield();
    // Rename and reopen come once 500 of the 2000 lines are counted, so the writers are still
    // logging while the file changes.
    std::filesystem::rename(path, dir.file("server.log.1"));
    ASSERT_TRUE(logger.reopen());
    for (auto& writer : writers) writer.join();
    logger.log(LogLevel::INFO, "after");
    std::fclose(console);

    const std::vector<std::string> old = linesOf(dir.file("server.log.1"));
    const std::vector<std::string> fresh = linesOf(path);
    ASSERT_FALSE(old.empty());
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.back(), "after");
    // next[t] is the number thread t must show next; reading the old file then the new one, each
    // thread's numbers must run 0, 1, 2… with no gap or repeat.
    std::vector<int> next(kThreads, 0);
    for (const auto* file : {&old, &fresh}) {
        for (const std::string& line : *file) {
            if (line == "after") continue;
            int t = -1, n = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &n), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(n, next[t]) << "thread " << t;
            next[t] = n + 1;
        }
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(Logger, ReopenThatCannotOpenKeepsWritingTheOldFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("logs"));
    Logger logger;
    FILE* console = std::fopen("/dev/null", "w");
    logger.setConsoleForTest(console, false);
    logger.init(dir.file("logs/server.log"), LogLevel::INFO);
    logger.log(LogLevel::INFO, "before");
    std::filesystem::rename(dir.file("logs"), dir.file("moved"));

    ::testing::internal::CaptureStderr();
    // Moving the directory makes the path unopenable: reopen returns false, warns with the path
    // given to init and keeps the open file, so "before" and "after" both land in
    // moved/server.log.
    EXPECT_FALSE(logger.reopen());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Logger] WARNING: cannot open log file: " + dir.file("logs/server.log") + "\n");
    logger.log(LogLevel::INFO, "after");
    std::fclose(console);
    EXPECT_EQ(linesOf(dir.file("moved/server.log")), (std::vector<std::string>{"before", "after"}));

    Logger consoleOnly;
    // A logger never given a file has nothing to reopen and returns true.
    EXPECT_TRUE(consoleOnly.reopen());
}
