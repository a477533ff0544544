// Logger: the process-wide log. Every thread may log; lines go to the console
// (coloured only on a terminal) and, after init, to an append-only file.
// The process-wide instance lives until exit; tests may own private instances.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace Brimwell {

enum class LogLevel : uint8_t { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5 };

// Five characters for every level so columns line up; "?????" for values outside the enum.
std::string_view logLevelName(LogLevel level);

// "trace", "debug", "warn", "error" select their level; every other text selects INFO.
LogLevel parseLogLevel(std::string_view text);

class Logger {
public:
    using CaptureFn = std::function<void(LogLevel, std::string_view line)>;

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static Logger& instance();

    void init(const std::string& path, LogLevel threshold);
    // Opens the log file's path anew (after logrotate moved it). Lines written before go to
    // the old file, lines after to the new one. When the path cannot be opened the old file
    // stays in use and false is returned; true without a log file.
    bool reopen();
    // Control bytes in `message` are written as \xNN (see escapeControlBytes).
    void log(LogLevel level, std::string_view message);

    // Formats only when the line will be written: a suppressed line costs one comparison.
    template <typename... Args>
    void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
        if (level < threshold()) return;
        log(level, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
    }

    LogLevel threshold() const { return threshold_.load(std::memory_order_relaxed); }

    // The console stream and whether it gets colours; defaults to stdout, coloured when a terminal.
    void setConsoleForTest(FILE* console, bool colour);
    // Every written line (without timestamp colouring) is also handed to this callback.
    void setCaptureForTest(CaptureFn capture);
    void setThresholdForTest(LogLevel level) { threshold_.store(level, std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::ofstream file_;
    std::string path_;
    std::atomic<LogLevel> threshold_{LogLevel::INFO};
    FILE* console_;
    bool colour_;
    CaptureFn capture_;
};

// Builds "[YYYY-MM-DD hh:mm:ss.mmm] [LEVEL] message" for the given wall-clock time.
std::string formatLogLine(LogLevel level, std::string_view message, int64_t unixNanos);

template <typename... Args>
inline void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    Logger::instance().log(level, format, std::forward<Args>(args)...);
}
inline void log(LogLevel level, std::string_view message) { Logger::instance().log(level, message); }

}  // namespace Brimwell
