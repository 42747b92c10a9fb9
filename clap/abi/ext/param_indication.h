#pragma once
// The host tells the plug-in how a parameter is mapped or automated.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_PARAM_INDICATION "clap.param-indication/4"
// The id the same interface had while it was a draft.
#define CLAP_EXT_PARAM_INDICATION_COMPAT "clap.param-indication.draft/4"

enum {
    CLAP_PARAM_INDICATION_AUTOMATION_NONE = 0,
    CLAP_PARAM_INDICATION_AUTOMATION_PRESENT = 1,
    CLAP_PARAM_INDICATION_AUTOMATION_PLAYING = 2,
    CLAP_PARAM_INDICATION_AUTOMATION_RECORDING = 3,
    CLAP_PARAM_INDICATION_AUTOMATION_OVERRIDING = 4,
};

typedef struct clap_plugin_param_indication {
    /* [main-thread] */
    void (*set_mapping)(const clap_plugin_t* plugin, clap_id param_id, bool has_mapping, const clap_color_t* color,
                        const char* label, const char* description);
    /* [main-thread] */
    void (*set_automation)(const clap_plugin_t* plugin, clap_id param_id, uint32_t automation_state,
                           const clap_color_t* color);
} clap_plugin_param_indication_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_param_indication_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_param_indication_t, set_mapping, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_param_indication_t, set_automation, 8);
