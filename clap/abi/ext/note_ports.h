/*
 * Describes a plug-in's note ports. A host calls count per direction and get per index. Each
 * record states its supported dialects as a bit set and its preferred dialect as a single bit. The
 * host side reports its own supported dialects and accepts a rescan with the RESCAN bits.
 */
#pragma once
// Note ports.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_NOTE_PORTS "clap.note-ports"

enum clap_note_dialect {
    CLAP_NOTE_DIALECT_CLAP = 1 << 0,
    CLAP_NOTE_DIALECT_MIDI = 1 << 1,
    CLAP_NOTE_DIALECT_MIDI_MPE = 1 << 2,
    CLAP_NOTE_DIALECT_MIDI2 = 1 << 3,
};

typedef struct clap_note_port_info {
    clap_id id;
    // For example, a port taking CLAP and MIDI has supported_dialects 1 | 2 = 3. preferred_dialect
    // then holds just one of those bits, 1 or 2.
    uint32_t supported_dialects;  // clap_note_dialect bits
    uint32_t preferred_dialect;   // one clap_note_dialect
    char name[CLAP_NAME_SIZE];
} clap_note_port_info_t;

typedef struct clap_plugin_note_ports {
    /* [main-thread] */
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    /* [main-thread] */
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_note_port_info_t* info);
} clap_plugin_note_ports_t;

enum {
    CLAP_NOTE_PORTS_RESCAN_ALL = 1 << 0,
    CLAP_NOTE_PORTS_RESCAN_NAMES = 1 << 1,
};

typedef struct clap_host_note_ports {
    /* [main-thread] */
    uint32_t (*supported_dialects)(const clap_host_t* host);
    /* [main-thread] */
    void (*rescan)(const clap_host_t* host, uint32_t flags);
} clap_host_note_ports_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_note_port_info_t, 268);
CLAP_ABI_CHECK_OFFSET(clap_note_port_info_t, id, 0);
CLAP_ABI_CHECK_OFFSET(clap_note_port_info_t, supported_dialects, 4);
CLAP_ABI_CHECK_OFFSET(clap_note_port_info_t, preferred_dialect, 8);
CLAP_ABI_CHECK_OFFSET(clap_note_port_info_t, name, 12);
CLAP_ABI_CHECK_SIZE(clap_plugin_note_ports_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_note_ports_t, count, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_note_ports_t, get, 8);
CLAP_ABI_CHECK_SIZE(clap_host_note_ports_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_note_ports_t, supported_dialects, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_note_ports_t, rescan, 8);
