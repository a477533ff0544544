// HttpClient: one blocking HTTP(S) request at a time over libcurl, with finite timeouts, a cap
// on the answer it keeps, and an optional flag that aborts a request in flight.
// Stateless apart from its options: any thread may use one instance concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace Brimwell {

struct HttpResult {
    bool transferred = false;  // sent and a whole answer received
    long status = 0;           // 0 when no status line arrived
    std::string body;
    std::string error;  // why the transfer failed, for logs

    bool success() const { return transferred && status >= 200 && status <= 299; }
};

class HttpClient {
public:
    struct Options {
        std::string caFile;  // CA bundle replacing the system one; empty = system bundle
        std::chrono::milliseconds connectTimeout{5000};
        std::chrono::milliseconds totalTimeout{10000};
        size_t maxBody = 64 * 1024;  // a longer answer fails the request
    };

    HttpClient() = default;
    explicit HttpClient(Options options) : options_(std::move(options)) {}

    // libcurl's process-wide set-up; the entry calls it before any thread starts.
    static void globalInit();

    // `method` is GET, POST, DELETE, ...; a non-empty body on a non-GET request is sent as
    // application/json. Only http and https URLs are fetched; redirects are not followed.
    // When `abort` turns true the request ends within about 50 ms, failed.
    HttpResult request(std::string_view method, const std::string& url, std::string_view body = {},
                       const std::atomic<bool>* abort = nullptr) const;

    const Options& options() const { return options_; }

private:
    Options options_;
};

}  // namespace Brimwell
