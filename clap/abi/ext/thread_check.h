/*
 * Declares the two queries that tell whether the calling thread is the host's main thread or its
 * audio thread; both may be called from any thread.
 */
#pragma once
// Host thread identification.

#include "clap/abi/host.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_THREAD_CHECK "clap.thread-check"

typedef struct clap_host_thread_check {
    /* [thread-safe] */
    bool (*is_main_thread)(const clap_host_t* host);
    /* [thread-safe] */
    bool (*is_audio_thread)(const clap_host_t* host);
} clap_host_thread_check_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_host_thread_check_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_thread_check_t, is_main_thread, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_thread_check_t, is_audio_thread, 8);
