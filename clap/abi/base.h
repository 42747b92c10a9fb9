#pragma once
// Veltane's own declarations of the CLAP 1.2 binary interface: the types every
// other header of clap/abi/ builds on. Plain C records with C linkage, laid out
// exactly as hosts expect them; each record's size and field offsets are checked
// at compile time for x86-64.
//
// Every function pointer carries one thread mark in the comment before it:
//   [main-thread]   called on the host's main thread only
//   [audio-thread]  called on the host's audio thread only
//   [thread-safe]   may be called from any thread
// and a few carry a mark that names the condition choosing between the two.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CLAP_ABI_EXTERN_C_BEGIN extern "C" {
#define CLAP_ABI_EXTERN_C_END }
#define CLAP_ABI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CLAP_ABI_EXTERN_C_BEGIN
#define CLAP_ABI_EXTERN_C_END
#define CLAP_ABI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// The checks hold for x86-64 (LP64, System V); other targets skip them.
#if defined(__x86_64__) || defined(_M_X64)
#define CLAP_ABI_CHECK_SIZE(type, bytes) \
    CLAP_ABI_STATIC_ASSERT(sizeof(type) == (bytes), #type " must be " #bytes " bytes")
#define CLAP_ABI_CHECK_OFFSET(type, field, bytes) \
    CLAP_ABI_STATIC_ASSERT(offsetof(type, field) == (bytes), #type "." #field " must sit at " #bytes)
#else
#define CLAP_ABI_CHECK_SIZE(type, bytes)
#define CLAP_ABI_CHECK_OFFSET(type, field, bytes)
#endif

// The one symbol the plug-in's shared object exports.
#define CLAP_EXPORT __attribute__((visibility("default")))

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_VERSION_MAJOR 1u
#define CLAP_VERSION_MINOR 2u
#define CLAP_VERSION_REVISION 0u

typedef struct clap_version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} clap_version_t;

#define CLAP_VERSION_INIT { CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION }

// Every 1.x host and plug-in understand each other.
static inline bool clap_version_is_compatible(clap_version_t v) { return v.major >= 1; }

// Ids of parameters, ports, timers, configurations and menu actions.
typedef uint32_t clap_id;
#define CLAP_INVALID_ID UINT32_MAX

// Fixed-point times of the transport: value = real value * 2^31.
typedef int64_t clap_beattime;
typedef int64_t clap_sectime;
#define CLAP_BEATTIME_FACTOR (((int64_t) 1) << 31)
#define CLAP_SECTIME_FACTOR (((int64_t) 1) << 31)

// Fixed text buffer sizes, terminating zero included.
#define CLAP_NAME_SIZE 256
#define CLAP_PATH_SIZE 1024

typedef struct clap_color {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
} clap_color_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_version_t, 12);
CLAP_ABI_CHECK_OFFSET(clap_version_t, major, 0);
CLAP_ABI_CHECK_OFFSET(clap_version_t, minor, 4);
CLAP_ABI_CHECK_OFFSET(clap_version_t, revision, 8);

CLAP_ABI_CHECK_SIZE(clap_color_t, 4);
CLAP_ABI_CHECK_OFFSET(clap_color_t, alpha, 0);
CLAP_ABI_CHECK_OFFSET(clap_color_t, red, 1);
CLAP_ABI_CHECK_OFFSET(clap_color_t, green, 2);
CLAP_ABI_CHECK_OFFSET(clap_color_t, blue, 3);
