#pragma once
// Host log.

#include "clap/abi/host.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_LOG "clap.log"

enum {
    CLAP_LOG_DEBUG = 0,
    CLAP_LOG_INFO = 1,
    CLAP_LOG_WARNING = 2,
    CLAP_LOG_ERROR = 3,
    CLAP_LOG_FATAL = 4,
    CLAP_LOG_HOST_MISBEHAVING = 5,    // the host broke a calling rule
    CLAP_LOG_PLUGIN_MISBEHAVING = 6,  // the plug-in broke a calling rule
};
typedef int32_t clap_log_severity;

typedef struct clap_host_log {
    /* [thread-safe] */
    void (*log)(const clap_host_t* host, clap_log_severity severity, const char* msg);
} clap_host_log_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_host_log_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_log_t, log, 0);
