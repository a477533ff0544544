/*
 * Runs each HTTP(S) request on its own curl easy handle, driven by its own multi handle, so the
 * calling thread can check the abort flag between short waits. Each call builds its handles,
 * header list and body sink locally. It then loops curl_multi_perform and curl_multi_poll until
 * the transfer ends, is aborted or fails, and maps curl's result, the overflow flag and the status
 * code into an HttpResult. Attached lives in an inner scope, so the easy handle leaves the multi
 * handle before either is cleaned up.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace Brimwell {

namespace {

constexpr const char* kUserAgent = "Brimwell-Server/1.0";
constexpr long kPollSliceMs = 50;  // how quickly an abort is noticed

struct Sink {
    std::string* body;
    size_t limit;
    bool overflow = false;
};

// Appends each chunk unless it would push the body past the limit. For example, with a 65536 limit
// and 65000 bytes kept, a 1000-byte chunk fails 1000 > 536, which sets overflow and refuses the
// chunk.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (n > sink->limit - sink->body->size()) {
        sink->overflow = true;
        return 0;  // CURLE_WRITE_ERROR ends the transfer
    }
    sink->body->append(data, n);
    return n;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Owns the easy handle's membership in the multi handle, so it is removed on every path.
class Attached {
public:
    // ok_ records whether the add succeeded, so the destructor removes only a handle that was
    // really added.
    Attached(CURLM* multi, CURL* easy)
        : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
    ~Attached() {
        if (ok_) curl_multi_remove_handle(multi_, easy_);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    bool ok() const { return ok_; }

private:
    CURLM* multi_;
    CURL* easy_;
    bool ok_;
};

}  // namespace

void HttpClient::globalInit() {
    static std::once_flag once;
    // call_once runs curl_global_init a single time even when several threads race into request.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResult HttpClient::request(std::string_view method, const std::string& url, std::string_view body,
                               const std::atomic<bool>* abort) const {
    globalInit();
    HttpResult response;
    // Declared before the handles that use them, so they outlive the transfer.
    Sink sink{&response.body, options_.maxBody};
    const std::string methodText(method);
    std::unique_ptr<curl_slist, ListDeleter> headers;
    const auto addHeader = [&](const char* line) {
        // The list's head never moves once it exists.
        curl_slist* head = curl_slist_append(headers.get(), line);
        if (head != nullptr && !headers) headers.reset(head);
    };

    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!multi || !easy) {
        response.error = "cannot create a curl handle";
        return response;
    }
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which matters because requests run on
    // many threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // A body over 1 KiB would otherwise wait for a "100 Continue" that simple servers never send.
    addHeader("Expect:");
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
        if (!body.empty()) {
            addHeader("Content-Type: application/json");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // curl does not copy POSTFIELDS, so the caller's body must stay alive until the
            // transfer below ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        }
    }
    // If every append failed the list is null, and curl then sends only its default headers.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode result = CURLE_OK;
    bool finished = false;
    {
        Attached attached(multi.get(), h);
        if (!attached.ok()) {
            response.error = "cannot start the transfer";
            return response;
        }
        while (true) {
            // The flag is read once per pass, and each pass waits at most kPollSliceMs, which
            // bounds how late an abort takes effect.
            if (abort != nullptr && abort->load()) {
                response.error = "aborted";
                break;
            }
            int active = 0;
            if (curl_multi_perform(multi.get(), &active) != CURLM_OK) {
                response.error = "transfer failed";
                break;
            }
            // With no running transfer left, the done message, if one is queued, carries curl's
            // result code.
            if (active == 0) {
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                    if (message->msg == CURLMSG_DONE) {
                        result = message->data.result;
                        finished = true;
                    }
                }
                if (!finished) response.error = "transfer ended without a result";
                break;
            }
            if (curl_multi_poll(multi.get(), nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
                response.error = "transfer failed";
                break;
            }
        }
        // Read even after an abort or a failure; it stays 0 when no status line arrived.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    }
    if (finished) {
        if (result == CURLE_OK) {
            response.transferred = true;
        } else if (sink.overflow) {
            response.error = "answer longer than " + std::to_string(options_.maxBody) + " bytes";
        } else {
            response.error = curl_easy_strerror(result);
        }
    }
    // A partial body is never handed back; only a fully transferred answer keeps its bytes.
    if (!response.transferred) response.body.clear();
    return response;
}

}  // namespace Brimwell
