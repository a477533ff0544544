/*
 * Gathers logger lines for tests. The constructor hands the process-wide logger a callback that
 * appends each line and its level to State under State's mutex, then wakes any waiters. Every
 * query locks that same mutex. The callback holds its own shared_ptr to State, so State lives as
 * long as the logger keeps the callback, even after this object is gone.
 */
#include "support/LogCapture.h"

#include <algorithm>

namespace Brimwell::Test {

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    Logger::instance().setCaptureForTest([state = state_](LogLevel level, std::string_view line) {
        {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(level, std::string(line));
        }
        state->changed.notify_all();
    });
}

LogCapture::~LogCapture() { Logger::instance().setCaptureForTest(nullptr); }

// Lines captured before the call count too. The check is repeated after each new line until the
// deadline passes.
bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        return std::any_of(state_->lines.begin(), state_->lines.end(),
                           [&](const auto& entry) { return entry.second.find(text) != std::string::npos; });
    });
}

size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<size_t>(std::count_if(state_->lines.begin(), state_->lines.end(), [&](const auto& entry) {
        return entry.second.find(text) != std::string::npos;
    }));
}

// Needs the exact level and the message at the very end of the line, because each line begins with
// a time and a level.
bool LogCapture::has(LogLevel level, std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const auto& entry) {
        return entry.first == level && std::string_view(entry.second).ends_with(message);
    });
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    out.reserve(state_->lines.size());
    for (const auto& entry : state_->lines) out.push_back(entry.second);
    return out;
}

}  // namespace Brimwell::Test
