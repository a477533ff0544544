// PanelServer: the real server with its web panel on a free port, and a plain HTTP client
// that sends raw request bytes and reads the answer up to the server's close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/LoggedInServer.h"
#include "web/WebPanel.h"

namespace Brimwell::Test {

struct HttpReply {
    bool answered = false;  // false: closed (or reset) without a status line
    int status = 0;
    std::string head;
    std::string body;

    std::string header(const std::string& name) const {
        const size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        const size_t start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

inline Socket connectTo(uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) socket.close();
    return socket;
}

// Everything the server sends until it closes; false when the deadline passes first.
inline bool readToClose(int fd, std::string& out, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;  // close or reset
        out.append(buffer, static_cast<size_t>(n));
    }
}

inline HttpReply parseReply(const std::string& raw) {
    HttpReply reply;
    const size_t end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return reply;
    reply.answered = true;
    reply.status = std::stoi(raw.substr(9, 3));
    reply.head = raw.substr(0, end);
    reply.body = raw.substr(end + 4);
    return reply;
}

// Sends `raw` (as far as the server takes it) and reads the answer.
inline HttpReply httpExchange(uint16_t port, const std::string& raw) {
    Socket socket = connectTo(port);
    if (!socket.valid()) return {};
    size_t sent = 0;
    while (sent < raw.size()) {
        const ssize_t n = ::send(socket.fd(), raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may stop reading and close early
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    readToClose(socket.fd(), answer);
    return parseReply(answer);
}

// Every byte as %XX: safe for any form value (the panel password has & and %).
inline std::string formEncode(const std::string& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) out += {'%', kHex[c >> 4], kHex[c & 15]};
    return out;
}

inline std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& cookie = "") {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie.empty()) raw += "Cookie: bw_panel_sess=" + cookie + "\r\n";
    if (!body.empty()) {
        raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    }
    return raw + "\r\n" + body;
}

class PanelServer : public LoggedInServer {
protected:
    void SetUp() override {
        config = TestServer::baseConfig(dir);
        config["server"]["webPanel"]["enabled"] = true;
        config["virtualServers"] = {{{"id", 1}, {"name", "VS"}, {"serverKey", "key"}, {"maxSlots", 64}}};
        configure(config);
        ts = std::make_unique<TestServer>(config);
        ASSERT_TRUE(ts->start());
        vs = ts->server().findVirtualServer(1);
        ASSERT_NE(ts->server().webPanel(), nullptr);
        panelPort = ts->server().webPanel()->port();
        password = ts->server().database()->GetSetting("web_panel_password", "");
    }

    // Changes the configuration before the server starts.
    virtual void configure(nlohmann::json&) {}

    std::string login() {
        const HttpReply reply =
            httpExchange(panelPort, request("POST", "/api/login", "password=" + formEncode(password)));
        const std::string cookie = reply.header("Set-Cookie");
        const size_t start = cookie.find('=') + 1;
        return cookie.substr(start, cookie.find(';') - start);
    }

    // POST to an endpoint with the session; the form is sent as given (already encoded).
    HttpReply api(const std::string& endpoint, const std::string& form = "") {
        if (session.empty()) session = login();
        return httpExchange(panelPort, request("POST", "/api/" + endpoint, form, session));
    }

    uint16_t panelPort = 0;
    std::string password;
    std::string session;
};

}  // namespace Brimwell::Test
