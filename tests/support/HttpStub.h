// HttpStub: a small HTTP/1.1 server on 127.0.0.1, plain or TLS, standing in for the directory
// and the address-echo services. Records every request and answers from a handler; one
// thread per connection, all joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace Brimwell::Test {

struct StubRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct StubReply {
    int status = 200;
    std::string body;
    bool hang = false;  // never answer; the connection stays open until the stub ends
};

// A self-signed certificate for 127.0.0.1, made with the openssl command in `dir`.
struct TlsFiles {
    std::string certFile;
    std::string keyFile;
    static TlsFiles selfSigned(const std::string& dir);
};

class HttpStub {
public:
    using Handler = std::function<StubReply(const StubRequest&)>;

    explicit HttpStub(Handler handler = {}, const TlsFiles* tls = nullptr);
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    uint16_t port() const { return port_; }
    std::string url() const;  // scheme://127.0.0.1:port
    void setHandler(Handler handler);

    std::vector<StubRequest> requests() const;
    std::vector<StubRequest> requestsTo(const std::string& path) const;
    // Waits until at least `n` requests for `path` have arrived.
    bool waitForRequests(const std::string& path, size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    void acceptLoop();
    void serve(int fd);
    void exchange(int fd, SSL* ssl);

    SSL_CTX* tls_ = nullptr;
    Socket listener_;
    uint16_t port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Handler handler_;
    std::vector<StubRequest> requests_;
    std::vector<int> open_;  // connection fds, shut down by the destructor
    std::vector<std::thread> connections_;
    bool stopping_ = false;
};

}  // namespace Brimwell::Test
