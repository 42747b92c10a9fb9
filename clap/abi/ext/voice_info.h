/*
 * Declares how the host reads the plug-in's voice numbers: get fills a clap_voice_info_t, and the
 * plug-in calls changed on the host when the numbers move.
 */
#pragma once
// Voice count and capacity.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_VOICE_INFO "clap.voice-info"

enum {
    CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES = 1 << 0,
};

typedef struct clap_voice_info {
    uint32_t voice_count;
    uint32_t voice_capacity;
    // Only bit 0 is defined; the 64-bit field sits at offset 8, after the two 32-bit counts.
    uint64_t flags;
} clap_voice_info_t;

typedef struct clap_plugin_voice_info {
    /* [main-thread] */
    bool (*get)(const clap_plugin_t* plugin, clap_voice_info_t* info);
} clap_plugin_voice_info_t;

typedef struct clap_host_voice_info {
    /* [main-thread] */
    void (*changed)(const clap_host_t* host);
} clap_host_voice_info_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_voice_info_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_voice_info_t, voice_count, 0);
CLAP_ABI_CHECK_OFFSET(clap_voice_info_t, voice_capacity, 4);
CLAP_ABI_CHECK_OFFSET(clap_voice_info_t, flags, 8);
CLAP_ABI_CHECK_SIZE(clap_plugin_voice_info_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_voice_info_t, get, 0);
CLAP_ABI_CHECK_SIZE(clap_host_voice_info_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_voice_info_t, changed, 0);
