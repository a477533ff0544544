/*
 * Drives the incremental HTTP request parser and the response serializer. Every parse case is fed
 * whole and then one byte at a time, and both runs must yield the same request. finish() stands
 * for the peer closing, which separates Complete, NeedMore, Empty and Invalid. Limits on line
 * length, header count, total header bytes and Content-Length are probed at their boundaries.
 * Serialized responses are compared byte for byte, the fixed security headers included.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/HttpRequest.h"

namespace Brimwell {
namespace {

using Status = HttpRequestParser::Status;

// Returns the parser by value so callers can read both status() and request(). Passing close =
// false leaves the connection open, which shows what the parser decides before the peer closes.
HttpRequestParser parseAll(const std::string& raw, bool close = true) {
    HttpRequestParser parser;
    parser.feed(raw);
    if (close) parser.finish();
    return parser;
}

TEST(HttpRequestParser, ParsesLikeTheBrowserSends) {
    struct Case {
        const char* name;
        std::string raw;
        std::function<void(const HttpRequest&)> check;
    };
    const Case cases[] = {
        {"CR LF lines", "POST /api/login?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
         [](const HttpRequest& r) {
             EXPECT_EQ(r.method, "POST");
             EXPECT_EQ(r.path, "/api/login");
             EXPECT_EQ(r.headers.at("host"), "a");
             EXPECT_TRUE(r.form.empty());
         }},
        {"the query decoded like a form, apart from it",
         "GET /api/history?vserver=1&minutes=6%30&x&vserver=2?&m=a+b HTTP/1.1\r\n\r\n",
         [](const HttpRequest& r) {
             EXPECT_EQ(r.path, "/api/history");
             // "%30" decodes to '0', giving "60". Only the first '?' splits the path from the
             // query, so a later '?' is data ("2?"). The repeated vserver keeps its last value. A
             // bare "x" maps to "". '+' becomes a space.
             EXPECT_EQ(r.query, (std::unordered_map<std::string, std::string>{
                                    {"vserver", "2?"}, {"minutes", "60"}, {"x", ""}, {"m", "a b"}}));
             // The query lands only in `query`; it never fills the form of a GET.
             EXPECT_TRUE(r.form.empty());
         }},
        {"bare LF lines", "POST /api/login?x=1 HTTP/1.1\nHost: a\n\n",
         [](const HttpRequest& r) {
             EXPECT_EQ(r.path, "/api/login");
             EXPECT_EQ(r.headers.at("host"), "a");
         }},
        {"names lower-cased, blanks trimmed, last wins, no colon ignored",
         "GET / HTTP/1.1\r\nX-Thing:\t  one\r\nx-thing: two\r\nno colon here\r\nEmpty:\r\n\r\n",
         [](const HttpRequest& r) {
             // Names are lower-cased, so X-Thing and x-thing are one header and the later value
             // wins. The tab and spaces before "one" are trimmed.
             EXPECT_EQ(r.headers.at("x-thing"), "two");
             EXPECT_EQ(r.headers.at("empty"), "");
             // Only x-thing and empty remain; the line without a colon adds nothing.
             EXPECT_EQ(r.headers.size(), 2u);
         }},
        {"two Cookie headers: the first keeps a name, within one header the last wins",
         "GET / HTTP/1.1\r\nCookie: a=1; b=2; b=3\r\nCookie: a=9;\tc\r\n\r\n",
         [](const HttpRequest& r) {
             // The first Cookie header's a=1 survives the second header's a=9. Within one header,
             // b=3 overrides b=2. A piece without '=' such as "c" maps to "" once the tab before
             // it is trimmed.
             EXPECT_EQ(r.cookies.at("a"), "1");
             EXPECT_EQ(r.cookies.at("b"), "3");
             EXPECT_EQ(r.cookies.at("c"), "");
         }},
        {"form: repeated name, piece without '=', escapes, plus, lone percent",
         "POST / HTTP/1.1\r\nContent-Length: 61\r\n\r\nx=1&x=2&flag&a=%41%6a+b&p=100%&q=%4&r=%zz&%6E%61me=v%3D&t=a=b",
         [](const HttpRequest& r) {
             EXPECT_EQ(r.form.at("x"), "2");
             EXPECT_EQ(r.form.at("flag"), "");
             // %41 gives 'A', lower-case hex %6a gives 'j', and '+' gives a space.
             EXPECT_EQ(r.form.at("a"), "Aj b");
             // A malformed escape stays literal: a lone '%', a single hex digit ("%4") and non-hex
             // digits ("%zz") are all kept as written.
             EXPECT_EQ(r.form.at("p"), "100%");
             EXPECT_EQ(r.form.at("q"), "%4");
             EXPECT_EQ(r.form.at("r"), "%zz");
             // Names are decoded too: %6E%61 gives "na", and %3D in the value gives '='.
             EXPECT_EQ(r.form.at("name"), "v=");
             // Only the first '=' splits the name from the value.
             EXPECT_EQ(r.form.at("t"), "a=b");
         }},
        {"body is exactly content-length bytes", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1&b=2",
         [](const HttpRequest& r) {
             // Only the first 3 bytes are read as the body, so "&b=2" never reaches the form.
             EXPECT_EQ(r.body, "a=1");
             EXPECT_EQ(r.form.count("b"), 0u);
         }},
        {"length 0, negative or over 65536 leaves the body unread",
         "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\na=1", [](const HttpRequest& r) { EXPECT_EQ(r.body, ""); }},
        {"negative length", "POST / HTTP/1.1\r\ncontent-length: -4\r\n\r\na=1",
         [](const HttpRequest& r) { EXPECT_EQ(r.body, ""); }},
        {"a body cut short is what arrived", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\na=1",
         [](const HttpRequest& r) { EXPECT_EQ(r.form.at("a"), "1"); }},
        {"headers ended by the peer closing", "GET /panel HTTP/1.1\r\nCookie: bw_panel_sess=t\r\n",
         [](const HttpRequest& r) { EXPECT_EQ(r.cookies.at("bw_panel_sess"), "t"); }},
        {"request line of one word", "GET\r\n\r\n", [](const HttpRequest& r) { EXPECT_EQ(r.path, ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequestParser whole = parseAll(c.raw);
        ASSERT_EQ(whole.status(), Status::Complete);
        c.check(whole.request());
        // Bytes arriving one at a time give the same request.
        HttpRequestParser drip;
        // Feeding one byte per call checks that no state is lost when a line ending, a header or
        // the body is split across reads.
        for (char ch : c.raw) drip.feed(std::string_view(&ch, 1));
        drip.finish();
        ASSERT_EQ(drip.status(), Status::Complete);
        c.check(drip.request());
    }
}

TEST(HttpRequestParser, CompleteWithoutWaitingForTheClose) {
    // A blank line ends a request without a body. A body completes once its length arrives. One
    // byte short stays NeedMore while the connection is open.
    EXPECT_EQ(parseAll("GET / HTTP/1.1\r\n\r\n", false).status(), Status::Complete);
    EXPECT_EQ(parseAll("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", false).status(), Status::Complete);
    EXPECT_EQ(parseAll("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\na", false).status(), Status::NeedMore);
}

TEST(HttpRequestParser, NoRequestLineGetsNoAnswer) {
    // Nothing, a lone blank line, and a request line cut off by the close all report Empty.
    EXPECT_EQ(parseAll("").status(), Status::Empty);
    EXPECT_EQ(parseAll("\r\n").status(), Status::Empty);
    EXPECT_EQ(parseAll("GET / HTTP/1.1").status(), Status::Empty);  // closed before the line ended
}

TEST(HttpRequestParser, LimitsAndMalformedLengthsAreRefused) {
    // "X: " adds 3 characters, so this header line is exactly kMaxLine characters without its line
    // ending. Likewise "GET /" (5) plus kMaxLine - 5 reaches the limit and is accepted, while
    // kMaxLine - 4 is one over and refused.
    const std::string line8k(HttpRequestParser::kMaxLine - 3, 'a');
    std::string headers100, headers101;
    // 100 headers are accepted; adding one more makes 101 and is Invalid.
    for (int i = 0; i < 100; ++i) headers100 += "h" + std::to_string(i) + ": v\r\n";
    headers101 = headers100 + "x: y\r\n";
    struct Case {
        std::string raw;
        Status expected;
    };
    const Case cases[] = {
        {"GET /" + std::string(HttpRequestParser::kMaxLine - 5, 'a') + "\r\n\r\n", Status::Complete},
        {"GET /" + std::string(HttpRequestParser::kMaxLine - 4, 'a') + "\r\n\r\n", Status::Invalid},
        {"GET / HTTP/1.1\r\nX: " + line8k + "\r\n\r\n", Status::Complete},
        {"GET / HTTP/1.1\r\nX: " + line8k + "a\r\n\r\n", Status::Invalid},
        {"GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n", Status::Invalid},
        {"GET / HTTP/1.1\r\n" + headers100 + "\r\n", Status::Complete},
        {"GET / HTTP/1.1\r\n" + headers101 + "\r\n", Status::Invalid},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", Status::Invalid},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", Status::Invalid},
        {"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", Status::Invalid},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", Status::Invalid},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Status::Complete},
        {"POST / HTTP/1.1\r\nContent-Length: +1 \r\n\r\nx", Status::Complete},
    };
    // SCOPED_TRACE(i) tags any failure with its case index. Note that "99999999999" is refused
    // outright, whereas 65537 earlier parses and merely leaves the body unread. A leading '+' and
    // a trailing blank are accepted.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parseAll(cases[i].raw).status(), cases[i].expected);
    }
    // Many short headers still end at the total cap, well before memory runs out.
    std::string flood = "GET / HTTP/1.1\r\n";
    HttpRequestParser parser;
    parser.feed(flood);
    // Feeding stops as soon as the status leaves NeedMore. The parser must turn Invalid within
    // these 10000 lines of 6 bytes each.
    for (int i = 0; i < 10000 && parser.status() == Status::NeedMore; ++i) parser.feed("a: b\r\n");
    EXPECT_EQ(parser.status(), Status::Invalid);
}

TEST(HttpResponse, FramingAndReasonPhrases) {
    // These headers follow every response, in this order, after the framing headers.
    const std::string lockedDown =
        "Content-Security-Policy: default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
        "Cache-Control: no-store\r\n";
    HttpResponse r;
    r.body = "{\"ok\":true,\"data\":null}";
    r.contentType = "application/json";
    r.setCookie = "bw_panel_sess=; Path=/; Max-Age=0";
    // Status defaults to 200. Content-Length 23 is the length of {"ok":true,"data":null}.
    // Set-Cookie comes after Connection.
    EXPECT_EQ(serializeResponse(r),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\nConnection: close\r\n"
              "Set-Cookie: bw_panel_sess=; Path=/; Max-Age=0\r\n" +
                  lockedDown + "\r\n{\"ok\":true,\"data\":null}");
    // Clearing setCookie drops that header. Allow, when set, also goes after Connection.
    r.setCookie.clear();
    r.allow = "POST";
    r.status = 405;
    EXPECT_EQ(serializeResponse(r),
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
              "Connection: close\r\nAllow: POST\r\n" +
                  lockedDown + "\r\n{\"ok\":true,\"data\":null}");
    for (const auto& [status, line] : {std::pair{302, "HTTP/1.1 302 Found\r\n"},
                                       {400, "HTTP/1.1 400 Bad Request\r\n"},
                                       {401, "HTTP/1.1 401 Unauthorized\r\n"},
                                       {403, "HTTP/1.1 403 Forbidden\r\n"},
                                       {404, "HTTP/1.1 404 Not Found\r\n"},
                                       {500, "HTTP/1.1 500 OK\r\n"}}) {
        // With no contentType set, the serializer writes text/html; charset=utf-8. "Not found" is
        // 9 bytes.
        HttpResponse plain;
        plain.status = status;
        plain.body = "Not found";
        EXPECT_EQ(serializeResponse(plain), std::string(line) +
                                                "Content-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
                                                "Connection: close\r\n" +
                                                lockedDown + "\r\nNot found");
    }
}

}  // namespace
}  // namespace Brimwell
