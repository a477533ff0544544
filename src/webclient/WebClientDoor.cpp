/*
 * Serves the browser client on its own HttpServer: fixed static pages and a WebSocket upgrade at
 * /ws. Every page answer, error or not, carries a Content-Security-Policy built from the request's
 * Host. start reads the allowed origins and the port, then creates the HttpServer with answer as
 * its handler. After a good handshake, answer writes the 101 reply itself and hands the socket to
 * the Server as a WebSocketTransport. It then returns an empty string, so the HttpServer writes
 * nothing more. stop closes the port.
 */
#include "webclient/WebClientDoor.h"

#include <algorithm>
#include <string_view>

#include "base/Logger.h"
#include "protocol/WebSocket.h"
#include "server/Server.h"
#include "webclient/ClientPages.h"
#include "webclient/WebSocketTransport.h"

namespace Brimwell {

namespace {

struct PageFile {
    std::string_view path;
    std::string_view contentType;
    std::string_view body;
};

constexpr int kAnswerTimeoutMs = 5000;

// Lookup is an exact match on the path, so "/" and "/index.html" serve one body, while "/app.js/"
// gets 404.
constexpr PageFile kPages[] = {
    {"/", "text/html; charset=utf-8", ClientPages::indexHtml},
    {"/index.html", "text/html; charset=utf-8", ClientPages::indexHtml},
    {"/app.js", "text/javascript; charset=utf-8", ClientPages::appJs},
    {"/app.css", "text/css; charset=utf-8", ClientPages::appCss},
    {"/worklet.js", "text/javascript; charset=utf-8", ClientPages::workletJs},
};

// A Host header fit to stand in the policy: a name or address and a port, nothing that could
// end the directive and add another.
bool plainHost(std::string_view host) {
    // No space, semicolon or quote can pass, so the host cannot end connect-src and start another
    // directive. For example, "example.org:9382" and "[::1]:9382" pass, but "a; script-src *"
    // fails at its space.
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
}

std::string contentSecurityPolicy(const HttpRequest& request) {
    std::string connect = "'self'";
    // Without a usable Host, connect-src stays 'self' alone.
    if (const auto host = request.headers.find("host"); host != request.headers.end() && plainHost(host->second)) {
        connect += " ws://" + host->second + " wss://" + host->second;
    }
    return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self'; "
           "connect-src " + connect + "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

HttpResponse plain(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::move(body);
    return response;
}

}  // namespace

void WebClientDoor::start(Server& server) {
    // Returning here leaves server_ null and http_ empty, so port() reports 0 and stop does
    // nothing.
    if (!server.config().getBool("server.webClient.enabled", true)) return;
    server_ = &server;
    try {
        // A non-string entry is skipped without a word; a throw leaves allowedOrigins_ empty.
        for (const auto& origin : server.config().resolve("server.webClient.allowedOrigins")) {
            if (origin.is_string()) allowedOrigins_.push_back(origin.get<std::string>());
        }
    } catch (const std::exception&) {
        // No list (or not an array): same origin only.
    }
    const uint16_t port = server.config().getPort("server.webClient.port", kDefaultPort);
    // The handler captures this; http_ belongs to the door, so its threads are stopped in stop
    // before the door goes.
    http_ = std::make_unique<HttpServer>(HttpServer::Options{"WebClient", 1024, 2, kAnswerTimeoutMs, 30000},
                                         [this](HttpServer::Exchange& exchange) { return answer(exchange); });
    if (!http_->start(port)) {
        log(LogLevel::WARN, "Web client could not start on port {}", port);
        // Dropping the HttpServer makes port() answer 0 for a door that could not open.
        http_.reset();
        return;
    }
    log(LogLevel::INFO, "Web client listening on port {}", http_->port());
}

void WebClientDoor::stop() {
    if (http_) http_->stop();
}

HttpResponse WebClientDoor::page(const HttpRequest& request) {
    HttpResponse response;
    const auto file = std::find_if(std::begin(kPages), std::end(kPages),
                                   [&](const PageFile& f) { return f.path == request.path; });
    // The method is checked before the path, so a POST to an unknown path gets 405 rather than
    // 404.
    if (request.method != "GET") {
        response = plain(405, "Method not allowed\n");
        response.allow = "GET";
    } else if (file == std::end(kPages)) {
        response = plain(404, "Not found\n");
    } else {
        response.body = file->body;
        response.contentType = file->contentType;
    }
    response.contentSecurityPolicy = contentSecurityPolicy(request);
    return response;
}

std::string WebClientDoor::answer(HttpServer::Exchange& exchange) {
    // A request the parser refused gets 400 without its path being looked at.
    if (exchange.invalid) return serializeResponse(plain(400, "Bad request\n"));
    const HttpRequest& request = exchange.request;
    if (request.path != "/ws") return serializeResponse(page(request));
    const WebSocket::HandshakeCheck check = WebSocket::checkHandshake(request, allowedOrigins_);
    // Any status but 101 is answered with the refusal, and the reason is logged only at debug
    // level.
    if (check.status != 101) {
        log(LogLevel::DEBUG, "Web client: refused WebSocket from {}: {}", exchange.request.remoteAddress, check.reason);
        return serializeResponse(WebSocket::refusal(check));
    }
    // The answer leaves before the session exists, so it precedes everything the session sends.
    // (A browser sends nothing before it: bytes after the request head are not kept.)
    HttpServer::sendAll(exchange.socket.fd(), WebSocket::acceptResponse(request), kAnswerTimeoutMs);
    log(LogLevel::INFO, "New web client connection from {}", exchange.request.remoteAddress);
    // The socket moves into the transport, so from here the connection belongs to the network
    // core. The empty return tells the HttpServer there is nothing left to send.
    server_->registerConnection(std::make_shared<WebSocketTransport>(std::move(exchange.socket),
                                                                     exchange.request.remoteAddress, server_->udpVoice()));
    return {};
}

}  // namespace Brimwell
