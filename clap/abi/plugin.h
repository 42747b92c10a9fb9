/*
 * Declares the descriptor that names a plug-in and the table of calls a host makes on each
 * instance. The host drives an instance in this order: init, then activate with a sample rate and
 * a frame range, then start_processing and repeated process calls on the audio thread, then
 * stop_processing, deactivate and destroy. Every entry point receives only the clap_plugin
 * pointer, so plugin_data carries the instance's own state between calls. The checks pin every
 * slot to an 8-byte offset.
 */
#pragma once
// The plug-in descriptor and the plug-in record the host drives.

#include "clap/abi/host.h"
#include "clap/abi/process.h"

CLAP_ABI_EXTERN_C_BEGIN

typedef struct clap_plugin_descriptor {
    clap_version_t clap_version;
    const char* id;  // reverse-domain identifier, mandatory
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    // Readers walk the entries until they reach a null pointer, so the array needs one at its end;
    // entries are texts such as the feature macros below.
    const char* const* features;  // null-terminated list
} clap_plugin_descriptor_t;

typedef struct clap_plugin {
    const clap_plugin_descriptor_t* desc;
    void* plugin_data;  // the plug-in's own; the host never changes it

    /* [main-thread] */
    bool (*init)(const struct clap_plugin* plugin);
    /* [main-thread] */
    void (*destroy)(const struct clap_plugin* plugin);
    /* [main-thread] */
    bool (*activate)(const struct clap_plugin* plugin, double sample_rate, uint32_t min_frames_count,
                     uint32_t max_frames_count);
    /* [main-thread] */
    void (*deactivate)(const struct clap_plugin* plugin);
    /* [audio-thread] */
    bool (*start_processing)(const struct clap_plugin* plugin);
    /* [audio-thread] */
    void (*stop_processing)(const struct clap_plugin* plugin);
    /* [audio-thread] */
    void (*reset)(const struct clap_plugin* plugin);
    /* [audio-thread] */
    clap_process_status (*process)(const struct clap_plugin* plugin, const clap_process_t* process);
    /* [thread-safe] */
    const void* (*get_extension)(const struct clap_plugin* plugin, const char* id);
    /* [main-thread] */
    void (*on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

// Feature texts of a descriptor.
#define CLAP_PLUGIN_FEATURE_INSTRUMENT "instrument"
#define CLAP_PLUGIN_FEATURE_AUDIO_EFFECT "audio-effect"
#define CLAP_PLUGIN_FEATURE_NOTE_EFFECT "note-effect"
#define CLAP_PLUGIN_FEATURE_ANALYZER "analyzer"

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_plugin_descriptor_t, 88);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, clap_version, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, id, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, name, 24);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, vendor, 32);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, url, 40);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, manual_url, 48);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, support_url, 56);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, version, 64);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, description, 72);
CLAP_ABI_CHECK_OFFSET(clap_plugin_descriptor_t, features, 80);

// Two data pointers and ten function pointers give 12 × 8 = 96 bytes.
CLAP_ABI_CHECK_SIZE(clap_plugin_t, 96);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, desc, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, plugin_data, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, init, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, destroy, 24);
// The min and max frame counts passed to activate bound the frames_count of each later process
// call.
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, activate, 32);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, deactivate, 40);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, start_processing, 48);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, stop_processing, 56);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, reset, 64);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, process, 72);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, get_extension, 80);
CLAP_ABI_CHECK_OFFSET(clap_plugin_t, on_main_thread, 88);
