/*
 * Lets a plug-in publish names for notes, which a host reads with count and get per index. The
 * plug-in calls the host's changed when the names differ. Each record holds a 256-byte name and
 * three 16-bit filters, where -1 matches every port, key or channel.
 */
#pragma once
// Names of single notes.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_NOTE_NAME "clap.note-name"

typedef struct clap_note_name {
    char name[CLAP_NAME_SIZE];
    int16_t port;  // -1 for every port
    int16_t key;   // -1 for every key
    int16_t channel;  // -1 for every channel
} clap_note_name_t;

typedef struct clap_plugin_note_name {
    /* [main-thread] */
    uint32_t (*count)(const clap_plugin_t* plugin);
    /* [main-thread] */
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, clap_note_name_t* note_name);
} clap_plugin_note_name_t;

typedef struct clap_host_note_name {
    /* [main-thread] */
    void (*changed)(const clap_host_t* host);
} clap_host_note_name_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_note_name_t, 262);
CLAP_ABI_CHECK_OFFSET(clap_note_name_t, name, 0);
CLAP_ABI_CHECK_OFFSET(clap_note_name_t, port, 256);
CLAP_ABI_CHECK_OFFSET(clap_note_name_t, key, 258);
CLAP_ABI_CHECK_OFFSET(clap_note_name_t, channel, 260);
CLAP_ABI_CHECK_SIZE(clap_plugin_note_name_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_note_name_t, count, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_note_name_t, get, 8);
CLAP_ABI_CHECK_SIZE(clap_host_note_name_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_note_name_t, changed, 0);
