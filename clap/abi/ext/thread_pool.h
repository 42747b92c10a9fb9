#pragma once
// Tasks the plug-in runs on the host's worker threads during process.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_THREAD_POOL "clap.thread-pool"

typedef struct clap_plugin_thread_pool {
    /* [thread-safe] */
    void (*exec)(const clap_plugin_t* plugin, uint32_t task_index);
} clap_plugin_thread_pool_t;

typedef struct clap_host_thread_pool {
    // Runs exec for task 0 to num_tasks - 1 and returns when all are done.
    /* [audio-thread] */
    bool (*request_exec)(const clap_host_t* host, uint32_t num_tasks);
} clap_host_thread_pool_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_thread_pool_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_thread_pool_t, exec, 0);
CLAP_ABI_CHECK_SIZE(clap_host_thread_pool_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_thread_pool_t, request_exec, 0);
