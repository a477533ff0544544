#include "support/ServerFixture.h"

#include <fstream>

namespace Brimwell::Test {

nlohmann::json TestServer::baseConfig(const TempDir& dir) {
    return {
        {"server",
         {{"tcpPort", 0},
          {"udpPort", 0},
          {"botApiPort", 0},
          {"logFile", dir.file("brimwell.log")},
          {"logLevel", "info"},
          {"dbPath", dir.file("data/server.db")},
          // Transport tests never log in and may run long under sanitizers; bots likewise.
          {"loginTimeoutSeconds", 600},
          {"botApi", {{"authTimeoutSeconds", 600}}},
          {"webPanel", {{"enabled", false}, {"port", 0}}},
          {"webClient", {{"enabled", false}, {"port", 0}}}}},
        {"globalApi", {{"publicIp", "127.0.0.1"}, {"listed", false}}},
    };
}

TestServer::TestServer(nlohmann::json config, ServerOptions options)
    : config_(config.is_null() ? baseConfig(dir_) : std::move(config)) {
    server_ = std::make_unique<AppServer>(std::move(options));
}

TestServer::~TestServer() {
    stop();
    server_.reset();
}

bool TestServer::start() {
    const std::string path = dir_.file("server.json");
    std::ofstream(path) << config_.dump(4);
    if (!server_->init(path)) return false;
    runner_ = std::thread([this] { server_->run(); });
    return eventually([this] { return server_->running(); });
}

void TestServer::stop() {
    if (!runner_.joinable()) return;
    server_->stop();  // start() waited for run() to set `running`, so this stop is never lost
    runner_.join();
}

}  // namespace Brimwell::Test
