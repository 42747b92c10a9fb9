/*
 * Declares the timed-event records a process call carries and the two lists it receives them
 * through. Every record starts with the same 16-byte header, placed at offset 0 (checked below),
 * so a reader can take a header pointer, look at space_id and type, and cast to the matching
 * record. Input events are read by calling size and then get with an index from 0 to size minus
 * one. Output events go through try_push, whose bool result tells whether the host took the event.
 */
#pragma once
// Timed events: the common header, the core event records and the input and
// output event lists of a process call.

#include "clap/abi/base.h"

CLAP_ABI_EXTERN_C_BEGIN

typedef struct clap_event_header {
    // A reader that meets a type it does not know can still tell the record's extent from this
    // field; a note record gives 40, as checked below.
    uint32_t size;      // whole record, header included
    uint32_t time;      // frame offset inside the block
    uint16_t space_id;  // CLAP_CORE_EVENT_SPACE_ID for the records below
    uint16_t type;
    uint32_t flags;
} clap_event_header_t;

// The type values below mean these records only when space_id holds this id.
#define CLAP_CORE_EVENT_SPACE_ID 0

// Bits that combine with OR in header.flags.
enum clap_event_flags {
    CLAP_EVENT_IS_LIVE = 1 << 0,
    CLAP_EVENT_DONT_RECORD = 1 << 1,
};

// Values of header.type; the numbers are part of the binary interface, so existing entries keep
// their values.
enum {
    CLAP_EVENT_NOTE_ON = 0,
    CLAP_EVENT_NOTE_OFF = 1,
    CLAP_EVENT_NOTE_CHOKE = 2,
    CLAP_EVENT_NOTE_END = 3,
    CLAP_EVENT_NOTE_EXPRESSION = 4,
    CLAP_EVENT_PARAM_VALUE = 5,
    CLAP_EVENT_PARAM_MOD = 6,
    CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
    CLAP_EVENT_PARAM_GESTURE_END = 8,
    CLAP_EVENT_TRANSPORT = 9,
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
    CLAP_EVENT_MIDI2 = 12,
};

// Note events; -1 in note_id, port_index, channel or key means "any".
typedef struct clap_event_note {
    clap_event_header_t header;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    // Sits at 32, not 26: key ends at 26 and a double is aligned to 8, leaving 6 padding bytes and
    // a 40-byte record.
    double velocity;  // 0 to 1
} clap_event_note_t;

// Values carried in expression_id as a clap_note_expression.
enum {
    CLAP_NOTE_EXPRESSION_VOLUME = 0,
    CLAP_NOTE_EXPRESSION_PAN = 1,
    CLAP_NOTE_EXPRESSION_TUNING = 2,
    CLAP_NOTE_EXPRESSION_VIBRATO = 3,
    CLAP_NOTE_EXPRESSION_EXPRESSION = 4,
    CLAP_NOTE_EXPRESSION_BRIGHTNESS = 5,
    CLAP_NOTE_EXPRESSION_PRESSURE = 6,
};
typedef int32_t clap_note_expression;

typedef struct clap_event_note_expression {
    clap_event_header_t header;
    clap_note_expression expression_id;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    // Two padding bytes after key (28 to 30) bring value to 32, giving the same 40-byte size as
    // the note record.
    double value;
} clap_event_note_expression_t;

typedef struct clap_event_param_value {
    clap_event_header_t header;
    clap_id param_id;
    // The pointer is 8-aligned, so 4 padding bytes follow param_id (16 to 20) and cookie sits at
    // 24; value lands at 48 after key ends at 42, for 56 bytes.
    void* cookie;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
} clap_event_param_value_t;

typedef struct clap_event_param_mod {
    clap_event_header_t header;
    clap_id param_id;
    void* cookie;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    // Same layout and offsets as clap_event_param_value; only the last field's name differs.
    double amount;
} clap_event_param_mod_t;

// Gesture begin and end share this record.
typedef struct clap_event_param_gesture {
    clap_event_header_t header;
    // All fields are 4-byte aligned, so the record ends at 20 with no tail padding.
    clap_id param_id;
} clap_event_param_gesture_t;

