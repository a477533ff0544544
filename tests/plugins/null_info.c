/* A plug-in whose metadata call returns null. */
#include <brimwell/plugin.h>

BWP_EXPORT const bwp_info* bwp_plugin_info(void) { return 0; }

BWP_EXPORT int32_t bwp_plugin_init(bwp_context* ctx, const bwp_host_api* api) {
    (void)ctx;
    (void)api;
    return 0;
}
