#pragma once
// Processing latency.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_LATENCY "clap.latency"

typedef struct clap_plugin_latency {
    // Latency in frames; known once the plug-in is active.
    /* [main-thread] */
    uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_latency_t;

typedef struct clap_host_latency {
    /* [main-thread] */
    void (*changed)(const clap_host_t* host);
} clap_host_latency_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_latency_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_latency_t, get, 0);
CLAP_ABI_CHECK_SIZE(clap_host_latency_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_latency_t, changed, 0);
