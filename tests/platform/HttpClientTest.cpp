// HttpClient against local stubs: what goes on the wire, what comes back, and the bounds
// (answer size, time, abort, certificate checks).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/HttpClient.h"
#include "support/HttpStub.h"
#include "support/TempDir.h"

using namespace Brimwell;
using namespace Brimwell::Test;
using namespace std::chrono_literals;

namespace {

// Builds a client whose connect and total timeouts are both `total`, so every request in these
// tests ends within that bound. `maxBody` caps the accepted answer size, and `caFile` is passed
// straight into the options.
HttpClient quickClient(std::chrono::milliseconds total = 2s, size_t maxBody = 64 * 1024, std::string caFile = "") {
    HttpClient::Options options;
    options.totalTimeout = total;
    options.connectTimeout = total;
    options.maxBody = maxBody;
    options.caFile = std::move(caFile);
    return HttpClient(options);
}

template <typename F>
std::chrono::milliseconds timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST(HttpClient, MethodsHeadersAndBodies) {
    // The stub echoes each request body behind "answer:" and replies 404 only for /missing, 201
    // otherwise. One exchange therefore checks the outgoing body, the returned body and the status
    // together.
    HttpStub stub([](const StubRequest& r) { return StubReply{r.path == "/missing" ? 404 : 201, "answer:" + r.body}; });
    const HttpClient http = quickClient();
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        long status;
        bool json;  // Content-Type: application/json sent
    };
    // In these cases `json` is true exactly where the body is non-empty: both the GET and the POST
    // to /empty carry no body and expect no Content-Type.
    const Case cases[] = {
        {"GET", "/api/myip", "", 201, false},
        {"POST", "/api/servers/register", R"({"a":1})", 201, true},
        {"DELETE", "/api/servers/unregister", R"({"ip":"x"})", 201, true},
        {"POST", "/empty", "", 201, false},
        {"POST", "/missing", std::string(3000, 'x'), 404, true},  // long bodies go without "Expect: 100-continue"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const HttpResult response = http.request(c.method, stub.url() + c.path, c.body);
        EXPECT_TRUE(response.transferred) << response.error;
        EXPECT_EQ(response.status, c.status);
        // A status below 300 counts as success: 201 gives true, 404 gives false, even though both
        // transfers completed.
        EXPECT_EQ(response.success(), c.status < 300);
        EXPECT_EQ(response.body, "answer:" + c.body);
        // The requests run one after another, so the last request the stub recorded is the one
        // this iteration just sent.
        StubRequest seen = stub.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.headers["user-agent"], "Brimwell-Server/1.0");
        EXPECT_EQ(seen.headers.count("content-type"), c.json ? 1u : 0u);
        if (c.json) {
            EXPECT_EQ(seen.headers["content-type"], "application/json");
        }
        // Checked for every case, including the 3000-byte body.
        EXPECT_EQ(seen.headers.count("expect"), 0u);
    }
}

TEST(HttpClient, AnswersLongerThanTheCapFailWithoutBeingKept) {
    HttpStub stub([](const StubRequest& r) {
        // /edge answers exactly 1000 bytes, which is the cap. /over answers 1001 bytes, one past
        // it. /huge answers 10 << 20 = 10485760 bytes, far past it.
        return StubReply{200, std::string(r.path == "/huge" ? 10 << 20 : r.path == "/edge" ? 1000 : 1001, 'a')};
    });
    const HttpClient http = quickClient(5s, 1000);
    // An answer of exactly 1000 bytes passes, so the limit is inclusive.
    EXPECT_TRUE(http.request("GET", stub.url() + "/edge").success());
    for (const char* path : {"/over", "/huge"}) {
        const HttpResult response = http.request("GET", stub.url() + path);
        EXPECT_FALSE(response.success()) << path;
        // The bytes received before the cap was passed are not handed back.
        EXPECT_TRUE(response.body.empty());
        EXPECT_NE(response.error.find("longer than 1000 bytes"), std::string::npos) << response.error;
    }
}

TEST(HttpClient, SilentServerTimesOutAndAbortEndsARequestAtOnce) {
    // The third reply field makes this a silent server, as the test name says. The request can
    // then end only through the timeout or the abort flag.
    HttpStub stub([](const StubRequest&) { return StubReply{200, "", true}; });
    const HttpClient slow = quickClient(300ms);
    HttpResult response;
    // The client's total timeout is 300 ms. The 3 s limit leaves plenty of slack for a loaded
    // machine.
    EXPECT_LT(timed([&] { response = slow.request("GET", stub.url() + "/"); }), 3s);
    EXPECT_FALSE(response.success());
    // A status of 0 means no HTTP status line was received.
    EXPECT_EQ(response.status, 0);

    // A 30 s timeout, so finishing under 3 s can only come from the abort flag.
    const HttpClient patient = quickClient(30s);
    std::atomic<bool> abort{false};
    std::thread aborter([&] {
        // The thread waits until the stub has seen the /wait request. The flag is therefore raised
        // while the request is in flight, not before it starts.
        stub.waitForRequests("/wait", 1);
        abort.store(true);
    });
    EXPECT_LT(timed([&] { response = patient.request("POST", stub.url() + "/wait", "{}", &abort); }), 3s);
    aborter.join();
    EXPECT_FALSE(response.transferred);
    EXPECT_EQ(response.error, "aborted");
}

TEST(HttpClient, RefusedConnectionsAndForeignSchemesFail) {
    const HttpClient http = quickClient();
    HttpStub stub;
    // The lambda starts a stub and destroys it, so the port it had is left with no listener and
    // the connection is refused.
    const uint16_t closedPort = [] {
        HttpStub gone;
        return gone.port();
    }();
    // Four URLs are tried: a refused port, a file URL, an ftp URL aimed at the live stub's port,
    // and a string that is not a URL.
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(closedPort) + "/", std::string("file:///etc/passwd"),
          "ftp://127.0.0.1:" + std::to_string(stub.port()) + "/", std::string("not a url")}) {
        const HttpResult response = http.request("GET", url);
        EXPECT_FALSE(response.transferred) << url;
        EXPECT_EQ(response.status, 0) << url;
        EXPECT_TRUE(response.body.empty()) << url;
    }
    // Even the ftp URL, though pointed at a live port, produced no request the stub recorded.
    EXPECT_TRUE(stub.requests().empty());
}

TEST(HttpClient, HttpsVerifiesAgainstTheGivenCaFile) {
    TempDir dir;
    // A self-signed certificate and its key are written into the temporary directory. The stub
    // then serves HTTPS with them.
    const TlsFiles tls = TlsFiles::selfSigned(dir.path().string());
    HttpStub stub([](const StubRequest&) { return StubReply{200, "secure"}; }, &tls);
    // rfind with position 0 is a starts-with test.
    ASSERT_EQ(stub.url().rfind("https://", 0), 0u);

    // The certificate itself is given as the CA file, so verification succeeds.
    const HttpResult trusted = quickClient(5s, 64 * 1024, tls.certFile).request("GET", stub.url() + "/");
    EXPECT_TRUE(trusted.success()) << trusted.error;
    EXPECT_EQ(trusted.body, "secure");

    // Without the CA file, the self-signed certificate is rejected during the handshake.
    const HttpResult untrusted = quickClient().request("GET", stub.url() + "/");
    EXPECT_FALSE(untrusted.transferred);
    EXPECT_EQ(stub.requests().size(), 1u);  // the unverified handshake never got to a request
}
