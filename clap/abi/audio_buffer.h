#pragma once
// One audio port's channels inside a process call.

#include "clap/abi/base.h"

CLAP_ABI_EXTERN_C_BEGIN

typedef struct clap_audio_buffer {
    // One of the two is set: single or double precision channel pointers.
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    // Bit i set: channel i holds one constant value for the whole block.
    uint64_t constant_mask;
} clap_audio_buffer_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_audio_buffer_t, 32);
CLAP_ABI_CHECK_OFFSET(clap_audio_buffer_t, data32, 0);
CLAP_ABI_CHECK_OFFSET(clap_audio_buffer_t, data64, 8);
CLAP_ABI_CHECK_OFFSET(clap_audio_buffer_t, channel_count, 16);
CLAP_ABI_CHECK_OFFSET(clap_audio_buffer_t, latency, 20);
CLAP_ABI_CHECK_OFFSET(clap_audio_buffer_t, constant_mask, 24);
