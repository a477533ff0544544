// TestServer: the real Server on 127.0.0.1 with free ports, its files in a temp directory,
// running on a background thread; log lines are captured so tests can wait for them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/AppServer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace Brimwell::Test {

using namespace std::chrono_literals;

// Polls `condition` until it holds or the deadline passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);  // poll interval, not a synchronisation
    }
    return true;
}

class TestServer {
public:
    // The base configuration: free ports, files inside the temp directory, panel off, login
    // and bot authentication deadlines far beyond any test.
    static nlohmann::json baseConfig(const TempDir& dir);

    explicit TestServer(nlohmann::json config = nullptr, ServerOptions options = {});
    ~TestServer();

    bool start();  // init + run on a thread
    void stop();

    AppServer& server() { return *server_; }
    uint16_t port() const { return server_->tcpPort(); }
    LogCapture& logs() { return logs_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    LogCapture logs_;
    nlohmann::json config_;
    std::unique_ptr<AppServer> server_;
    std::thread runner_;
};

}  // namespace Brimwell::Test
