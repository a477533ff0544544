#include "web/PanelTokens.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

namespace Brimwell {

namespace {

class TokenSource {
public:
    std::string next() {
        std::lock_guard lock(mutex_);
        const uint64_t high = generator_();
        return fmt::format("{:016x}{:016x}", high, generator_());
    }

private:
    std::mutex mutex_;
    std::mt19937_64 generator_{std::random_device{}()};
};

}  // namespace

std::string sessionToken() {
    static TokenSource source;
    return source.next();
}

std::string privilegeKeyToken() {
    static TokenSource source;
    return source.next();
}

}  // namespace Brimwell
