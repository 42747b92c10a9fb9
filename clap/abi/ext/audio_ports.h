/*
 * Describes a plug-in's audio ports to a host as two function tables plus one fixed-layout info
 * record. A host calls count for inputs or outputs, then get for each index to fill a
 * clap_audio_port_info_t. In the other direction, the plug-in calls the host's rescan with an OR
 * of the RESCAN bits, and is_rescan_flag_supported tests a single bit. The checks at the end pin
 * every size and offset so both sides agree on the layout.
 */
#pragma once
// Audio ports.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
#define CLAP_PORT_MONO "mono"
#define CLAP_PORT_STEREO "stereo"

enum {
    CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
    CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
    CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
    CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3,
};

// The offset checks show that name spans 256 bytes, from 4 to 260. Four padding bytes after
// channel_count put port_type at 272, an 8-byte boundary. The 4-byte in_place_pair ends at 284,
// and the struct rounds up to the checked size of 288.
typedef struct clap_audio_port_info {
    clap_id id;
    char name[CLAP_NAME_SIZE];
    uint32_t flags;
    uint32_t channel_count;
    const char* port_type;  // CLAP_PORT_MONO, CLAP_PORT_STEREO or null
    clap_id in_place_pair;  // CLAP_INVALID_ID when none
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports {
    /* [main-thread] */
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    /* [main-thread] */
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

enum {
    CLAP_AUDIO_PORTS_RESCAN_NAMES = 1 << 0,
    CLAP_AUDIO_PORTS_RESCAN_FLAGS = 1 << 1,
    CLAP_AUDIO_PORTS_RESCAN_CHANNEL_COUNT = 1 << 2,
    CLAP_AUDIO_PORTS_RESCAN_PORT_TYPE = 1 << 3,
    CLAP_AUDIO_PORTS_RESCAN_IN_PLACE_PAIR = 1 << 4,
    CLAP_AUDIO_PORTS_RESCAN_LIST = 1 << 5,
};

typedef struct clap_host_audio_ports {
    /* [main-thread] */
    bool (*is_rescan_flag_supported)(const clap_host_t* host, uint32_t flag);
    /* [main-thread] */
    void (*rescan)(const clap_host_t* host, uint32_t flags);
} clap_host_audio_ports_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_audio_port_info_t, 288);
CLAP_ABI_CHECK_OFFSET(clap_audio_port_info_t, id, 0);
CLAP_ABI_CHECK_OFFSET(clap_audio_port_info_t, name, 4);
CLAP_ABI_CHECK_OFFSET(clap_audio_port_info_t, flags, 260);
CLAP_ABI_CHECK_OFFSET(clap_audio_port_info_t, channel_count, 264);
CLAP_ABI_CHECK_OFFSET(clap_audio_port_info_t, port_type, 272);
CLAP_ABI_CHECK_OFFSET(clap_audio_port_info_t, in_place_pair, 280);
CLAP_ABI_CHECK_SIZE(clap_plugin_audio_ports_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_audio_ports_t, count, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_audio_ports_t, get, 8);
CLAP_ABI_CHECK_SIZE(clap_host_audio_ports_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_audio_ports_t, is_rescan_flag_supported, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_audio_ports_t, rescan, 8);
