#pragma once
// The host record a plug-in receives at creation.

#include "clap/abi/base.h"

CLAP_ABI_EXTERN_C_BEGIN

typedef struct clap_host {
    clap_version_t clap_version;
    void* host_data;  // the host's own
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;

    // The host's table for an extension id, or null.
    /* [thread-safe] */
    const void* (*get_extension)(const struct clap_host* host, const char* extension_id);
    // Asks the host to deactivate and reactivate the plug-in.
    /* [thread-safe] */
    void (*request_restart)(const struct clap_host* host);
    // Asks the host to activate and start processing.
    /* [thread-safe] */
    void (*request_process)(const struct clap_host* host);
    // Asks the host to call clap_plugin.on_main_thread soon.
    /* [thread-safe] */
    void (*request_callback)(const struct clap_host* host);
} clap_host_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_host_t, 88);
CLAP_ABI_CHECK_OFFSET(clap_host_t, clap_version, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_t, host_data, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_t, name, 24);
CLAP_ABI_CHECK_OFFSET(clap_host_t, vendor, 32);
CLAP_ABI_CHECK_OFFSET(clap_host_t, url, 40);
CLAP_ABI_CHECK_OFFSET(clap_host_t, version, 48);
CLAP_ABI_CHECK_OFFSET(clap_host_t, get_extension, 56);
CLAP_ABI_CHECK_OFFSET(clap_host_t, request_restart, 64);
CLAP_ABI_CHECK_OFFSET(clap_host_t, request_process, 72);
CLAP_ABI_CHECK_OFFSET(clap_host_t, request_callback, 80);
