#pragma once
// Saving and loading the plug-in's state.

#include "clap/abi/plugin.h"
#include "clap/abi/stream.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_STATE "clap.state"

typedef struct clap_plugin_state {
    /* [main-thread] */
    bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
    /* [main-thread] */
    bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

typedef struct clap_host_state {
    // The state changed and the project needs saving.
    /* [main-thread] */
    void (*mark_dirty)(const clap_host_t* host);
} clap_host_state_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_state_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_state_t, save, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_state_t, load, 8);
CLAP_ABI_CHECK_SIZE(clap_host_state_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_state_t, mark_dirty, 0);
