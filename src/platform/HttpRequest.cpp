/*
 * Parses one HTTP/1.1 request incrementally and serializes answers. feed walks the head byte by
 * byte into line_. endLine splits the request line and passes each header line to takeHeader, and
 * a blank line either starts a fixed-length body or calls complete. finish closes out a request
 * when the peer stops sending. Caps on line length, head size and header count turn excess into
 * Invalid. The free helpers decode forms and queries, read headers, check Origin and build a
 * response with a fixed set of protective headers.
 */
#include "platform/HttpRequest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

namespace Brimwell {

namespace {

std::string_view trimLeft(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every answer: scripts, styles, images and calls only from this server, no inline script, no
// framing; nothing kept in a cache (the API's answers hold secrets, the pages depend on the
// session), no guessing of content types, no address leaking to another site.
constexpr std::string_view kDefaultPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr std::string_view kLockedDown =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n"
    "Cache-Control: no-store\r\n";

const char* reasonPhrase(int status) {
    switch (status) {
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 426: return "Upgrade Required";
        default: return "OK";
    }
}

// A whole decimal number in int range (a sign allowed, trailing blanks ignored).
bool parseContentLength(std::string_view text, int& value) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Trailing blanks are trimmed and one leading plus is dropped. from_chars must then consume
    // the rest and fit an int, so "+42" gives 42, while "4x" or "99999999999" fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

HttpResponse jsonResponse(std::string body, int status) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = "application/json";
    return response;
}

std::string serializeResponse(const HttpResponse& response) {
    std::string out;
    out.reserve(160 + kLockedDown.size() + response.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reasonPhrase(response.status);
    out += "\r\nContent-Type: ";
    out += response.contentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\nConnection: close\r\n";
    if (!response.setCookie.empty()) {
        out += "Set-Cookie: ";
        out += response.setCookie;
        out += "\r\n";
    }
    if (!response.allow.empty()) {
        out += "Allow: ";
        out += response.allow;
        out += "\r\n";
    }
    out += "Content-Security-Policy: ";
    // A response may replace the policy wholesale; the other locked-down headers are sent
    // regardless.
    out += response.contentSecurityPolicy.empty() ? kDefaultPolicy : response.contentSecurityPolicy;
    out += "\r\n";
    out += kLockedDown;
    for (const auto& [name, value] : response.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    out += response.body;
    return out;
}

// Looks up the lower-case name. takeHeader already stripped leading blanks, so only trailing ones
// are cut here.
std::string_view headerValue(const HttpRequest& request, const std::string& name) {
    const auto it = request.headers.find(name);
    if (it == request.headers.end()) return {};
    std::string_view value = it->second;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool fromOwnOrigin(const HttpRequest& request) {
    if (!request.headers.contains("origin")) return true;
    const std::string_view host = headerValue(request, "host");
    if (host.empty()) return false;
    const std::string_view scheme =
        equalNoCase(headerValue(request, "x-forwarded-proto"), "https") ? "https://" : "http://";
    const std::string_view origin = headerValue(request, "origin");
    return origin.size() == scheme.size() + host.size() && equalNoCase(origin.substr(0, scheme.size()), scheme) &&
           equalNoCase(origin.substr(scheme.size()), host);
}

std::string urlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits on ampersands and skips empty pieces. A name without '=' maps to an empty value, and a
// repeated name keeps its last value: a=1&&b&a=2 gives a=2 and b empty.
std::unordered_map<std::string, std::string> parseForm(std::string_view body) {
    std::unordered_map<std::string, std::string> form;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view piece = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            form[urlDecode(piece)] = "";
        } else {
            form[urlDecode(piece.substr(0, eq))] = urlDecode(piece.substr(eq + 1));
        }
    }
    return form;
}

// Body bytes are copied in bulk. Head bytes go one at a time, so each line's length and the head's
// total can be checked before appending. Every CR is dropped wherever it appears, and LF ends a
// line.
HttpRequestParser::Status HttpRequestParser::feed(std::string_view bytes) {
    size_t i = 0;
    while (status_ == Status::NeedMore && i < bytes.size()) {
        if (stage_ == Stage::Body) {
            // Takes the smaller of what remains of the input and what remains of the declared
            // length. With Content-Length 10, 4 bytes held and 20 offered, 6 are taken and the
            // rest is ignored once the request completes.
            const size_t take = std::min(bytes.size() - i, static_cast<size_t>(contentLength_) - request_.body.size());
            request_.body.append(bytes.substr(i, take));
            i += take;
            if (request_.body.size() == static_cast<size_t>(contentLength_)) complete();
            continue;
        }
        const char c = bytes[i++];
        if (c == '\n') {
            endLine();
        } else if (c != '\r') {
            // line_ is checked before the append, so a line holds at most kMaxLine characters;
            // headBytes_ counts every kept head byte across all lines.
            if (line_.size() == kMaxLine || ++headBytes_ > kMaxHead) {
                status_ = Status::Invalid;
                break;
            }
            line_ += c;
        }
    }
    return status_;
}

HttpRequestParser::Status HttpRequestParser::finish() {
    if (status_ != Status::NeedMore) return status_;
    // Nothing, or only part of the request line, arrived, so there is no request to answer.
    if (stage_ == Stage::RequestLine) {
        status_ = Status::Empty;
    } else {
        complete();  // headers so far, body as far as it came
    }
    return status_;
}

void HttpRequestParser::endLine() {
    const std::string line = std::move(line_);
    line_.clear();
    if (stage_ == Stage::RequestLine) {
        // A blank first line counts as no request at all.
        if (line.empty()) {
            status_ = Status::Empty;
            return;
        }
        std::string_view rest = trimLeft(line);
        // Takes the next blank-separated word; anything after the path is left unread.
        const auto word = [&rest] {
            const size_t end = rest.find_first_of(" \t");
            const std::string_view w = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : trimLeft(rest.substr(end));
            return std::string(w);
        };
        request_.method = word();
        request_.path = word();
        if (const size_t q = request_.path.find('?'); q != std::string::npos) {
            request_.query = parseForm(std::string_view(request_.path).substr(q + 1));
            request_.path.resize(q);
        }
        stage_ = Stage::Headers;
        return;
    }
    if (line.empty()) {
        const auto it = request_.headers.find("content-length");
        // An absent Content-Length leaves the length at 0; one that is present but does not parse
        // makes the whole request Invalid.
        if (it != request_.headers.end() && !parseContentLength(it->second, contentLength_)) {
            status_ = Status::Invalid;
            return;
        }
        // Only lengths from 1 to kMaxBody are read as a body; zero, negative or larger lengths
        // complete the request at once with an empty body.
        if (contentLength_ >= 1 && contentLength_ <= kMaxBody) {
            request_.body.reserve(static_cast<size_t>(contentLength_));
            stage_ = Stage::Body;
        } else {
            complete();
        }
        return;
    }
    // Counted before takeHeader, so lines it ignores for lacking a colon still count toward
    // kMaxHeaders.
    if (++headerCount_ > kMaxHeaders) {
        status_ = Status::Invalid;
        return;
    }
    takeHeader(line);
}

void HttpRequestParser::takeHeader(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    const std::string_view value = trimLeft(line.substr(colon + 1));
    if (name == "cookie") {
        // Within one header the last value wins; a name an earlier header set keeps its value.
        std::unordered_map<std::string, std::string> these;
        std::string_view rest = value;
        while (true) {
            const size_t semi = rest.find(';');
            const std::string_view piece = trimLeft(rest.substr(0, semi));
            const size_t eq = piece.find('=');
            these[std::string(piece.substr(0, eq))] =
                eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
            if (semi == std::string_view::npos) break;
            rest = rest.substr(semi + 1);
        }
        // emplace never overwrites. With a=1 in one Cookie header and a=2; a=3 in a later one, the
        // result is a=1.
        for (auto& [cookie, cookieValue] : these) request_.cookies.emplace(cookie, std::move(cookieValue));
    }
    request_.headers[std::move(name)] = std::string(value);
}

void HttpRequestParser::complete() {
    // The body is parsed as a form whatever its content type, including a partial body left by
    // finish.
    request_.form = parseForm(request_.body);
    stage_ = Stage::Done;
    status_ = Status::Complete;
}

}  // namespace Brimwell
