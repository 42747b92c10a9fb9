#pragma once
// The entry record a plug-in's shared object exports as `clap_entry`.

#include "clap/abi/base.h"

CLAP_ABI_EXTERN_C_BEGIN

typedef struct clap_plugin_entry {
    clap_version_t clap_version;
    /* [main-thread] */
    bool (*init)(const char* plugin_path);
    /* [main-thread] */
    void (*deinit)(void);
    // The factory for a factory id, or null.
    /* [thread-safe] */
    const void* (*get_factory)(const char* factory_id);
} clap_plugin_entry_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_entry_t, 40);
CLAP_ABI_CHECK_OFFSET(clap_plugin_entry_t, clap_version, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_entry_t, init, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_entry_t, deinit, 24);
CLAP_ABI_CHECK_OFFSET(clap_plugin_entry_t, get_factory, 32);
