#include "base/Logger.h"

#include <time.h>
#include <unistd.h>

#include <iostream>

#include "base/Files.h"
#include "base/Text.h"

namespace Brimwell {

namespace {

// ANSI equivalents of the console text attributes: dark grey, bright blue, bright cyan,
// yellow, bright red, bright magenta, and light grey for unknown levels.
std::string_view colourOf(LogLevel level) {
    switch (level) {
        case LogLevel::TRACE: return "\x1b[90m";
        case LogLevel::DEBUG: return "\x1b[94m";
        case LogLevel::INFO: return "\x1b[96m";
        case LogLevel::WARN: return "\x1b[93m";
        case LogLevel::ERROR: return "\x1b[91m";
        case LogLevel::FATAL: return "\x1b[95m";
    }
    return "\x1b[37m";
}

constexpr std::string_view kReset = "\x1b[0m";

int64_t nowUnixNanos() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::TRACE: return "TRACE";
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO ";
        case LogLevel::WARN: return "WARN ";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::FATAL: return "FATAL";
    }
    return "?????";
}

LogLevel parseLogLevel(std::string_view text) {
    if (text == "trace") return LogLevel::TRACE;
    if (text == "debug") return LogLevel::DEBUG;
    if (text == "warn") return LogLevel::WARN;
    if (text == "error") return LogLevel::ERROR;
    return LogLevel::INFO;
}

std::string formatLogLine(LogLevel level, std::string_view message, int64_t unixNanos) {
    // Floor division keeps times before 1970 on the right second.
    int64_t seconds = unixNanos / 1'000'000'000;
    int64_t rest = unixNanos % 1'000'000'000;
    if (rest < 0) {
        --seconds;
        rest += 1'000'000'000;
    }
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    return fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}] [{}] {}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       static_cast<int>(rest / 1'000'000), logLevelName(level), message);
}

Logger::Logger() : console_(stdout), colour_(isatty(STDOUT_FILENO) == 1) {}

Logger::~Logger() = default;

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

namespace {

void warnCannotOpen(const std::string& path) {
    const std::string warning = "[Logger] WARNING: cannot open log file: " + path + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, warning.data(), warning.size());
    (void)ignored;
}

}  // namespace

void Logger::init(const std::string& path, LogLevel threshold) {
    std::lock_guard lock(mutex_);
    threshold_.store(threshold, std::memory_order_relaxed);
    path_ = path;
    if (file_.is_open()) file_.close();
    if (path.empty()) return;
    file_.clear();
    createPrivateFile(path);  // names, addresses and keys' prefixes: the server's user's only
    file_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!file_.is_open()) warnCannotOpen(path);
}

bool Logger::reopen() {
    std::lock_guard lock(mutex_);
    if (path_.empty()) return true;
    // Opened before the old one closes: a failure keeps the lines in the old file, not nowhere.
    createPrivateFile(path_);
    std::ofstream fresh(path_, std::ios::out | std::ios::app | std::ios::binary);
    if (!fresh.is_open()) {
        warnCannotOpen(path_);
        return false;
    }
    file_ = std::move(fresh);
    return true;
}

void Logger::log(LogLevel level, std::string_view message) {
    if (level < threshold()) return;
    // Nicknames, reasons and other text from outside may carry line breaks or terminal escapes:
    // one call writes one line, and it moves no cursor.
    const std::string line = formatLogLine(
        level, needsEscaping(message) ? std::string_view(escapeControlBytes(message)) : message, nowUnixNanos());

    std::lock_guard lock(mutex_);
    if (colour_) {
        const std::string_view colour = colourOf(level);
        fwrite(colour.data(), 1, colour.size(), console_);
    }
    fwrite(line.data(), 1, line.size(), console_);
    if (colour_) fwrite(kReset.data(), 1, kReset.size(), console_);
    fputc('\n', console_);
    // Pipes, journald and scripts must see each line at once.
    fflush(console_);
    if (file_.is_open()) {
        file_.write(line.data(), static_cast<std::streamsize>(line.size()));
        file_.put('\n');
        // tail -f must follow, and an abort must not lose the lines that explain it.
        file_.flush();
    }
    if (capture_) capture_(level, line);
}

void Logger::setConsoleForTest(FILE* console, bool colour) {
    std::lock_guard lock(mutex_);
    console_ = console;
    colour_ = colour;
}

void Logger::setCaptureForTest(CaptureFn capture) {
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
}

}  // namespace Brimwell
