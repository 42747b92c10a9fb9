/*
 * Declares the exchange over a project-held directory. The plug-in asks for a shared or a private
 * directory with request_directory and gives it back with release_directory. The host passes the
 * path with set_directory and asks the plug-in to collect files. The host then walks the files by
 * index with get_files_count and get_file_path.
 */
#pragma once
// A directory of files the host keeps with the project for the plug-in.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_RESOURCE_DIRECTORY "clap.resource-directory/1"

typedef struct clap_plugin_resource_directory {
    /* [main-thread] */
    void (*set_directory)(const clap_plugin_t* plugin, const char* path, bool is_shared);
    /* [main-thread] */
    void (*collect)(const clap_plugin_t* plugin, bool all);
    /* [main-thread] */
    uint32_t (*get_files_count)(const clap_plugin_t* plugin);
    // Length of the path written, or -1 on failure.
    /* [main-thread] */
    int32_t (*get_file_path)(const clap_plugin_t* plugin, uint32_t index, char* path, uint32_t path_size);
} clap_plugin_resource_directory_t;

typedef struct clap_host_resource_directory {
    /* [main-thread] */
    bool (*request_directory)(const clap_host_t* host, bool is_shared);
    /* [main-thread] */
    void (*release_directory)(const clap_host_t* host, bool is_shared);
} clap_host_resource_directory_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_resource_directory_t, 32);
CLAP_ABI_CHECK_OFFSET(clap_plugin_resource_directory_t, set_directory, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_resource_directory_t, collect, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_resource_directory_t, get_files_count, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_resource_directory_t, get_file_path, 24);
CLAP_ABI_CHECK_SIZE(clap_host_resource_directory_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_resource_directory_t, request_directory, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_resource_directory_t, release_directory, 8);