// Bits for the transport record's own flags field, separate from header.flags.
enum clap_transport_flags {
    CLAP_TRANSPORT_HAS_TEMPO = 1 << 0,
    CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1 << 1,
    CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1 << 2,
    CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1 << 3,
    CLAP_TRANSPORT_IS_PLAYING = 1 << 4,
    CLAP_TRANSPORT_IS_RECORDING = 1 << 5,
    CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1 << 6,
    CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1 << 7,
};

typedef struct clap_event_transport {
    clap_event_header_t header;
    // Four padding bytes follow, because song_pos_beats is 8 bytes and sits at 24.
    uint32_t flags;  // clap_transport_flags
    // Fixed point at CLAP_BEATTIME_FACTOR: 1.5 beats is stored as 1.5 * 2^31 = 3221225472.
    clap_beattime song_pos_beats;
    clap_sectime song_pos_seconds;
    double tempo;      // beats per minute
    double tempo_inc;  // tempo change per frame
    clap_beattime loop_start_beats;
    clap_beattime loop_end_beats;
    clap_sectime loop_start_seconds;
    clap_sectime loop_end_seconds;
    clap_beattime bar_start;
    int32_t bar_number;
    uint16_t tsig_num;
    // The two 16-bit fields at 100 and 102 fill the record to exactly 104 bytes.
    uint16_t tsig_denom;
} clap_event_transport_t;

typedef struct clap_event_midi {
    clap_event_header_t header;
    uint16_t port_index;
    // The three bytes end at 21; the header's 4-byte alignment pads the record to 24.
    uint8_t data[3];
} clap_event_midi_t;

typedef struct clap_event_midi_sysex {
    clap_event_header_t header;
    uint16_t port_index;
    // Six padding bytes after port_index put the pointer at 24; size ends at 36 and the record
    // pads to 40 for the pointer's alignment.
    const uint8_t* buffer;
    uint32_t size;
} clap_event_midi_sysex_t;

typedef struct clap_event_midi2 {
    clap_event_header_t header;
    uint16_t port_index;
    // Four-byte words align to 20, after two padding bytes following port_index; the record is 36
    // bytes.
    uint32_t data[4];
} clap_event_midi2_t;

