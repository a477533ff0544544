// WebPanelDoor: settles the panel password at its start-up step and opens the web panel, with
// the history it charts, when the configuration enables it. Owned by the Server; destroying it
// closes the panel.
#pragma once

#include <memory>

#include "server/Door.h"
#include "web/PanelHistory.h"
#include "web/WebPanel.h"

namespace Brimwell {

class WebPanelDoor final : public Door {
public:
    void start(Server& server) override;
    void stop() override;

    WebPanel* webPanel() { return webPanel_.get(); }  // null when disabled or not started

private:
    std::unique_ptr<PanelHistory> history_;  // outlives the panel that reads it
    std::unique_ptr<WebPanel> webPanel_;
};

}  // namespace Brimwell
