// Address extraction from arbitrary detection answers. It must never crash, and whatever it
// accepts must be a numeric address that fits the body it is written into unchanged.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/JsonText.h"
#include "globalapi/GlobalAPI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = Brimwell::GlobalAPI::extractAddress(text);
    if (!address) return 0;
    unsigned char buffer[16];
    const bool numeric =
        inet_pton(AF_INET, address->c_str(), buffer) == 1 || inet_pton(AF_INET6, address->c_str(), buffer) == 1;
    if (!numeric || address->size() > 45 || Brimwell::jsonQuoted(*address) != '"' + *address + '"') std::abort();
    return 0;
}
