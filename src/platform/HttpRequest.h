// HttpRequest and its incremental parser, shared by the HTTP doors (web panel, web client):
// one request per connection, fed as bytes arrive, with hard limits so no client can make it
// grow without bound. Any thread; one parser per connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Brimwell {

struct HttpRequest {
    std::string method;
    std::string path;                                    // without the query
    std::unordered_map<std::string, std::string> query;  // decoded like a form
    std::string body;
    std::unordered_map<std::string, std::string> headers;  // lower-case name -> last value
    std::unordered_map<std::string, std::string> cookies;
    std::unordered_map<std::string, std::string> form;  // from the body, whatever its type
    std::string remoteAddress;                          // the peer's address, set by the HTTP front
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType = "text/html; charset=utf-8";
    std::string setCookie;  // empty = no Set-Cookie line
    std::string allow;      // the methods a 405 answer names; empty = no Allow line
    std::string contentSecurityPolicy;  // empty = the default: everything from this server only
    std::vector<std::pair<std::string, std::string>> headers;  // more lines, in this order
};

// An "application/json" answer.
HttpResponse jsonResponse(std::string body, int status = 200);

// "HTTP/1.1 ..." with the status line, the fixed headers (the page may load only from this
// server, never be framed, cached or sniffed), the response's own lines and the body, in one
// string.
std::string serializeResponse(const HttpResponse& response);

// The value of header `name` (lower case) without trailing blanks; empty when absent.
std::string_view headerValue(const HttpRequest& request, const std::string& name);
// ASCII letters compared without case.
bool equalNoCase(std::string_view a, std::string_view b);
// A browser names the page a request comes from in Origin; a door's own pages are at
// http://<Host>, or https://<Host> behind a TLS proxy that says so in X-Forwarded-Proto (a
// header no other site's page can add without a preflight no door grants). A request without
// Origin comes from no page (curl, scripts, desktop tools) and passes.
bool fromOwnOrigin(const HttpRequest& request);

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
