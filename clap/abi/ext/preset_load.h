/*
 * Declares the preset-loading pair. The host calls from_location with a location kind, a location
 * text and a load key. The plug-in then reports through the host table, either with loaded or with
 * on_error, which adds an OS error code and a message. Both ids are defined so that a lookup can
 * try the final id first and then the draft one.
 */
#pragma once
// Loading a preset the host found.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_PRESET_LOAD "clap.preset-load/2"
// The id the same interface had while it was a draft.
#define CLAP_EXT_PRESET_LOAD_COMPAT "clap.preset-load.draft/2"

enum clap_preset_discovery_location_kind {
    // These values are passed as the uint32_t location_kind argument, not as the enum type.
    CLAP_PRESET_DISCOVERY_LOCATION_FILE = 0,
    CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN = 1,
};

typedef struct clap_plugin_preset_load {
    /* [main-thread] */
    bool (*from_location)(const clap_plugin_t* plugin, uint32_t location_kind, const char* location,
                          const char* load_key);
} clap_plugin_preset_load_t;

typedef struct clap_host_preset_load {
    /* [main-thread] */
    void (*on_error)(const clap_host_t* host, uint32_t location_kind, const char* location, const char* load_key,
                     int32_t os_error, const char* msg);
    /* [main-thread] */
    void (*loaded)(const clap_host_t* host, uint32_t location_kind, const char* location, const char* load_key);
} clap_host_preset_load_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_preset_load_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_preset_load_t, from_location, 0);
CLAP_ABI_CHECK_SIZE(clap_host_preset_load_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_preset_load_t, on_error, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_preset_load_t, loaded, 8);