// Events the host gives the plug-in, sorted by time.
typedef struct clap_input_events {
    // Owner data for the list; the functions get the list itself, so they reach their state
    // through this pointer.
    void* ctx;
    /* [audio-thread] */
    uint32_t (*size)(const struct clap_input_events* list);
    /* [audio-thread] */
    const clap_event_header_t* (*get)(const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

// Events the plug-in gives the host; the host copies each pushed record.
typedef struct clap_output_events {
    // Owner data, reached by try_push through its list argument.
    void* ctx;
    /* [audio-thread] */
    bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_event_header_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_header_t, size, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_header_t, time, 4);
CLAP_ABI_CHECK_OFFSET(clap_event_header_t, space_id, 8);
CLAP_ABI_CHECK_OFFSET(clap_event_header_t, type, 10);
CLAP_ABI_CHECK_OFFSET(clap_event_header_t, flags, 12);

CLAP_ABI_CHECK_SIZE(clap_event_note_t, 40);
CLAP_ABI_CHECK_OFFSET(clap_event_note_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_note_t, note_id, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_note_t, port_index, 20);
CLAP_ABI_CHECK_OFFSET(clap_event_note_t, channel, 22);
CLAP_ABI_CHECK_OFFSET(clap_event_note_t, key, 24);
CLAP_ABI_CHECK_OFFSET(clap_event_note_t, velocity, 32);

CLAP_ABI_CHECK_SIZE(clap_event_note_expression_t, 40);
CLAP_ABI_CHECK_OFFSET(clap_event_note_expression_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_note_expression_t, expression_id, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_note_expression_t, note_id, 20);
CLAP_ABI_CHECK_OFFSET(clap_event_note_expression_t, port_index, 24);
CLAP_ABI_CHECK_OFFSET(clap_event_note_expression_t, channel, 26);
CLAP_ABI_CHECK_OFFSET(clap_event_note_expression_t, key, 28);
CLAP_ABI_CHECK_OFFSET(clap_event_note_expression_t, value, 32);

CLAP_ABI_CHECK_SIZE(clap_event_param_value_t, 56);
CLAP_ABI_CHECK_OFFSET(clap_event_param_value_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_param_value_t, param_id, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_param_value_t, cookie, 24);
CLAP_ABI_CHECK_OFFSET(clap_event_param_value_t, note_id, 32);
CLAP_ABI_CHECK_OFFSET(clap_event_param_value_t, port_index, 36);
CLAP_ABI_CHECK_OFFSET(clap_event_param_value_t, channel, 38);
CLAP_ABI_CHECK_OFFSET(clap_event_param_value_t, key, 40);
CLAP_ABI_CHECK_OFFSET(clap_event_param_value_t, value, 48);

CLAP_ABI_CHECK_SIZE(clap_event_param_mod_t, 56);
CLAP_ABI_CHECK_OFFSET(clap_event_param_mod_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_param_mod_t, param_id, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_param_mod_t, cookie, 24);
CLAP_ABI_CHECK_OFFSET(clap_event_param_mod_t, note_id, 32);
CLAP_ABI_CHECK_OFFSET(clap_event_param_mod_t, port_index, 36);
CLAP_ABI_CHECK_OFFSET(clap_event_param_mod_t, channel, 38);
CLAP_ABI_CHECK_OFFSET(clap_event_param_mod_t, key, 40);
CLAP_ABI_CHECK_OFFSET(clap_event_param_mod_t, amount, 48);

CLAP_ABI_CHECK_SIZE(clap_event_param_gesture_t, 20);
CLAP_ABI_CHECK_OFFSET(clap_event_param_gesture_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_param_gesture_t, param_id, 16);

CLAP_ABI_CHECK_SIZE(clap_event_transport_t, 104);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, flags, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, song_pos_beats, 24);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, song_pos_seconds, 32);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, tempo, 40);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, tempo_inc, 48);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, loop_start_beats, 56);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, loop_end_beats, 64);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, loop_start_seconds, 72);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, loop_end_seconds, 80);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, bar_start, 88);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, bar_number, 96);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, tsig_num, 100);
CLAP_ABI_CHECK_OFFSET(clap_event_transport_t, tsig_denom, 102);

CLAP_ABI_CHECK_SIZE(clap_event_midi_t, 24);
CLAP_ABI_CHECK_OFFSET(clap_event_midi_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_midi_t, port_index, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_midi_t, data, 18);

CLAP_ABI_CHECK_SIZE(clap_event_midi_sysex_t, 40);
CLAP_ABI_CHECK_OFFSET(clap_event_midi_sysex_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_midi_sysex_t, port_index, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_midi_sysex_t, buffer, 24);
CLAP_ABI_CHECK_OFFSET(clap_event_midi_sysex_t, size, 32);

CLAP_ABI_CHECK_SIZE(clap_event_midi2_t, 36);
CLAP_ABI_CHECK_OFFSET(clap_event_midi2_t, header, 0);
CLAP_ABI_CHECK_OFFSET(clap_event_midi2_t, port_index, 16);
CLAP_ABI_CHECK_OFFSET(clap_event_midi2_t, data, 20);

// One context pointer and two function pointers, 8 bytes each.
CLAP_ABI_CHECK_SIZE(clap_input_events_t, 24);
CLAP_ABI_CHECK_OFFSET(clap_input_events_t, ctx, 0);
CLAP_ABI_CHECK_OFFSET(clap_input_events_t, size, 8);
CLAP_ABI_CHECK_OFFSET(clap_input_events_t, get, 16);

// One context pointer and one function pointer, 8 bytes each.
CLAP_ABI_CHECK_SIZE(clap_output_events_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_output_events_t, ctx, 0);
CLAP_ABI_CHECK_OFFSET(clap_output_events_t, try_push, 8);
