/*
 * Declares main-thread timers. register_timer takes a period in milliseconds and writes an id
 * through timer_id. The host then calls on_timer with that id, and unregister_timer with the same
 * id ends it.
 */
#pragma once
// Periodic calls from the host's main thread.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"

typedef struct clap_plugin_timer_support {
    /* [main-thread] */
    void (*on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_host_timer_support {
    /* [main-thread] */
    bool (*register_timer)(const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
    /* [main-thread] */
    bool (*unregister_timer)(const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_timer_support_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_timer_support_t, on_timer, 0);
CLAP_ABI_CHECK_SIZE(clap_host_timer_support_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_timer_support_t, register_timer, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_timer_support_t, unregister_timer, 8);
