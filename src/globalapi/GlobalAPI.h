// GlobalAPI: the directory-service client. Holds the user and slot counts that the
// network core and start-up keep current; owned by the Server.
#pragma once

#include <atomic>
#include <cstdint>

namespace Brimwell {

class GlobalAPI {
public:
    std::atomic<uint32_t> currentUsers{0};
    std::atomic<uint32_t> totalSlotsConfigured{0};

    void stop() {}
};

}  // namespace Brimwell
