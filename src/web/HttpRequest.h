// HttpRequest and its incremental parser: one request per connection, fed as bytes arrive,
// with hard limits so no client can make it grow without bound. Any thread; one parser per
// connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Brimwell {

struct HttpRequest {
    std::string method;
    std::string path;                                    // without the query
    std::unordered_map<std::string, std::string> query;  // decoded like a form
    std::string body;
    std::unordered_map<std::string, std::string> headers;  // lower-case name -> last value
    std::unordered_map<std::string, std::string> cookies;
    std::unordered_map<std::string, std::string> form;  // from the body, whatever its type
    std::string remoteAddress;                          // the peer's address, set by the panel
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType = "text/html; charset=utf-8";
    std::string setCookie;  // empty = no Set-Cookie line
    std::string allow;      // the methods a 405 answer names; empty = no Allow line
};

// An "application/json" answer.
HttpResponse jsonResponse(std::string body, int status = 200);

// "HTTP/1.1 ..." with the status line, the fixed headers (the page may load only from this
// server, never be framed, cached or sniffed) and the body, in one string.
std::string serializeResponse(const HttpResponse& response);

std::string urlDecode(std::string_view text);
std::unordered_map<std::string, std::string> parseForm(std::string_view body);

class HttpRequestParser {
public:
    static constexpr size_t kMaxLine = 8192;  // request line and each header line, CR LF excluded
    static constexpr size_t kMaxHeaders = 100;
    static constexpr size_t kMaxHead = 65536;  // request line and headers together
    static constexpr int kMaxBody = 65536;

    enum class Status {
        NeedMore,
        Complete,
        Invalid,  // over a limit or a malformed content-length: answer 400
        Empty,    // no request line: close without an answer
    };

    // Consumes bytes; once the result is not NeedMore, later bytes are ignored.
    Status feed(std::string_view bytes);
    // The peer closed or went quiet: the request as far as it arrived.
    Status finish();

    Status status() const { return status_; }
    HttpRequest& request() { return request_; }

private:
    enum class Stage { RequestLine, Headers, Body, Done };

    void endLine();
    void takeHeader(std::string_view line);
    void complete();

    Stage stage_ = Stage::RequestLine;
    Status status_ = Status::NeedMore;
    std::string line_;
    size_t headerCount_ = 0;
    size_t headBytes_ = 0;
    int contentLength_ = 0;
    HttpRequest request_;
};

}  // namespace Brimwell
