/*
 * Declares the render extension: the host asks whether the plug-in has a hard real-time
 * requirement, and set_mode switches it between CLAP_RENDER_REALTIME (0) and CLAP_RENDER_OFFLINE
 * (1).
 */
#pragma once
// Real-time or offline rendering.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_RENDER "clap.render"

enum {
    CLAP_RENDER_REALTIME = 0,
    CLAP_RENDER_OFFLINE = 1,
};
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
    /* [main-thread] */
    bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);
    /* [main-thread] */
    bool (*set_mode)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_render_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_render_t, has_hard_realtime_requirement, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_render_t, set_mode, 8);
