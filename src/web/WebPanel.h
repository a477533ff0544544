// WebPanel: the administrators' panel over the shared HttpServer: the login, the session
// store, the two pages and the JSON API under /api/. Requests are answered on the HttpServer's
// handler pool. Owned by the WebPanelDoor; the Server stops it before its own parts go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/IDatabase.h"
#include "platform/HttpRequest.h"
#include "platform/HttpServer.h"

namespace Brimwell {

class PanelHistory;
class Server;

// The panel password: the stored "web_panel_password", or a new one drawn, stored and shown
// once in a box on standard output.
std::string settlePanelPassword(DB::IDatabase& database, uint16_t port);

class WebPanel {
public:
    using Clock = int64_t (*)();  // Unix seconds

    static constexpr size_t kMaxConnections = 1024;  // open at once; more are closed at once
    static constexpr unsigned kHandlerThreads = 4;
    static constexpr int kReceiveTimeoutMs = 5000;   // quiet this long and the request ends
    static constexpr int kRequestTimeoutMs = 30000;  // however slowly the bytes come
    static constexpr int64_t kSessionSeconds = 86400;

    // `server` and `database` may be null; the endpoints that need them then say so.
    WebPanel(Server* server, std::shared_ptr<DB::IDatabase> database);
    ~WebPanel();
    WebPanel(const WebPanel&) = delete;
    WebPanel& operator=(const WebPanel&) = delete;

    bool start(uint16_t port, std::string password);
    // Returns once no thread of the panel runs any more.
    void stop();
    uint16_t port() const { return http_.port(); }  // the bound port (useful when started on 0)
    // Serves GET /metrics without a session; set before start.
    void setMetricsEnabled(bool enabled) { metricsEnabled_ = enabled; }
    // What /api/history answers from (null: "History not available"); set before start, and
    // it must outlive the panel's threads.
    void setHistory(const PanelHistory* history) { history_ = history; }

    bool isAuthenticated(const HttpRequest& request);
    std::string createSession();
    HttpResponse handle(const HttpRequest& request);
    // The bytes a connection gets for its request (`invalid`: the parser refused it), with
    // every failure inside turned into an answer. Any thread.
    std::string answer(const HttpRequest& request, bool invalid);

    static std::string jsonOk(std::string_view data);
    static std::string jsonError(std::string_view message);

    void setClockForTest(Clock clock) { clock_ = clock; }
    size_t openConnectionsForTest() const { return http_.openConnections(); }

private:
    using Endpoint = HttpResponse (WebPanel::*)(const HttpRequest&);
    struct Route {
        Endpoint handler;
        bool changesState;  // POST only
    };
    static const std::unordered_map<std::string_view, Route>& endpoints();

    std::string respond(HttpServer::Exchange& exchange);

    HttpResponse api(std::string_view endpoint, const HttpRequest& request);
    HttpResponse login(const HttpRequest& request);
    HttpResponse logout(const HttpRequest& request);
    HttpResponse dashboard(const HttpRequest& request);
    HttpResponse history(const HttpRequest& request);
    HttpResponse users(const HttpRequest& request);
    HttpResponse channels(const HttpRequest& request);
    HttpResponse kick(const HttpRequest& request);
    HttpResponse privkeys(const HttpRequest& request);
    HttpResponse privkeyCreate(const HttpRequest& request);
    HttpResponse privkeyRevoke(const HttpRequest& request);
    HttpResponse bottokens(const HttpRequest& request);
    HttpResponse bottokenCreate(const HttpRequest& request);
    HttpResponse bottokenRevoke(const HttpRequest& request);
    HttpResponse vservers(const HttpRequest& request);
    HttpResponse vserverCreate(const HttpRequest& request);
    HttpResponse vserverUpdate(const HttpRequest& request);
    HttpResponse vserverDelete(const HttpRequest& request);
    HttpResponse vserverStop(const HttpRequest& request);
    HttpResponse vserverStart(const HttpRequest& request);

    Server* server_;
    std::shared_ptr<DB::IDatabase> database_;
    std::string password_;
    bool metricsEnabled_ = false;
    const PanelHistory* history_ = nullptr;

    std::mutex sessionMutex_;
    std::unordered_map<std::string, int64_t> sessions_;  // token -> expiry
    Clock clock_;
    HttpServer http_;  // last: its threads stop before the members they use go
};

}  // namespace Brimwell
