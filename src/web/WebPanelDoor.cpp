/*
 * Reads the panel settings from the configuration and settles the panel password whether or not
 * the panel is enabled. When enabled, it builds the history, hands it to the panel and only then
 * starts the panel. A panel that fails to bind takes its history with it. stop halts the panel
 * before the history it reads from.
 */
#include "web/WebPanelDoor.h"

#include "base/Logger.h"
#include "server/Server.h"

namespace Brimwell {

// The panel password is settled even when the panel is off; a panel that cannot start leaves
// the server running without it.
void WebPanelDoor::start(Server& server) {
    const bool panelEnabled = server.config().getBool("server.webPanel.enabled");
    const uint16_t panelPort = server.config().getPort("server.webPanel.port", 9380);
    std::string panelPassword;
    try {
        // A throw is logged and start-up carries on, with the password left as an empty string.
        panelPassword = settlePanelPassword(*server.database(), panelPort);
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "[WebPanel] Password could not be settled: {}", e.what());
    }
    if (panelEnabled) {
        history_ = std::make_unique<PanelHistory>(
            server,
            server.config().getInt("server.webPanel.historyIntervalSeconds", PanelHistory::kDefaultIntervalSeconds));
        webPanel_ = std::make_unique<WebPanel>(&server, server.database());
        webPanel_->setMetricsEnabled(server.config().getBool("server.webPanel.metrics", false));
        webPanel_->setHistory(history_.get());
        // The history starts only once the panel is up, so a port that cannot be bound never
        // leaves history sampling running.
        if (webPanel_->start(panelPort, panelPassword)) {
            history_->start();
            log(LogLevel::INFO, "Web panel gestartet: http://0.0.0.0:{}/", webPanel_->port());
        } else {
            log(LogLevel::WARN, "Web panel konnte nicht gestartet werden (port={} belegt)", panelPort);
            // The panel goes first because it holds a plain pointer to the history.
            webPanel_.reset();
            history_.reset();
        }
    }
}

void WebPanelDoor::stop() {
    // The panel's handler threads may still be answering /api/history, so they are stopped before
    // the history stops.
    if (webPanel_) webPanel_->stop();
    if (history_) history_->stop();
}

}  // namespace Brimwell
