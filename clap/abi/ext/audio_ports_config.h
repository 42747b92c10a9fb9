/*
 * Lets a plug-in offer a list of whole port configurations. A host reads them with count and get
 * and picks one by id with select, which its comment limits to the deactivated state. The host's
 * argument-free rescan is the plug-in's way to have the list read again. Each record gives the
 * input and output port counts and, for each direction, whether a main port exists, with its
 * channel count and type text.
 */
#pragma once
// Fixed audio port configurations the host may choose between.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_AUDIO_PORTS_CONFIG "clap.audio-ports-config"

typedef struct clap_audio_ports_config {
    clap_id id;
    char name[CLAP_NAME_SIZE];
    uint32_t input_port_count;
    uint32_t output_port_count;
    // Each bool is followed by padding. has_main_input at 268 leaves bytes 269 to 271 unused, so
    // the channel count sits at 272 and the pointer at 280. The output trio repeats this pattern
    // from 288, ending at 304.
    bool has_main_input;
    uint32_t main_input_channel_count;
    const char* main_input_port_type;
    bool has_main_output;
    uint32_t main_output_channel_count;
    const char* main_output_port_type;
} clap_audio_ports_config_t;

typedef struct clap_plugin_audio_ports_config {
    /* [main-thread] */
    uint32_t (*count)(const clap_plugin_t* plugin);
    /* [main-thread] */
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, clap_audio_ports_config_t* config);
    // Only while deactivated.
    /* [main-thread] */
    bool (*select)(const clap_plugin_t* plugin, clap_id config_id);
} clap_plugin_audio_ports_config_t;

typedef struct clap_host_audio_ports_config {
    /* [main-thread] */
    void (*rescan)(const clap_host_t* host);
} clap_host_audio_ports_config_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_audio_ports_config_t, 304);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, id, 0);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, name, 4);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, input_port_count, 260);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, output_port_count, 264);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, has_main_input, 268);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, main_input_channel_count, 272);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, main_input_port_type, 280);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, has_main_output, 288);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, main_output_channel_count, 292);
CLAP_ABI_CHECK_OFFSET(clap_audio_ports_config_t, main_output_port_type, 296);
CLAP_ABI_CHECK_SIZE(clap_plugin_audio_ports_config_t, 24);
CLAP_ABI_CHECK_OFFSET(clap_plugin_audio_ports_config_t, count, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_audio_ports_config_t, get, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_audio_ports_config_t, select, 16);
CLAP_ABI_CHECK_SIZE(clap_host_audio_ports_config_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_audio_ports_config_t, rescan, 0);
