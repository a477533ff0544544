/*
 * Runs the directory-service client: it finds a public address, posts a register body for the main
 * listing, and then a worker thread posts heartbeat bodies for the main listing and each added
 * secondary once per interval. Each body is built by hand as JSON from a snapshot taken at send
 * time, and icon, banner and user counts come from providers that may throw. stop clears running_,
 * wakes and joins the heartbeat thread, and hands copied unregister bodies to a background thread.
 * waitForUnregister observes that thread's state and the destructor joins it. If start cannot find
 * an address, it returns before running_ is set, so nothing is ever sent.
 */
#include "globalapi/GlobalAPI.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/Config.h"
#include "base/JsonText.h"
#include "base/Logger.h"

namespace Brimwell {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on one condition-variable wait in heartbeatLoop, so running_ is rechecked at least
// twice a second even if a notify is missed; a 30 s interval is slept as about 60 slices.
constexpr auto kWakeSlice = std::chrono::milliseconds(500);

// Accepts only text that inet_pton parses as a numeric IPv4 or IPv6 address, so host names and
// words are rejected.
bool isNumericAddress(const std::string& text) {
    // inet_pton stops at a NUL: "1.2.3.4\0junk" would pass and announce the junk too.
    if (text.find('\0') != std::string::npos) return false;
    // in6_addr holds 16 bytes, which is enough for either family's result, so one buffer serves
    // both calls.
    in6_addr buffer{};
    return inet_pton(AF_INET, text.c_str(), &buffer) == 1 || inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

// Builds one JSON object member by member, in the order of the calls.
class JsonObject {
public:
    // Keys are appended without escaping, so callers pass plain literal keys; only values go
    // through appendJsonEscaped.
    JsonObject& text(std::string_view key, std::string_view value) {
        this->key(key);
        out_ += '"';
        appendJsonEscaped(out_, value);
        out_ += '"';
        return *this;
    }
    JsonObject& number(std::string_view key, int64_t value) {
        this->key(key);
        out_ += std::to_string(value);
        return *this;
    }
    JsonObject& boolean(std::string_view key, bool value) {
        this->key(key);
        out_ += value ? "true" : "false";
        return *this;
    }
    // An object with no members yields {}; the buffer is moved out, so this is the builder's last
    // call.
    std::string done() { return std::move(out_) + '}'; }

private:
    void key(std::string_view key) {
        // out_ starts as "{", so a size of 1 means no member has been written yet: the first key
        // gets only a quote and later keys get a leading comma, e.g.
        // text("ip","a").number("port",1) gives {"ip":"a","port":1}.
        out_ += out_.size() == 1 ? "\"" : ",\"";
        out_ += key;
        out_ += "\":";
    }
    std::string out_ = "{";
};

// Providers run user code (settings from a database): a failure counts as "nothing".
GlobalAPI::IconBanner askIconBanner(const GlobalAPI::IconBannerProvider& provider) {
    // An empty provider counts as no icon and no banner; only std::exception is caught, so other
    // throws still propagate.
    if (!provider) return {};
    try {
        return provider();
    } catch (const std::exception& e) {
        log(LogLevel::WARN, "[GlobalAPI] Icon/banner lookup failed: {}", e.what());
        return {};
    }
}

// An empty provider or a std::exception counts as zero users.
uint32_t askUsers(const GlobalAPI::UsersProvider& provider) {
    if (!provider) return 0;
    try {
        return provider();
    } catch (const std::exception& e) {
        log(LogLevel::WARN, "[GlobalAPI] User count lookup failed: {}", e.what());
        return 0;
    }
}

}  // namespace

// Starts from the struct defaults. A missing ipEchoUrls key makes resolve throw, which is caught;
// a non-array keeps the defaults. An array replaces the list and silently drops non-string
// entries, so an empty array leaves no echo services at all.
GlobalAPI::Endpoints GlobalAPI::Endpoints::fromConfig(const Config& config) {
    Endpoints endpoints;
    endpoints.directoryUrl = config.getString("globalApi.directoryUrl", endpoints.directoryUrl);
    endpoints.caFile = config.getString("globalApi.caFile", "");
    try {
        const nlohmann::json& urls = config.resolve("globalApi.ipEchoUrls");
        if (urls.is_array()) {
            endpoints.ipEchoUrls.clear();
            for (const auto& url : urls) {
                if (url.is_string()) endpoints.ipEchoUrls.push_back(url.get<std::string>());
            }
        }
    } catch (const std::exception&) {
        // missing: the defaults stay
    }
    return endpoints;
}

// stop runs first so that a running client has started its unregister thread. The abandon flag
// then skips any bodies still queued and aborts the request in flight, and the join finishes
// before the members the thread uses are destroyed.
GlobalAPI::~GlobalAPI() {
    stop();
    // The entry has had its grace period; whatever is still in flight is cut short.
    abandonUnregister_.store(true);
    if (unregisterThread_.joinable()) unregisterThread_.join();
}

void GlobalAPI::setEndpoints(Endpoints endpoints) {
    while (!endpoints.directoryUrl.empty() && endpoints.directoryUrl.back() == '/') endpoints.directoryUrl.pop_back();
    HttpClient::Options options = http_.options();
    options.caFile = endpoints.caFile;
    http_ = HttpClient(std::move(options));
    endpoints_ = std::move(endpoints);
}

// Rebuilds the client from its current options, so the caFile from setEndpoints is kept whichever
// of the two calls comes first.
void GlobalAPI::setHttpTimeoutsForTest(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    HttpClient::Options options = http_.options();
    options.connectTimeout = connect;
    options.totalTimeout = total;
    http_ = HttpClient(std::move(options));
}

std::optional<std::string> GlobalAPI::extractAddress(std::string_view text) {
    std::string candidate;
    const size_t key = text.size() > 3 ? text.find("\"ip\"") : std::string_view::npos;
    if (key != std::string_view::npos) {
        const size_t open = text.find('"', key + 4);
        // A missing opening quote leaves close at npos too, so both cases end in nullopt.
        const size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
        // An "ip" member without its closing quote is a broken answer, not a bare address.
        if (close == std::string_view::npos) return std::nullopt;
        candidate = text.substr(open + 1, close - open - 1);
    } else {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        if (text.size() < 7 || text.size() > 45 || text.find('.') == std::string_view::npos) return std::nullopt;
        candidate = text;
    }
    // An empty quoted value, as in "ip":"", is rejected here as well.
    if (candidate.empty() || !isNumericAddress(candidate)) return std::nullopt;
    return candidate;
}

// Members appear in call order. password_protected is always false, and currentUsers is whatever
// the caller put in the listing (start passes 0).
std::string GlobalAPI::registerBody(const Listing& l) {
    return JsonObject()
        .text("name", l.name)
        .text("ip", l.ip)
        .number("port", l.port)
        .text("description", l.description)
        .text("country", l.country)
        .number("current_users", l.currentUsers)
        .number("max_slots", l.maxSlots)
        .boolean("password_protected", false)
        .text("version", "1.0.0")
        .boolean("listed", l.listed)
        .text("icon_url", l.iconUrl)
        .text("banner_url", l.bannerUrl)
        .done();
}

// Unlike the register body, this one omits country and carries total_slots_configured.
std::string GlobalAPI::heartbeatBody(const Listing& l) {
    return JsonObject()
        .text("ip", l.ip)
        .number("port", l.port)
        .text("name", l.name)
        .text("description", l.description)
        .number("current_users", l.currentUsers)
        .number("max_slots", l.maxSlots)
        .boolean("listed", l.listed)
        .number("total_slots_configured", l.totalSlotsConfigured)
        .text("icon_url", l.iconUrl)
        .text("banner_url", l.bannerUrl)
        .done();
}

std::string GlobalAPI::unregisterBody(std::string_view ip, uint16_t port) {
    return JsonObject().text("ip", ip).number("port", port).done();
}

// Joins the base URL and path and forwards the abort flag to the HTTP client. A failure is logged
// only at DEBUG, and each caller decides whether to warn.
HttpResult GlobalAPI::send(std::string_view method, std::string_view path, const std::string& body,
                           const std::atomic<bool>* abort) const {
    const std::string url = endpoints_.directoryUrl + std::string(path);
    HttpResult response = http_.request(method, url, body, abort);
    if (!response.success()) {
        log(LogLevel::DEBUG, "[GlobalAPI] {} {}: HTTP {} {}", method, url, response.status, response.error);
    }
    return response;
}

// The directory's own echo is tried first, then each configured echo URL in order. Echo URLs are
// requested directly rather than through send, because they are full URLs and must not get the
// directory prefix. A successful response whose body yields no address falls through to the next
// source.
std::optional<std::string> GlobalAPI::detectPublicIp() {
    log(LogLevel::INFO, "[GlobalAPI] Auto-detecting public IP via /api/myip ...");
    const HttpResult own = send("GET", "/api/myip", "", nullptr);
    if (own.success()) {
        if (auto address = extractAddress(own.body)) {
            log(LogLevel::INFO, "[GlobalAPI] Public IP {} detected via /api/myip", *address);
            return address;
        }
    }
    log(LogLevel::WARN, "[GlobalAPI] /api/myip unreachable or returned no IP — trying fallback");
    const auto& echoes = endpoints_.ipEchoUrls;
    for (size_t i = 0; i < echoes.size(); ++i) {
        const HttpResult echo = http_.request("GET", echoes[i]);
        if (echo.success()) {
            if (auto address = extractAddress(echo.body)) {
                log(LogLevel::INFO, "[GlobalAPI] Public IP {} detected via {}", *address, echoes[i]);
                return address;
            }
        }
        // The last one's failure is told by the caller's "Could not detect" line.
        if (i + 1 < echoes.size()) {
            log(LogLevel::WARN, "[GlobalAPI] Fallback {} also failed (HTTP {})", echoes[i], echo.status);
        }
    }
    return std::nullopt;
}

void GlobalAPI::start(std::string name, std::string publicIpSetting, uint16_t port, int32_t maxSlots,
                      std::string description, std::string country, bool listed) {
    name_ = std::move(name);
    port_ = port;
    maxSlots_ = maxSlots;
    description_ = std::move(description);
    country_ = std::move(country);
    listed_ = listed;
    // Any value other than "auto" or empty is taken as the address without parsing.
    if (publicIpSetting != "auto" && !publicIpSetting.empty()) {
        publicIp_ = std::move(publicIpSetting);
    } else {
        auto detected = detectPublicIp();
        if (!detected) {
            log(LogLevel::WARN,
                "[GlobalAPI] Could not detect public IP — GlobalAPI disabled. Set globalApi.publicIp manually in "
                "server.json");
            // Returning before running_ is set leaves no heartbeat thread. A later stop is then a
            // no-op, and addSecondary only stores its entry.
            return;
        }
        publicIp_ = std::move(*detected);
        log(LogLevel::INFO, "[GlobalAPI] Detected public IP: {}", publicIp_);
    }
    // Set before the register call and the thread start, so an addSecondary after start registers
    // at once.
    running_.store(true);

    Listing listing = mainListing();
    // The first registration always reports zero users, whatever the counter holds.
    listing.currentUsers = 0;
    if (send("POST", "/api/servers/register", registerBody(listing), nullptr).success()) {
        log(LogLevel::INFO, "[GlobalAPI] Server registered (ip={}, listed={})", publicIp_, listed_);
    } else {
        log(LogLevel::WARN, "[GlobalAPI] Initial registration failed – will retry on next heartbeat");
    }
    // The thread starts even when registration failed, and its heartbeats keep the listing's data
    // current.
    heartbeat_ = std::thread([this] { heartbeatLoop(); });
}

void GlobalAPI::setIconBannerProvider(IconBannerProvider provider) {
    std::lock_guard lock(providerMutex_);
    iconBanner_ = std::move(provider);
}

// The provider is copied under the lock and called outside it, so a slow database lookup never
// holds providerMutex_.
GlobalAPI::IconBanner GlobalAPI::mainIconBanner() const {
    IconBannerProvider provider;
    {
        std::lock_guard lock(providerMutex_);
        provider = iconBanner_;
    }
    return askIconBanner(provider);
}

GlobalAPI::Listing GlobalAPI::mainListing() const {
    auto [icon, banner] = mainIconBanner();
    Listing l;
    l.name = name_;
    l.ip = publicIp_;
    l.port = port_;
    l.description = description_;
    l.country = country_;
    l.currentUsers = currentUsers.load();
    l.maxSlots = maxSlots_;
    l.listed = listed_;
    l.iconUrl = std::move(icon);
    l.bannerUrl = std::move(banner);
    l.totalSlotsConfigured = totalSlotsConfigured.load();
    return l;
}

// A secondary shares the main address, country and listed flag, has an empty description, and
// reports its own maxSlots as totalSlotsConfigured.
GlobalAPI::Listing GlobalAPI::secondaryListing(const Secondary& secondary) const {
    auto [icon, banner] = askIconBanner(secondary.iconBanner);
    Listing l;
    l.name = secondary.name;
    l.ip = publicIp_;
    l.port = secondary.port;
    l.country = country_;
    l.currentUsers = askUsers(secondary.users);
    l.maxSlots = secondary.maxSlots;
    l.listed = listed_;
    l.iconUrl = std::move(icon);
    l.bannerUrl = std::move(banner);
    l.totalSlotsConfigured = secondary.maxSlots;
    return l;
}

// A registration failure here is not logged, and the entry is stored either way. Appending waits
// for secondariesMutex_, which the heartbeat thread holds through a whole round of secondary
// heartbeats.
void GlobalAPI::addSecondary(Secondary secondary) {
    if (running_.load()) {
        if (send("POST", "/api/servers/register", registerBody(secondaryListing(secondary)), nullptr).success()) {
            log(LogLevel::INFO, "[GlobalAPI] Secondary VS '{}' registered (port={})", secondary.name, secondary.port);
        }
    }
    std::lock_guard lock(secondariesMutex_);
    secondaries_.push_back(std::move(secondary));
}

void GlobalAPI::heartbeatLoop() {
    // The first heartbeat comes one interval after the thread starts, since start has just
    // registered.
    auto due = Clock::now() + heartbeatInterval_;
    while (true) {
        {
            std::unique_lock lock(wakeMutex_);
            while (running_.load()) {
                const auto now = Clock::now();
                if (now >= due) break;
                // Each wait lasts the shorter of one slice and the time left; the loop re-reads
                // the clock, so spurious wake-ups are harmless.
                wake_.wait_for(lock, std::min<Clock::duration>(kWakeSlice, due - now));
            }
        }
        // A stop during the wait exits without sending, even when the heartbeat was due.
        if (!running_.load()) return;
        // due is set before sending, so intervals run start to start: with 30 s and a 2 s round,
        // the next round begins 28 s after this one ends.
        due = Clock::now() + heartbeatInterval_;
        sendHeartbeats();
    }
}

// Sends the main listing first and then each secondary. stopRequested_ aborts a request in flight
// and skips the remaining secondaries, and failures caused by a stop are not warned about.
void GlobalAPI::sendHeartbeats() {
    const Listing main = mainListing();
    if (send("POST", "/api/servers/heartbeat", heartbeatBody(main), &stopRequested_).success()) {
        log(LogLevel::TRACE, "[GlobalAPI] Heartbeat OK (users={})", main.currentUsers);
    } else if (!stopRequested_.load()) {
        log(LogLevel::WARN, "[GlobalAPI] Heartbeat failed");
    }
    std::lock_guard lock(secondariesMutex_);
    for (const Secondary& secondary : secondaries_) {
        if (stopRequested_.load()) return;
        const std::string body = heartbeatBody(secondaryListing(secondary));
        if (!send("POST", "/api/servers/heartbeat", body, &stopRequested_).success() && !stopRequested_.load()) {
            log(LogLevel::WARN, "[GlobalAPI] Secondary VS {} heartbeat failed", secondary.port);
        }
    }
}

void GlobalAPI::stop() {
    // exchange lets only the first call while running proceed; a second call, or a start that
    // never set running_, returns here.
    if (!running_.exchange(false)) return;
    {
        std::lock_guard lock(unregisterMutex_);
        // Pending is set before the thread exists, so a waitForUnregister right after stop waits
        // instead of seeing None and returning true.
        unregister_ = Unregister::Pending;
    }
    stopRequested_.store(true);
    {
        // Taken so the wake-up cannot fall between the thread's check and its wait.
        std::lock_guard lock(wakeMutex_);
    }
    wake_.notify_all();
    // Joined before the bodies are built, so no heartbeat can follow the unregister requests.
    if (heartbeat_.joinable()) heartbeat_.join();

    // The main body comes first, followed by one body per secondary.
    std::vector<std::string> bodies{unregisterBody(publicIp_, port_)};
    {
        std::lock_guard lock(secondariesMutex_);
        for (const Secondary& secondary : secondaries_) bodies.push_back(unregisterBody(publicIp_, secondary.port));
    }
    // The thread owns copies of what it sends; only the abandon flag and the state are shared,
    // and the destructor joins it before they go.
    unregisterThread_ = std::thread(
        [this, http = http_, url = endpoints_.directoryUrl + "/api/servers/unregister", bodies = std::move(bodies)] {
            for (const std::string& body : bodies) {
                // Checked between bodies and also passed to each request, so abandoning cuts both
                // the queue and the request in flight.
                if (abandonUnregister_.load()) break;
                http.request("DELETE", url, body, &abandonUnregister_);
            }
            {
                std::lock_guard lock(unregisterMutex_);
                // Done is set whether or not the requests succeeded, so it means the attempts have
                // finished, not that the listing is gone.
                unregister_ = Unregister::Done;
            }
            unregisterChanged_.notify_all();
        });
    log(LogLevel::INFO, "[GlobalAPI] Server unregistering (background)");
}

// Returns true at once when no stop has begun (None) or when it has finished (Done), and false
// only if still Pending after grace; the predicate absorbs spurious wake-ups.
bool GlobalAPI::waitForUnregister(std::chrono::milliseconds grace) {
    std::unique_lock lock(unregisterMutex_);
    return unregisterChanged_.wait_for(lock, grace, [this] { return unregister_ != Unregister::Pending; });
}

}  // namespace Brimwell
