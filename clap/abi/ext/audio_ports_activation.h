#pragma once
// Switching single audio ports on and off.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_AUDIO_PORTS_ACTIVATION "clap.audio-ports-activation/2"
// The id the same interface had while it was a draft.
#define CLAP_EXT_AUDIO_PORTS_ACTIVATION_COMPAT "clap.audio-ports-activation/draft-2"

typedef struct clap_plugin_audio_ports_activation {
    /* [main-thread] */
    bool (*can_activate_while_processing)(const clap_plugin_t* plugin);
    // sample_size: 32, 64 or 0 when unspecified.
    /* [active && processing ? audio-thread : main-thread] */
    bool (*set_active)(const clap_plugin_t* plugin, bool is_input, uint32_t port_index, bool is_active,
                       uint32_t sample_size);
} clap_plugin_audio_ports_activation_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_audio_ports_activation_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_audio_ports_activation_t, can_activate_while_processing, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_audio_ports_activation_t, set_active, 8);
