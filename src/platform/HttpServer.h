// HttpServer: the HTTP/1.1 front of the web doors (panel, web client). One I/O thread accepts
// and reads every connection under the parser's limits (an idle one costs a descriptor, not a
// thread); a small pool of handler threads answers complete requests, one per connection.
// start/stop from the owning door's thread; the handler runs on the pool. Owned by its door.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/HttpRequest.h"
#include "platform/Socket.h"

namespace Brimwell {

class HttpServer {
public:
    struct Options {
        std::string name;  // log prefix, as in "WebPanel: bind() failed on port 9380"
        size_t maxConnections = 1024;  // open at once; more are closed at once
        unsigned handlerThreads = 4;
        int receiveTimeoutMs = 5000;   // quiet this long and the request ends
        int requestTimeoutMs = 30000;  // however slowly the bytes come
    };

    // One connection with its complete request (`invalid`: over a limit or malformed).
    struct Exchange {
        Socket socket;
        HttpRequest request;  // with the peer's address
        bool invalid = false;
    };
    // Returns the answer to write before the connection ends, or takes the socket out of the
    // exchange for a protocol of its own (what it returns is then not written).
    using Handler = std::function<std::string(Exchange&)>;

    HttpServer(Options options, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Port 0 binds an ephemeral port; port() tells which.
    bool start(uint16_t port);
    // Returns once no thread of this server runs any more.
    void stop();
    uint16_t port() const { return port_; }
    size_t openConnections() const { return openConnections_.load(); }

    // Writes all of `data` to a non-blocking socket, giving up after `timeoutMs`.
    static void sendAll(int fd, std::string_view data, int timeoutMs);

private:
    void ioLoop();
    void handlerLoop();

    const Options options_;
    const Handler handler_;
    uint16_t port_ = 0;
    Socket listenSocket_;
    UniqueFd wakeFd_;  // eventfd: stop() wakes the I/O thread
    std::atomic<bool> running_{false};
    std::thread ioThread_;
    std::vector<std::thread> handlers_;
    std::atomic<size_t> openConnections_{0};

    std::mutex jobsMutex_;
    std::condition_variable jobsChanged_;
    std::deque<Exchange> jobs_;
    bool jobsClosed_ = false;
};

}  // namespace Brimwell
