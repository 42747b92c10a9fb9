/*
 * Declares the two tables through which a plug-in and the host's main loop share POSIX file
 * descriptors. The plug-in calls register_fd, modify_fd and unregister_fd on the host, passing a
 * mask of read, write and error bits. The host calls on_fd on the plug-in with a mask of the same
 * type. The checks below fix every function pointer at an 8-byte slot.
 */
#pragma once
// File descriptors the host watches for the plug-in.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_POSIX_FD_SUPPORT "clap.posix-fd-support"

enum {
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
// Holds an OR of the bits above; for example, READ | ERROR is 1 + 4 = 5.
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
    /* [main-thread] */
    void (*on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
    /* [main-thread] */
    bool (*register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    /* [main-thread] */
    bool (*modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    /* [main-thread] */
    bool (*unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_posix_fd_support_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_posix_fd_support_t, on_fd, 0);
CLAP_ABI_CHECK_SIZE(clap_host_posix_fd_support_t, 24);
CLAP_ABI_CHECK_OFFSET(clap_host_posix_fd_support_t, register_fd, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_posix_fd_support_t, modify_fd, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_posix_fd_support_t, unregister_fd, 16);
