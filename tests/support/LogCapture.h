// LogCapture: every line the process-wide logger writes while it lives, with its level, for
// tests to wait for and look up. One per test; its lines may arrive from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Logger.h"

namespace Brimwell::Test {

using namespace std::chrono_literals;

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether a line containing `text` has come, or comes before the deadline.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 5s);
    // How many lines contain `text`.
    size_t count(std::string_view text) const;
    // Whether some line of this level ends with `message` (a line starts with time and level).
    bool has(LogLevel level, std::string_view message) const;
    std::vector<std::string> lines() const;

private:
    // On the heap: a mutex on the stack could share its address with a database's mutex of an
    // earlier test, and ThreadSanitizer would join their lock orders.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<LogLevel, std::string>> lines;
    };
    std::shared_ptr<State> state_;
};

}  // namespace Brimwell::Test
