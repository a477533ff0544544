#include "web/WebPanel.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/Tokens.h"
#include "base/Logger.h"
#include "base/Metrics.h"
#include "base/SecureRandom.h"
#include "server/Server.h"
#include "web/MetricsPage.h"
#include "web/Pages.h"
#include "web/PanelTokens.h"

namespace Brimwell {

namespace {

constexpr std::string_view kCookie = "bw_panel_sess";

int64_t systemSeconds() { return static_cast<int64_t>(::time(nullptr)); }

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Equal length and bytes, in a time that tells an attacker nothing about either.
bool sameSecret(std::string_view a, std::string_view b) {
    const std::string da = sha256Hex(a), db = sha256Hex(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

HttpResponse html(std::string_view body, int status = 200) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

// The pages' scripts and stylesheet: files of their own, since the pages allow no inline code.
struct Asset {
    std::string_view path;
    std::string_view body;
    std::string_view contentType;
};
constexpr Asset kAssets[] = {
    {"/panel.css", Pages::panelCss, "text/css; charset=utf-8"},
    {"/login.js", Pages::loginJs, "text/javascript; charset=utf-8"},
    {"/panel.js", Pages::panelJs, "text/javascript; charset=utf-8"},
};

bool sameText(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view header(const HttpRequest& request, const std::string& name) {
    const auto it = request.headers.find(name);
    if (it == request.headers.end()) return {};
    std::string_view value = it->second;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// A browser names the page a request comes from in Origin; the panel's own pages are at
// http://<Host>. A request without Origin comes from no page (curl, scripts) and passes. Behind
// a TLS proxy the proxy says so in X-Forwarded-Proto, a header no other site's page can add
// without a preflight the panel never grants.
bool fromOwnOrigin(const HttpRequest& request) {
    if (!request.headers.contains("origin")) return true;
    const std::string_view host = header(request, "host");
    if (host.empty()) return false;
    const std::string_view scheme = sameText(header(request, "x-forwarded-proto"), "https") ? "https://" : "http://";
    const std::string_view origin = header(request, "origin");
    return origin.size() == scheme.size() + host.size() && sameText(origin.substr(0, scheme.size()), scheme) &&
           sameText(origin.substr(scheme.size()), host);
}

HttpResponse methodNotAllowed() {
    HttpResponse response = jsonResponse(WebPanel::jsonError("Method not allowed"), 405);
    response.allow = "POST";
    return response;
}

// Writes all of `data` to a non-blocking socket, giving up after the receive timeout.
void sendAll(int fd, std::string_view data, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t left = deadline - monotonicMs();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) continue;
        }
        return;
    }
}

}  // namespace

std::string settlePanelPassword(DB::IDatabase& database, uint16_t port) {
    std::string password = database.GetSetting("web_panel_password", "");
    if (!password.empty()) return password;

    static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%&";
    password = secureRandomText(kAlphabet, 20);
    database.SetSetting("web_panel_password", password);

    const std::string rule(52, '=');
    std::cout << "\n  " << rule << "\n   WEB PANEL - ERSTMALIGES PASSWORT"
              << "\n  " << rule << "\n   Passwort : " << password << "\n   Port     : " << port
              << "\n   URL      : http://localhost:" << port << "/"
              << "\n"
              << "\n   Passwort in DB gespeichert - wird nicht erneut angezeigt."
              << "\n  " << rule << "\n\n"
              << std::flush;
    log(LogLevel::INFO, "[WebPanel] Passwort generiert und in DB hinterlegt (port={})", port);
    return password;
}

WebPanel::WebPanel(Server* server, std::shared_ptr<DB::IDatabase> database)
    : server_(server), database_(std::move(database)), clock_(systemSeconds) {}

WebPanel::~WebPanel() { stop(); }

std::string WebPanel::jsonOk(std::string_view data) {
    std::string out = "{\"ok\":true,\"data\":";
    out += data;
    out += '}';
    return out;
}

std::string WebPanel::jsonError(std::string_view message) {
    return nlohmann::json{{"error", message}, {"ok", false}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace);
}

bool WebPanel::start(uint16_t port, std::string password) {
    port_ = port;
    password_ = std::move(password);
    listenSocket_ = openListener(port_, LogLevel::ERROR,
                                 {"WebPanel: socket() failed", fmt::format("WebPanel: bind() failed on port {}", port),
                                  "WebPanel: listen() failed"});
    if (!listenSocket_.valid()) return false;
    ::fcntl(listenSocket_.fd(), F_SETFL, ::fcntl(listenSocket_.fd(), F_GETFL) | O_NONBLOCK);
    wakeFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.valid()) {
        listenSocket_.close();
        return false;
    }
    {
        std::lock_guard lock(jobsMutex_);
        jobsClosed_ = false;
    }
    running_.store(true);
    for (unsigned i = 0; i < kHandlerThreads; ++i) handlers_.emplace_back([this] { handlerLoop(); });
    ioThread_ = std::thread([this] { ioLoop(); });
    return true;
}

void WebPanel::stop() {
    if (!running_.exchange(false)) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.fd(), &one, sizeof one);
    ioThread_.join();  // closes every connection still being read
    {
        std::lock_guard lock(jobsMutex_);
        jobsClosed_ = true;
        openConnections_.fetch_sub(jobs_.size());
        jobs_.clear();
    }
    jobsChanged_.notify_all();
    for (auto& handler : handlers_) handler.join();
    handlers_.clear();
    listenSocket_.close();
    wakeFd_.close();
}

