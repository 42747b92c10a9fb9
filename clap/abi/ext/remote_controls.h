/*
 * Declares how a plug-in publishes remote-control pages. The host reads count, then calls get for
 * each index from 0 to count - 1, and each call fills a page that maps eight slots to parameter
 * ids. The plug-in calls changed when its pages differ, or suggest_page with a page id.
 */
#pragma once
// Pages of eight parameters for hardware controllers.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_REMOTE_CONTROLS "clap.remote-controls/2"
// The id the same interface had while it was a draft.
#define CLAP_EXT_REMOTE_CONTROLS_COMPAT "clap.remote-controls.draft/2"

#define CLAP_REMOTE_CONTROLS_COUNT 8

typedef struct clap_remote_controls_page {
    char section_name[CLAP_NAME_SIZE];
    clap_id page_id;
    char page_name[CLAP_NAME_SIZE];
    // There are exactly CLAP_REMOTE_CONTROLS_COUNT slots, and this array length is part of the
    // checked layout.
    clap_id param_ids[CLAP_REMOTE_CONTROLS_COUNT];
    bool is_for_preset;
} clap_remote_controls_page_t;

typedef struct clap_plugin_remote_controls {
    /* [main-thread] */
    uint32_t (*count)(const clap_plugin_t* plugin);
    /* [main-thread] */
    bool (*get)(const clap_plugin_t* plugin, uint32_t page_index, clap_remote_controls_page_t* page);
} clap_plugin_remote_controls_t;

typedef struct clap_host_remote_controls {
    /* [main-thread] */
    void (*changed)(const clap_host_t* host);
    /* [main-thread] */
    void (*suggest_page)(const clap_host_t* host, clap_id page_id);
} clap_host_remote_controls_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_remote_controls_page_t, 552);
CLAP_ABI_CHECK_OFFSET(clap_remote_controls_page_t, section_name, 0);
CLAP_ABI_CHECK_OFFSET(clap_remote_controls_page_t, page_id, 256);
CLAP_ABI_CHECK_OFFSET(clap_remote_controls_page_t, page_name, 260);
CLAP_ABI_CHECK_OFFSET(clap_remote_controls_page_t, param_ids, 516);
CLAP_ABI_CHECK_OFFSET(clap_remote_controls_page_t, is_for_preset, 548);
CLAP_ABI_CHECK_SIZE(clap_plugin_remote_controls_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_remote_controls_t, count, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_remote_controls_t, get, 8);
CLAP_ABI_CHECK_SIZE(clap_host_remote_controls_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_remote_controls_t, changed, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_remote_controls_t, suggest_page, 8);
