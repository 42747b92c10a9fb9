/*
 * Declares the parameter interface. The host reads count, then get_info per index for each
 * parameter's id, flags, range and default; after that, parameters are addressed by id for values
 * and text conversion. flush applies input events and fills output events without processing
 * audio, on the audio thread while active. The host side lets the plug-in ask for a rescan, a
 * clear of automation or modulation for one id, or a flush soon.
 */
#pragma once
// Parameters.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_PARAMS "clap.params"

enum {
    // Flags are separate bits ORed into clap_param_info_flags. For example, a stepped, automatable
    // enum has 1 | 32 | 65536 = 65569.
    CLAP_PARAM_IS_STEPPED = 1 << 0,
    CLAP_PARAM_IS_PERIODIC = 1 << 1,
    CLAP_PARAM_IS_HIDDEN = 1 << 2,
    CLAP_PARAM_IS_READONLY = 1 << 3,
    CLAP_PARAM_IS_BYPASS = 1 << 4,
    CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
    CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1 << 6,
    CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1 << 7,
    CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1 << 8,
    CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1 << 9,
    CLAP_PARAM_IS_MODULATABLE = 1 << 10,
    CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1 << 11,
    CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1 << 12,
    CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1 << 13,
    CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1 << 14,
    CLAP_PARAM_REQUIRES_PROCESS = 1 << 15,
    CLAP_PARAM_IS_ENUM = 1 << 16,
};
typedef uint32_t clap_param_info_flags;

// cookie follows two 4-byte fields at offset 8, so no padding is needed. name runs 256 bytes from
// 16 to 272, and module runs from 272 to 1296, so CLAP_PATH_SIZE is 1024. The three doubles then
// end exactly at the checked size of 1320.
typedef struct clap_param_info {
    clap_id id;
    clap_param_info_flags flags;
    void* cookie;  // handed back in the parameter's events
    char name[CLAP_NAME_SIZE];
    char module[CLAP_PATH_SIZE];  // "/"-separated group path
    double min_value;
    double max_value;
    double default_value;
} clap_param_info_t;

// get_info is indexed by position, while get_value, value_to_text and text_to_value take the id
// read from clap_param_info_t, so callers map index to id first. value_to_text writes into a
// buffer whose size the caller passes as out_buffer_capacity.
typedef struct clap_plugin_params {
    /* [main-thread] */
    uint32_t (*count)(const clap_plugin_t* plugin);
    /* [main-thread] */
    bool (*get_info)(const clap_plugin_t* plugin, uint32_t param_index, clap_param_info_t* param_info);
    /* [main-thread] */
    bool (*get_value)(const clap_plugin_t* plugin, clap_id param_id, double* out_value);
    /* [main-thread] */
    bool (*value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value, char* out_buffer,
                          uint32_t out_buffer_capacity);
    /* [main-thread] */
    bool (*text_to_value)(const clap_plugin_t* plugin, clap_id param_id, const char* param_value_text,
                          double* out_value);
    // Applies in and fills out without processing audio.
    /* [active ? audio-thread : main-thread] */
    void (*flush)(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out);
} clap_plugin_params_t;

enum {
    CLAP_PARAM_RESCAN_VALUES = 1 << 0,
    CLAP_PARAM_RESCAN_TEXT = 1 << 1,
    CLAP_PARAM_RESCAN_INFO = 1 << 2,
    CLAP_PARAM_RESCAN_ALL = 1 << 3,
};
typedef uint32_t clap_param_rescan_flags;

// CLEAR_ALL, CLEAR_AUTOMATIONS and CLEAR_MODULATIONS are separate bits, so flags of 2 | 4 = 6 name
// both automations and modulations without ALL.
enum {
    CLAP_PARAM_CLEAR_ALL = 1 << 0,
    CLAP_PARAM_CLEAR_AUTOMATIONS = 1 << 1,
    CLAP_PARAM_CLEAR_MODULATIONS = 1 << 2,
};
typedef uint32_t clap_param_clear_flags;

typedef struct clap_host_params {
    /* [main-thread] */
    void (*rescan)(const clap_host_t* host, clap_param_rescan_flags flags);
    /* [main-thread] */
    void (*clear)(const clap_host_t* host, clap_id param_id, clap_param_clear_flags flags);
    // Asks for a process or params.flush call soon.
    /* [thread-safe] */
    void (*request_flush)(const clap_host_t* host);
} clap_host_params_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_param_info_t, 1320);
CLAP_ABI_CHECK_OFFSET(clap_param_info_t, id, 0);
CLAP_ABI_CHECK_OFFSET(clap_param_info_t, flags, 4);
CLAP_ABI_CHECK_OFFSET(clap_param_info_t, cookie, 8);
CLAP_ABI_CHECK_OFFSET(clap_param_info_t, name, 16);
CLAP_ABI_CHECK_OFFSET(clap_param_info_t, module, 272);
CLAP_ABI_CHECK_OFFSET(clap_param_info_t, min_value, 1296);
CLAP_ABI_CHECK_OFFSET(clap_param_info_t, max_value, 1304);
CLAP_ABI_CHECK_OFFSET(clap_param_info_t, default_value, 1312);
CLAP_ABI_CHECK_SIZE(clap_plugin_params_t, 48);
CLAP_ABI_CHECK_OFFSET(clap_plugin_params_t, count, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_params_t, get_info, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_params_t, get_value, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_params_t, value_to_text, 24);
CLAP_ABI_CHECK_OFFSET(clap_plugin_params_t, text_to_value, 32);
CLAP_ABI_CHECK_OFFSET(clap_plugin_params_t, flush, 40);
CLAP_ABI_CHECK_SIZE(clap_host_params_t, 24);
CLAP_ABI_CHECK_OFFSET(clap_host_params_t, rescan, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_params_t, clear, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_params_t, request_flush, 16);