// ---- connections ----------------------------------------------------------------------------

void WebPanel::ioLoop() {
    struct Connection {
        Socket socket;
        HttpRequestParser parser;
        int64_t deadline = 0;    // monotonic ms: quiet until then and the request ends
        int64_t lastChance = 0;  // a client dripping bytes still ends here
        std::string address;
    };
    std::unordered_map<int, Connection> connections;
    const UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    const auto watch = [&](int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return ::epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, fd, &event) == 0;
    };
    if (!epoll.valid() || !watch(listenSocket_.fd()) || !watch(wakeFd_.fd())) {
        log(LogLevel::ERROR, "WebPanel: epoll set-up failed");
        return;
    }
    // A parsed (or hopeless) request leaves the read set for a handler; an empty one just closes.
    const auto settle = [&](std::unordered_map<int, Connection>::iterator it) {
        Connection& c = it->second;
        ::epoll_ctl(epoll.fd(), EPOLL_CTL_DEL, it->first, nullptr);
        const auto status = c.parser.status();
        if (status == HttpRequestParser::Status::Complete || status == HttpRequestParser::Status::Invalid) {
            Job job{std::move(c.socket), std::move(c.parser.request()), status == HttpRequestParser::Status::Invalid};
            job.request.remoteAddress = std::move(c.address);
            {
                std::lock_guard lock(jobsMutex_);
                jobs_.push_back(std::move(job));
            }
            jobsChanged_.notify_one();
        } else {
            openConnections_.fetch_sub(1);
        }
        connections.erase(it);
    };

    epoll_event events[64];
    int64_t nextSweep = monotonicMs() + 250;
    while (running_.load()) {
        const int count = ::epoll_wait(epoll.fd(), events, 64, 250);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_.fd()) continue;
            if (fd == listenSocket_.fd()) {
                while (true) {
                    std::string address;
                    uint16_t peerPort = 0;
                    Socket socket = acceptTcp(fd, address, peerPort);
                    if (!socket.valid()) {
                        if (errno == EINTR || errno == ECONNABORTED) continue;
                        if (errno == EMFILE || errno == ENFILE)
                            log(LogLevel::WARN, "WebPanel: accept() failed (errno={})", errno);
                        break;
                    }
                    if (openConnections_.load() >= kMaxConnections) continue;  // closed at once
                    const int cfd = socket.fd();
                    if (!watch(cfd)) continue;
                    openConnections_.fetch_add(1);
                    const int64_t now = monotonicMs();
                    connections.emplace(cfd, Connection{std::move(socket),
                                                        {},
                                                        now + kReceiveTimeoutMs,
                                                        now + kRequestTimeoutMs,
                                                        std::move(address)});
                }
                continue;
            }
            const auto it = connections.find(fd);
            if (it == connections.end()) continue;
            Connection& c = it->second;
            char buffer[16384];
            while (c.parser.status() == HttpRequestParser::Status::NeedMore) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    c.parser.feed(std::string_view(buffer, static_cast<size_t>(n)));
                    c.deadline = std::min(monotonicMs() + kReceiveTimeoutMs, c.lastChance);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    c.parser.finish();
                }
            }
            if (c.parser.status() != HttpRequestParser::Status::NeedMore) settle(it);
        }
        if (const int64_t now = monotonicMs(); now >= nextSweep) {
            nextSweep = now + 250;
            for (auto it = connections.begin(); it != connections.end();) {
                const auto next = std::next(it);
                if (it->second.deadline <= now) {
                    it->second.parser.finish();
                    settle(it);
                }
                it = next;
            }
        }
    }
    openConnections_.fetch_sub(connections.size());
}

void WebPanel::handlerLoop() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(jobsMutex_);
            jobsChanged_.wait(lock, [&] { return jobsClosed_ || !jobs_.empty(); });
            if (jobsClosed_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        respond(job);
        openConnections_.fetch_sub(1);
    }
}

