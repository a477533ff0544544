#include <gtest/gtest.h>

#include "support/Files.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/Logger.h"
#include "support/TempDir.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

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
    setenv("TZ", "UTC", 1);
    tzset();
    // 2025-03-07 09:41:05.123 UTC
    const int64_t t = 1741340465LL * 1'000'000'000 + 123'456'789;
    EXPECT_EQ(formatLogLine(LogLevel::INFO, "Server stopping...", t),
              "[2025-03-07 09:41:05.123] [INFO ] Server stopping...");
    const std::pair<LogLevel, const char*> names[] = {{LogLevel::TRACE, "TRACE"}, {LogLevel::DEBUG, "DEBUG"},
                                                      {LogLevel::INFO, "INFO "},  {LogLevel::WARN, "WARN "},
                                                      {LogLevel::ERROR, "ERROR"}, {LogLevel::FATAL, "FATAL"},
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
    logger.init("/nonexistent-dir/x/server.log", LogLevel::INFO);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[Logger] WARNING: cannot open log file: /nonexistent-dir/x/server.log\n");
    logger.log(LogLevel::INFO, "still here");
    EXPECT_GT(std::ftell(console), 0);
    std::fclose(console);
}
