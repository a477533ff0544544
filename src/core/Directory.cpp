// Start-up of the directory client: what the Server tells GlobalAPI about itself.
#include "core/Server.h"

namespace Brimwell {

namespace {

GlobalAPI::IconBanner iconBannerOf(const std::shared_ptr<VirtualServer>& vs) {
    if (!vs) return {};
    DB::ServerSettings settings = vs->getServerSettings();
    return {std::move(settings.icon_url), std::move(settings.banner_url)};
}

}  // namespace

void Server::startDirectoryClient() {
    std::string name = "Brimwell Server";
    int32_t maxSlots = 32;
    {
        std::lock_guard lock(vsMutex_);
        if (!virtualServers_.empty()) {
            name = virtualServers_.front()->config().name;
            maxSlots = virtualServers_.front()->config().maxSlots;
        }
    }
    globalApi_.setEndpoints(GlobalAPI::Endpoints::fromConfig(config_));
    // Installed before start, so the first registration already carries icon and banner.
    // The settings are read after vsMutex is released: they may come from a database.
    globalApi_.setIconBannerProvider([this] {
        std::shared_ptr<VirtualServer> first;
        {
            std::lock_guard lock(vsMutex_);
            if (!virtualServers_.empty()) first = virtualServers_.front();
        }
        return iconBannerOf(first);
    });
    globalApi_.start(name, config_.getString("globalApi.publicIp", "auto"), tcpPort_, maxSlots,
                     config_.getString("globalApi.description", ""), config_.getString("globalApi.country", "DE"),
                     config_.getBool("globalApi.listed"));

    std::vector<GlobalAPI::Secondary> secondaries;
    {
        std::lock_guard lock(vsMutex_);
        for (size_t i = 1; i < virtualServers_.size(); ++i) {
            const auto& vs = virtualServers_[i];
            if (vs->config().tcpPort == 0) continue;
            // Weak: a virtual server removed later must not be kept alive by its listing.
            const std::weak_ptr<VirtualServer> weak = vs;
            secondaries.push_back({vs->config().name, vs->config().tcpPort, vs->config().maxSlots,
                                   [weak] {
                                       const auto alive = weak.lock();
                                       return alive ? alive->clientCount() : 0u;
                                   },
                                   [weak] { return iconBannerOf(weak.lock()); }});
        }
    }
    for (auto& secondary : secondaries) globalApi_.addSecondary(std::move(secondary));
}

}  // namespace Brimwell
