#pragma once
// Tail length after the input goes silent.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_TAIL "clap.tail"

typedef struct clap_plugin_tail {
    // Tail in frames; UINT32_MAX means endless.
    /* [main-thread, audio-thread] */
    uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

typedef struct clap_host_tail {
    /* [audio-thread] */
    void (*changed)(const clap_host_t* host);
} clap_host_tail_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_tail_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_tail_t, get, 0);
CLAP_ABI_CHECK_SIZE(clap_host_tail_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_tail_t, changed, 0);
