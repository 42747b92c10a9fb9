/*
 * Declares how a plug-in learns about its track: the host calls changed on the plug-in, and the
 * plug-in calls get on the host to fill a clap_track_info_t.
 */
#pragma once
// The host track the plug-in sits on.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_TRACK_INFO "clap.track-info/1"
// The id the same interface had while it was a draft.
#define CLAP_EXT_TRACK_INFO_COMPAT "clap.track-info.draft/1"

enum {
    CLAP_TRACK_INFO_HAS_TRACK_NAME = 1 << 0,
    CLAP_TRACK_INFO_HAS_TRACK_COLOR = 1 << 1,
    CLAP_TRACK_INFO_HAS_AUDIO_CHANNEL = 1 << 2,
    CLAP_TRACK_INFO_IS_FOR_RETURN_TRACK = 1 << 3,
    CLAP_TRACK_INFO_IS_FOR_BUS = 1 << 4,
    CLAP_TRACK_INFO_IS_FOR_MASTER = 1 << 5,
};

typedef struct clap_track_info {
    // An OR of the CLAP_TRACK_INFO bits; name, color and channel data count only when their HAS
    // bit is set. For example, 0b011 means name and color are filled.
    uint64_t flags;
    char name[CLAP_NAME_SIZE];
    clap_color_t color;
    int32_t audio_channel_count;
    const char* audio_port_type;
} clap_track_info_t;

typedef struct clap_plugin_track_info {
    /* [main-thread] */
    void (*changed)(const clap_plugin_t* plugin);
} clap_plugin_track_info_t;

typedef struct clap_host_track_info {
    /* [main-thread] */
    bool (*get)(const clap_host_t* host, clap_track_info_t* info);
} clap_host_track_info_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_track_info_t, 280);
CLAP_ABI_CHECK_OFFSET(clap_track_info_t, flags, 0);
CLAP_ABI_CHECK_OFFSET(clap_track_info_t, name, 8);
CLAP_ABI_CHECK_OFFSET(clap_track_info_t, color, 264);
CLAP_ABI_CHECK_OFFSET(clap_track_info_t, audio_channel_count, 268);
CLAP_ABI_CHECK_OFFSET(clap_track_info_t, audio_port_type, 272);
CLAP_ABI_CHECK_SIZE(clap_plugin_track_info_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_track_info_t, changed, 0);
CLAP_ABI_CHECK_SIZE(clap_host_track_info_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_track_info_t, get, 0);
