// Tests talk to 127.0.0.1 only. A server started on its default directory or echo URLs
// would reach out to the internet; libcurl takes its proxy from the environment, so every
// request for another host goes to a closed local port and fails at once. Child processes
// (the real executable) inherit the same environment.
#include <cstdlib>
#include <initializer_list>

namespace {

const bool kProxied = [] {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, "http://127.0.0.1:9", 1);
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
    return true;
}();

}  // namespace