void WebPanel::respond(Job& job) {
    HttpResponse response;
    if (job.invalid) {
        response = html("Bad Request", 400);
    } else {
        try {
            response = handle(job.request);
        } catch (const std::exception& e) {
            log(LogLevel::ERROR, "[WebPanel] Request {} failed: {}", job.request.path, e.what());
            response = jsonResponse(jsonError("Internal error"));
        }
    }
    metrics().countPanelRequest(response.status);
    sendAll(job.socket.fd(), serializeResponse(response), kReceiveTimeoutMs);
    // Everything is sent: a plain close, so no unread request bytes turn it into a reset.
    ::shutdown(job.socket.fd(), SHUT_WR);
}

// ---- sessions and routes --------------------------------------------------------------------

std::string WebPanel::createSession() {
    std::string token = sessionToken();
    const int64_t now = clock_();
    std::lock_guard lock(sessionMutex_);
    std::erase_if(sessions_, [now](const auto& entry) { return entry.second < now; });
    sessions_[token] = now + kSessionSeconds;
    return token;
}

bool WebPanel::isAuthenticated(const HttpRequest& request) {
    const auto cookie = request.cookies.find(std::string(kCookie));
    if (cookie == request.cookies.end()) return false;
    const int64_t now = clock_();
    std::lock_guard lock(sessionMutex_);
    const auto it = sessions_.find(cookie->second);
    return it != sessions_.end() && now < it->second;
}

HttpResponse WebPanel::handle(const HttpRequest& request) {
    const std::string& path = request.path;
    if (path.empty() || path == "/" || path == "/login") {
        return html(isAuthenticated(request) ? std::string_view("<meta http-equiv='refresh' content='0;url=/panel'>")
                                             : Pages::loginHtml);
    }
    if (path == "/panel") {
        return html(isAuthenticated(request) ? Pages::panelHtml
                                             : std::string_view("<meta http-equiv='refresh' content='0;url=/'>"));
    }
    for (const Asset& asset : kAssets) {
        if (path == asset.path) {
            HttpResponse response = html(asset.body);
            response.contentType = asset.contentType;
            return response;
        }
    }
    if (path.starts_with("/api/")) return api(std::string_view(path).substr(5), request);
    if (metricsEnabled_ && path == "/metrics") {
        HttpResponse response;
        response.body = renderMetrics(server_);
        response.contentType = kMetricsContentType;
        return response;
    }
    return html("Not found", 404);
}

HttpResponse WebPanel::api(std::string_view endpoint, const HttpRequest& request) {
    // Another site's page may make the browser send the administrator's cookie; it gets nothing.
    if (!fromOwnOrigin(request)) return jsonResponse(jsonError("Forbidden"), 403);
    if (endpoint == "login") return login(request);
    if (endpoint == "logout") return request.method == "POST" ? logout(request) : methodNotAllowed();
    if (!isAuthenticated(request)) return jsonResponse(jsonError("Unauthorized"), 401);
    const auto& table = endpoints();
    const auto it = table.find(endpoint);
    if (it == table.end()) return jsonResponse(jsonError("Unknown endpoint"), 404);
    // A link or an image must never change anything.
    if (it->second.changesState && request.method != "POST") return methodNotAllowed();
    return (this->*(it->second.handler))(request);
}

HttpResponse WebPanel::login(const HttpRequest& request) {
    if (request.method != "POST") return jsonResponse(jsonError("Method not allowed"), 400);
    // One failure budget per address for every door: past it the password is not looked at.
    FailureBudget* failures = server_ != nullptr ? server_->authFailures().get() : nullptr;
    if (failures != nullptr && !failures->allows(request.remoteAddress)) {
        return jsonResponse(jsonError("Invalid password"));
    }
    const auto field = request.form.find("password");
    // An empty panel password (a database that could not store one) never opens the panel.
    if (field == request.form.end() || password_.empty() || !sameSecret(field->second, password_)) {
        if (failures != nullptr) failures->recordFailure(request.remoteAddress);
        log(LogLevel::WARN, "[WebPanel] Login failed from {}", request.remoteAddress);
        return jsonResponse(jsonError("Invalid password"));
    }
    HttpResponse response = jsonResponse(jsonOk("null"));
    response.setCookie =
        fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400", kCookie, createSession());
    return response;
}

HttpResponse WebPanel::logout(const HttpRequest& request) {
    if (const auto cookie = request.cookies.find(std::string(kCookie)); cookie != request.cookies.end()) {
        std::lock_guard lock(sessionMutex_);
        sessions_.erase(cookie->second);
    }
    HttpResponse response = jsonResponse(jsonOk("null"));
    response.setCookie = fmt::format("{}=; Path=/; Max-Age=0", kCookie);
    return response;
}

}  // namespace Brimwell
