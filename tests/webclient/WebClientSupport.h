// WebClientServer: the real server with its web client on a free port, and the raw HTTP
// requests a browser sends to it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/LoggedInServer.h"
#include "web/PanelSupport.h"

namespace Brimwell::Test {

class WebClientServer : public LoggedInServer {
protected:
    void SetUp() override {
        config = TestServer::baseConfig(dir);
        config["server"]["webClient"] = {{"enabled", true}, {"port", 0}};
        config["virtualServers"] = {{{"id", 1}, {"name", "VS"}, {"serverKey", "key"}, {"maxSlots", 64}}};
        ts = std::make_unique<TestServer>(config);
        ASSERT_TRUE(ts->start());
        vs = ts->server().findVirtualServer(1);
        webPort = ts->server().webClientPort();
        ASSERT_NE(webPort, 0);
        host = "127.0.0.1:" + std::to_string(webPort);
    }

    // A request with the Host a browser would send and the given header lines.
    std::string get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& method = "GET") const {
        std::string raw = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
        for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
        return raw + "\r\n";
    }

    // The headers of a browser's WebSocket upgrade from the page itself.
    std::vector<std::pair<std::string, std::string>> upgradeHeaders() const {
        return {{"Upgrade", "websocket"},
                {"Connection", "Upgrade"},
                {"Sec-WebSocket-Version", "13"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                {"Origin", "http://" + host}};
    }

    uint16_t webPort = 0;
    std::string host;
};

}  // namespace Brimwell::Test
