#include "globalapi/DirectoryDoor.h"

#include "server/Server.h"

namespace Brimwell {

namespace {

GlobalAPI::IconBanner iconBannerOf(const std::shared_ptr<VirtualServer>& vs) {
    if (!vs) return {};
    DB::ServerSettings settings = vs->getServerSettings();
    return {std::move(settings.icon_url), std::move(settings.banner_url)};
}

}  // namespace

DirectoryDoor::~DirectoryDoor() { globalApi_.stop(); }

void DirectoryDoor::start(Server& server) {
    globalApi_.totalSlotsConfigured.exchange(server.configuredSlots());
    std::string name = "Brimwell Server";
    int32_t maxSlots = 32;
    if (const auto first = server.firstVirtualServer()) {
        name = first->config().name;
        maxSlots = first->config().maxSlots;
    }
    const Config& config = server.config();
    globalApi_.setEndpoints(GlobalAPI::Endpoints::fromConfig(config));
    // Installed before start, so the first registration already carries icon and banner.
    // The settings are read after the registry lock is released: they may come from a database.
    globalApi_.setIconBannerProvider([&server] { return iconBannerOf(server.firstVirtualServer()); });
    globalApi_.start(name, config.getString("globalApi.publicIp", "auto"), server.tcpPort(), maxSlots,
                     config.getString("globalApi.description", ""), config.getString("globalApi.country", "DE"),
                     config.getBool("globalApi.listed"));

    const std::vector<std::shared_ptr<VirtualServer>> servers = server.listVirtualServers();
    for (size_t i = 1; i < servers.size(); ++i) {
        const auto& vs = servers[i];
        if (vs->config().tcpPort == 0) continue;
        // Weak: a virtual server removed later must not be kept alive by its listing.
        const std::weak_ptr<VirtualServer> weak = vs;
        globalApi_.addSecondary({vs->config().name, vs->config().tcpPort, vs->config().maxSlots,
                                 [weak] {
                                     const auto alive = weak.lock();
                                     return alive ? alive->clientCount() : 0u;
                                 },
                                 [weak] { return iconBannerOf(weak.lock()); }});
    }
}

void DirectoryDoor::stop() { globalApi_.stop(); }

void DirectoryDoor::clientCountChanged(uint32_t total) { globalApi_.currentUsers.exchange(total); }

}  // namespace Brimwell
