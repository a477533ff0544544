/*
 * Serves the administration panel through an HttpServer. Each exchange passes from respond() to
 * answer() to handle(), which routes to the login and panel pages, the static assets, the /api/
 * endpoints and, when enabled, /metrics. Malformed requests get 400, and handler exceptions become
 * a JSON error. The status of every response is counted before serialization. Sessions are random
 * tokens mapped to expiry seconds under sessionMutex_. They are created by a password login and
 * looked up through the cookie. settlePanelPassword supplies the password that start() expects.
 */
#include "web/WebPanel.h"

#include <openssl/crypto.h>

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

// Equal length and bytes, in a time that tells an attacker nothing about either.
bool sameSecret(std::string_view a, std::string_view b) {
    // Hashing both inputs first gives equal-length digests, so CRYPTO_memcmp compares a fixed
    // number of bytes in a time that does not depend on their content.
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
// Matched against the request path exactly, in handle().
constexpr Asset kAssets[] = {
    {"/panel.css", Pages::panelCss, "text/css; charset=utf-8"},
    {"/login.js", Pages::loginJs, "text/javascript; charset=utf-8"},
    {"/panel.js", Pages::panelJs, "text/javascript; charset=utf-8"},
};

HttpResponse methodNotAllowed() {
    HttpResponse response = jsonResponse(WebPanel::jsonError("Method not allowed"), 405);
    // Names POST in the Allow header, since the routes that reach here accept only POST.
    response.allow = "POST";
    return response;
}

}  // namespace

std::string settlePanelPassword(DB::IDatabase& database, uint16_t port) {
    // A stored password always wins; only a missing or empty setting leads to generating one.
    std::string password = database.GetSetting("web_panel_password", "");
    if (!password.empty()) return password;

    static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%&";
    // A 20-character password is drawn from kAlphabet and saved before it is printed, and it is
    // printed only on this run.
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
    : server_(server),
      database_(std::move(database)),
      clock_(systemSeconds),
      http_({"WebPanel", kMaxConnections, kHandlerThreads, kReceiveTimeoutMs, kRequestTimeoutMs},
            [this](HttpServer::Exchange& exchange) { return respond(exchange); }) {}

WebPanel::~WebPanel() { stop(); }

std::string WebPanel::jsonOk(std::string_view data) {
    // data is spliced in as raw text and must already be valid JSON: jsonOk("null") gives
    // {"ok":true,"data":null}.
    std::string out = "{\"ok\":true,\"data\":";
    out += data;
    out += '}';
    return out;
}

std::string WebPanel::jsonError(std::string_view message) {
    // The replace handler turns invalid UTF-8 in the message into replacement characters instead
    // of throwing.
    return nlohmann::json{{"error", message}, {"ok", false}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace);
}

bool WebPanel::start(uint16_t port, std::string password) {
    // The password is set before listening begins, so the first login is already checked against
    // it.
    password_ = std::move(password);
    return http_.start(port);
}

void WebPanel::stop() { http_.stop(); }

std::string WebPanel::respond(HttpServer::Exchange& exchange) { return answer(exchange.request, exchange.invalid); }

std::string WebPanel::answer(const HttpRequest& request, bool invalid) {
    HttpResponse response;
    if (invalid) {
        response = html("Bad Request", 400);
    } else {
        try {
            response = handle(request);
        } catch (const std::exception& e) {
            log(LogLevel::ERROR, "[WebPanel] Request {} failed: {}", request.path, e.what());
            // The exception text goes to the log only, never to the client.
            response = jsonResponse(jsonError("Internal error"));
        }
    }
    // Counts every outcome, including 400 and internal errors.
    metrics().countPanelRequest(response.status);
    return serializeResponse(response);
}

// ---- sessions and routes --------------------------------------------------------------------

std::string WebPanel::createSession() {
    std::string token = sessionToken();
    const int64_t now = clock_();
    std::lock_guard lock(sessionMutex_);
    // Expired sessions are pruned only here. An entry that expires exactly now is kept but already
    // rejected by isAuthenticated, which requires now < expiry.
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
    // A logged-in visitor to / is redirected to /panel, and an anonymous visitor to /panel is sent
    // back to /.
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
    // substr(5) strips "/api/", so "/api/login" becomes "login".
    if (path.starts_with("/api/")) return api(std::string_view(path).substr(5), request);
    // Without metricsEnabled_, /metrics falls through to 404.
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
    // login and logout are routed before this check because neither needs a live session.
    if (!isAuthenticated(request)) return jsonResponse(jsonError("Unauthorized"), 401);
    const auto& table = endpoints();
    const auto it = table.find(endpoint);
    if (it == table.end()) return jsonResponse(jsonError("Unknown endpoint"), 404);
    // A link or an image must never change anything.
    if (it->second.changesState && request.method != "POST") return methodNotAllowed();
    // Calls the table's member-function pointer on this panel.
    return (this->*(it->second.handler))(request);
}

HttpResponse WebPanel::login(const HttpRequest& request) {
    if (request.method != "POST") return jsonResponse(jsonError("Method not allowed"), 400);
    // One failure budget per address for every door: past it the password is not looked at.
    FailureBudget* failures = server_ != nullptr ? server_->authFailures().get() : nullptr;
    // A null server_ means no failure budget, so every attempt reaches the password check.
    if (failures != nullptr && !failures->allows(request.remoteAddress)) {
        // Gives the same answer as a wrong password, so the reply does not show whether the budget
        // is used up.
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
        // Erasing the session on the server makes the token useless even if a browser keeps
        // sending it.
        sessions_.erase(cookie->second);
    }
    HttpResponse response = jsonResponse(jsonOk("null"));
    // Max-Age=0 makes the browser delete the cookie.
    response.setCookie = fmt::format("{}=; Path=/; Max-Age=0", kCookie);
    return response;
}

}  // namespace Brimwell
