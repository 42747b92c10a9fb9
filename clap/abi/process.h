/*
 * Declares the record the host passes to each clap_plugin.process call and the status codes that
 * call returns.
 */
#pragma once
// The record of one process call and the answers a process call gives.

#include "clap/abi/audio_buffer.h"
#include "clap/abi/events.h"

CLAP_ABI_EXTERN_C_BEGIN

enum {
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};
typedef int32_t clap_process_status;

typedef struct clap_process {
    int64_t steady_time;  // frames since an arbitrary start, -1 when unknown
    // Number of frames in every input and output buffer for this call.
    uint32_t frames_count;
    const clap_event_transport_t* transport;  // null when free-running
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
} clap_process_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_process_t, 64);
CLAP_ABI_CHECK_OFFSET(clap_process_t, steady_time, 0);
CLAP_ABI_CHECK_OFFSET(clap_process_t, frames_count, 8);
CLAP_ABI_CHECK_OFFSET(clap_process_t, transport, 16);
CLAP_ABI_CHECK_OFFSET(clap_process_t, audio_inputs, 24);
CLAP_ABI_CHECK_OFFSET(clap_process_t, audio_outputs, 32);
CLAP_ABI_CHECK_OFFSET(clap_process_t, audio_inputs_count, 40);
CLAP_ABI_CHECK_OFFSET(clap_process_t, audio_outputs_count, 44);
CLAP_ABI_CHECK_OFFSET(clap_process_t, in_events, 48);
CLAP_ABI_CHECK_OFFSET(clap_process_t, out_events, 56);
