#pragma once
// Byte streams the host hands over for saving and loading state.

#include "clap/abi/base.h"

CLAP_ABI_EXTERN_C_BEGIN

typedef struct clap_istream {
    void* ctx;
    // Reads at most size bytes; returns the count read, 0 at the end, -1 on error.
    /* [main-thread] */
    int64_t (*read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

typedef struct clap_ostream {
    void* ctx;
    // Writes at most size bytes; returns the count written, -1 on error.
    /* [main-thread] */
    int64_t (*write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_istream_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_istream_t, ctx, 0);
CLAP_ABI_CHECK_OFFSET(clap_istream_t, read, 8);
CLAP_ABI_CHECK_SIZE(clap_ostream_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_ostream_t, ctx, 0);
CLAP_ABI_CHECK_OFFSET(clap_ostream_t, write, 8);
