/*
 * Serves HTTP/1.1 on the loopback address, plain or over TLS, for tests. The constructor binds a
 * kernel-chosen port and starts acceptLoop, which runs serve on a new thread for each connection.
 * serve does the optional TLS handshake. exchange then reads one request, records it, asks the
 * handler and writes one reply. mutex_ guards the handler, the recorded requests, the open fds,
 * the thread list and stopping_. changed_ wakes waitForRequests and any reply that hangs.
 */
#include "support/HttpStub.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace Brimwell::Test {

namespace {

// Casts each byte to unsigned char first, because a negative char is not a valid argument to
// std::tolower.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A status outside the three listed still goes out with its own number, followed by the generic
// word.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Reads one request (header block plus Content-Length bytes); false on EOF or garbage.
template <typename Read>
bool readRequest(Read read, StubRequest& request) {
    // Reads until the blank line after the headers. It gives up if the peer closes or errs, or
    // once more than 64 KiB is buffered without that line.
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const long n = read(buffer, sizeof buffer);
        if (n <= 0 || data.size() > 65536) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1", the method is the text before the first space and the path is the
    // text between the first and second spaces. A line with fewer than two spaces rejects the
    // request.
    const size_t space1 = requestLine.find(' ');
    const size_t space2 = requestLine.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) return false;
    request.method = requestLine.substr(0, space1);
    request.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
    // Each pass takes the line after the last CRLF. The final header has no CRLF inside head, so
    // find returns npos, substr takes the rest and the loop ends. A repeated header name keeps its
    // last value.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
        request.headers[lower(line.substr(0, colon))] = line.substr(valueStart);
    }
    const auto length = request.headers.find("content-length");
    // A missing Content-Length means an empty body, and strtoul gives 0 for non-numeric text. With
    // "Content-Length: 5" and 3 body bytes already buffered, the loop below reads again.
    const size_t want = length == request.headers.end() ? 0 : std::strtoul(length->second.c_str(), nullptr, 10);
    // Bytes that arrived with the headers, even past the wanted length, all stay in the body.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < want) {
        const long n = read(buffer, sizeof buffer);
        if (n <= 0) return false;
        request.body.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

TlsFiles TlsFiles::selfSigned(const std::string& dir) {
    TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        files.keyFile + "' -out '" + files.certFile + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return files;
}

HttpStub::HttpStub(Handler handler, const TlsFiles* tls) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer must not end the test
    if (tls != nullptr) {
        // The certificate is loaded before the socket exists, so a bad certificate or key throws
        // before any thread starts.
        tls_ = SSL_CTX_new(TLS_server_method());
        if (tls_ == nullptr || SSL_CTX_use_certificate_file(tls_, tls->certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("TLS stub set-up failed");
        }
    }
    // addr is zeroed, so bind asks for port 0 and getsockname reads back the port the kernel
    // picked.
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.fd(), 64) != 0 ||
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        throw std::runtime_error("stub listen failed");
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set and every open connection is shut down under the lock, so blocked reads return.
// Shutting the listener makes accept4 fail. The accept thread is joined first because only it
// appends to connections_.
HttpStub::~HttpStub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_.fd(), SHUT_RDWR);
    acceptThread_.join();
    for (auto& connection : connections_) connection.join();
    // Freed only after every connection thread that used the context has been joined.
    if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string HttpStub::url() const {
    return (tls_ != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// exchange copies the handler under the lock, so a handler that is already running keeps its own
// copy.
void HttpStub::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<StubRequest> HttpStub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<StubRequest> HttpStub::requestsTo(const std::string& path) const {
    std::vector<StubRequest> matching;
    // Moving elements out of the returned copy leaves the stub's record untouched, and arrival
    // order is kept.
    for (auto& request : requests()) {
        if (request.path == path) matching.push_back(std::move(request));
    }
    return matching;
}

// Counts only requests whose path matches exactly, checking at once and again after each notify.
// Returns false if the timeout passes first.
bool HttpStub::waitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                 [&](const StubRequest& r) { return r.path == path; })) >= n;
    });
}

// A connection accepted after stopping_ is set is closed here, because the destructor's shutdown
// pass over open_ has already run.
void HttpStub::acceptLoop() {
    while (true) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

// The fd leaves open_ under the lock before it is closed, so the destructor never shuts down an fd
// number that has already been reused. SSL_shutdown follows only a completed handshake.
void HttpStub::serve(int fd) {
    SSL* ssl = nullptr;
    bool ready = true;
    if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        ready = SSL_accept(ssl) == 1;  // a client that refuses the certificate ends here
    }
    if (ready) exchange(fd, ssl);
    if (ssl != nullptr) {
        if (ready) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
}

void HttpStub::exchange(int fd, SSL* ssl) {
    const auto read = [&](char* buffer, size_t size) -> long {
        return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
    };
    // Stops quietly at the first error or close. MSG_NOSIGNAL keeps a vanished peer from raising
    // SIGPIPE.
    const auto write = [&](const std::string& data) {
        for (size_t done = 0; done < data.size();) {
            const long n = ssl != nullptr ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                                          : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    };
    StubRequest request;
    if (!readRequest(read, request)) return;
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so waitForRequests sees the request even when the
        // handler hangs or the reply fails.
        requests_.push_back(request);
        handler = handler_;
    }
    changed_.notify_all();
    // The handler runs outside the lock. With no handler set, the reply is a 200 with an empty
    // body.
    const StubReply reply = handler ? handler(request) : StubReply{};
    // Writes nothing and blocks until the destructor sets stopping_.
    if (reply.hang) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_; });
        return;
    }
    write("HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
          "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n");
    write(reply.body);
}

}  // namespace Brimwell::Test
