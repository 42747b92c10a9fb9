#pragma once
// The factory through which a host lists and creates plug-ins.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"

typedef struct clap_plugin_factory {
    /* [thread-safe] */
    uint32_t (*get_plugin_count)(const struct clap_plugin_factory* factory);
    /* [thread-safe] */
    const clap_plugin_descriptor_t* (*get_plugin_descriptor)(const struct clap_plugin_factory* factory,
                                                             uint32_t index);
    // A new instance, or null; the host ends it with clap_plugin.destroy.
    /* [main-thread] */
    const clap_plugin_t* (*create_plugin)(const struct clap_plugin_factory* factory, const clap_host_t* host,
                                          const char* plugin_id);
} clap_plugin_factory_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_factory_t, 24);
CLAP_ABI_CHECK_OFFSET(clap_plugin_factory_t, get_plugin_count, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_factory_t, get_plugin_descriptor, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_factory_t, create_plugin, 16);
