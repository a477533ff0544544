// WebClientDoor: the browser's way in, on a port of its own: the web client's pages at "/"
// and the WebSocket at "/ws", whose connections become client sessions of the network core.
// Opened by the Server at its start-up step (after the network core exists); requests are
// answered on its HttpServer's handler threads. Owned by the Server; stop() closes the port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/HttpServer.h"
#include "server/Door.h"

namespace Brimwell {

class WebClientDoor final : public Door {
public:
    static constexpr uint16_t kDefaultPort = 9382;

    void start(Server& server) override;
    void stop() override;

    // The bound port; 0 when the door is off or could not open.
    uint16_t port() const { return http_ ? http_->port() : 0; }

    // The answer to a request for one of the pages; its Content-Security-Policy lets the page
    // connect to the WebSocket of the host named in the request.
    static HttpResponse page(const HttpRequest& request);

private:
    std::string answer(HttpServer::Exchange& exchange);

    Server* server_ = nullptr;
    std::vector<std::string> allowedOrigins_;
    std::unique_ptr<HttpServer> http_;
};

}  // namespace Brimwell
