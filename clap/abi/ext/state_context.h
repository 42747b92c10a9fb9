/*
 * Declares state saving and loading tagged with a purpose. The save and load calls take the same
 * stream types as the plain state extension, plus a context_type: 1 for a preset, 2 for a
 * duplicate, 3 for a project. No value is 0.
 */
#pragma once
// Saving and loading state for a named purpose.

#include "clap/abi/plugin.h"
#include "clap/abi/stream.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_STATE_CONTEXT "clap.state-context/2"

enum clap_plugin_state_context_type {
    CLAP_STATE_CONTEXT_FOR_PRESET = 1,
    CLAP_STATE_CONTEXT_FOR_DUPLICATE = 2,
    CLAP_STATE_CONTEXT_FOR_PROJECT = 3,
};

typedef struct clap_plugin_state_context {
    /* [main-thread] */
    bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream, uint32_t context_type);
    /* [main-thread] */
    bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream, uint32_t context_type);
} clap_plugin_state_context_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_state_context_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_state_context_t, save, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_state_context_t, load, 8);
