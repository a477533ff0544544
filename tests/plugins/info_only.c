/* A library that exports metadata but no init: the host must refuse it. */
#include <brimwell/plugin.h>

static const bwp_info info = {"InfoOnly", "1", "tests", "exports only bwp_plugin_info"};

BWP_EXPORT const bwp_info* bwp_plugin_info(void) { return &info; }
