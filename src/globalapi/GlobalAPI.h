// GlobalAPI: the directory-service client. Finds the public address, registers the main
// server and the secondary virtual servers, sends heartbeats from its own thread and
// unregisters at stop. start/addSecondary run on the start-up thread, stop on any thread;
// owned by the DirectoryDoor, which writes the two counters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/HttpClient.h"

namespace Brimwell {

class Config;

class GlobalAPI {
public:
    using IconBanner = std::pair<std::string, std::string>;  // icon URL, banner URL
    using IconBannerProvider = std::function<IconBanner()>;
    using UsersProvider = std::function<uint32_t()>;

    struct Secondary {
        std::string name;
        uint16_t port = 0;
        int32_t maxSlots = 0;
        UsersProvider users;
        IconBannerProvider iconBanner;
    };

    // Where the requests go: the directory base URL (+ "/api/..."), the address-echo services
    // tried in order after the directory's own, and an optional CA bundle for https.
    struct Endpoints {
        std::string directoryUrl = "https://directory.brimwell.net";
        std::vector<std::string> ipEchoUrls = {"https://api.ipify.org/?format=json", "https://ipv4.icanhazip.com/"};
        std::string caFile;

        // "globalApi.directoryUrl", "globalApi.ipEchoUrls", "globalApi.caFile"; a missing key
        // or a value of the wrong type keeps the default.
        static Endpoints fromConfig(const Config& config);
    };

    // What one register or heartbeat body says about one listed server.
    struct Listing {
        std::string name;
        std::string ip;
        uint16_t port = 0;
        std::string description;
        std::string country;
        int64_t currentUsers = 0;
        int64_t maxSlots = 0;
        bool listed = true;
        std::string iconUrl;
        std::string bannerUrl;
        int64_t totalSlotsConfigured = 0;  // heartbeat only
    };

    std::atomic<uint32_t> currentUsers{0};
    std::atomic<uint32_t> totalSlotsConfigured{0};

    GlobalAPI() = default;
    ~GlobalAPI();
    GlobalAPI(const GlobalAPI&) = delete;
    GlobalAPI& operator=(const GlobalAPI&) = delete;

    void setEndpoints(Endpoints endpoints);  // before start
    // Detects the address when `publicIpSetting` is "auto" or empty, registers, and starts
    // the heartbeat thread. Failures are logged; the server runs on unlisted.
    void start(std::string name, std::string publicIpSetting, uint16_t port, int32_t maxSlots, std::string description,
               std::string country, bool listed);
    void setIconBannerProvider(IconBannerProvider provider);
    void addSecondary(Secondary secondary);
    // Ends the heartbeats and starts the unregister requests in the background; returns at
    // once. Idempotent.
    void stop();
    // Waits until a stop under way has sent its unregister requests, at most `grace`.
    // True when nothing is left in flight.
    bool waitForUnregister(std::chrono::milliseconds grace);

    bool running() const { return running_.load(); }
    const std::string& publicIp() const { return publicIp_; }  // after start

    void setHeartbeatIntervalForTest(std::chrono::milliseconds interval) { heartbeatInterval_ = interval; }
    void setHttpTimeoutsForTest(std::chrono::milliseconds connect, std::chrono::milliseconds total);

    // The address in a detection answer: the text between the two double quotes after "ip",
    // or else the whole text without trailing line breaks and spaces. Only a numeric IPv4 or
    // IPv6 address is accepted.
    static std::optional<std::string> extractAddress(std::string_view text);
    static std::string registerBody(const Listing& listing);
    static std::string heartbeatBody(const Listing& listing);
    static std::string unregisterBody(std::string_view ip, uint16_t port);

private:
    enum class Unregister { None, Pending, Done };

    std::optional<std::string> detectPublicIp();
    HttpResult send(std::string_view method, std::string_view path, const std::string& body,
                    const std::atomic<bool>* abort) const;
    IconBanner mainIconBanner() const;
    Listing mainListing() const;
    Listing secondaryListing(const Secondary& secondary) const;
    void heartbeatLoop();
    void sendHeartbeats();

    Endpoints endpoints_;
    HttpClient http_;
    std::chrono::milliseconds heartbeatInterval_{std::chrono::seconds(30)};

    // Written by start before the heartbeat thread exists; read-only afterwards.
    std::string name_;
    std::string publicIp_;
    uint16_t port_ = 0;
    int32_t maxSlots_ = 32;
    std::string description_;
    std::string country_;
    bool listed_ = true;

    mutable std::mutex providerMutex_;
    IconBannerProvider iconBanner_;

    std::mutex secondariesMutex_;  // held by the heartbeat thread across the secondaries' heartbeats
    std::vector<Secondary> secondaries_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};  // aborts a heartbeat request in flight
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread heartbeat_;

    std::mutex unregisterMutex_;
    std::condition_variable unregisterChanged_;
    Unregister unregister_ = Unregister::None;
    std::atomic<bool> abandonUnregister_{false};
    std::thread unregisterThread_;
};

}  // namespace Brimwell
