/*
 * Declares the window interface between host and plug-in. A window is named by an API text plus
 * one native handle. The plug-in table covers checking and creating a UI for an API, embedded or
 * floating, along with scaling, sizing, parenting, titling, showing and hiding. The host table
 * lets the plug-in ask for a resize, show or hide, and report hint changes or closing. Unlike the
 * plug-in side, these host calls are marked thread-safe.
 */
#pragma once
// The plug-in's window, embedded in a host window or floating.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_GUI "clap.gui"

#define CLAP_WINDOW_API_WIN32 "win32"
#define CLAP_WINDOW_API_COCOA "cocoa"
#define CLAP_WINDOW_API_X11 "x11"
#define CLAP_WINDOW_API_WAYLAND "wayland"

typedef void* clap_hwnd;
typedef void* clap_nsview;
// clap_xwnd is an unsigned long rather than a pointer because X11 window ids are integers. It
// still occupies the same 8-byte union slot, as the x11 offset check shows.
typedef unsigned long clap_xwnd;

// api tells the reader which union member to use. For example, for x11 it reads x11, and for cocoa
// or win32 the matching pointer. ptr overlays them all at offset 8, so the struct is 8 bytes of
// api plus 8 of handle.
typedef struct clap_window {
    const char* api;  // one of the CLAP_WINDOW_API_ texts
    union {
        clap_nsview cocoa;
        clap_xwnd x11;
        clap_hwnd win32;
        void* ptr;
    };
} clap_window_t;

// The three bools fill bytes 0 to 2, and one padding byte aligns the width at 4, giving the
// checked 12 bytes with no pointer inside.
typedef struct clap_gui_resize_hints {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    bool preserve_aspect_ratio;
    // Width and height together express the ratio, for example 16 and 9 for a wide window.
    uint32_t aspect_ratio_width;
    uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

// get_preferred_api and get_size return their answers through pointer arguments. adjust_size also
// takes its width and height by pointer, so it can rewrite them. The bool results report whether
// each call succeeded.
typedef struct clap_plugin_gui {
    /* [main-thread] */
    bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    /* [main-thread] */
    bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
    /* [main-thread] */
    bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    /* [main-thread] */
    void (*destroy)(const clap_plugin_t* plugin);
    /* [main-thread] */
    bool (*set_scale)(const clap_plugin_t* plugin, double scale);
    /* [main-thread] */
    bool (*get_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    /* [main-thread] */
    bool (*can_resize)(const clap_plugin_t* plugin);
    /* [main-thread] */
    bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
    /* [main-thread] */
    bool (*adjust_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    /* [main-thread] */
    bool (*set_size)(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
    /* [main-thread] */
    bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
    /* [main-thread] */
    bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
    /* [main-thread] */
    void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
    /* [main-thread] */
    bool (*show)(const clap_plugin_t* plugin);
    /* [main-thread] */
    bool (*hide)(const clap_plugin_t* plugin);
} clap_plugin_gui_t;

// resize_hints_changed carries no data, so the new hints are only available through the plug-in's
// get_resize_hints. closed passes was_destroyed to say whether the window is gone or only closed.
typedef struct clap_host_gui {
    /* [thread-safe] */
    void (*resize_hints_changed)(const clap_host_t* host);
    /* [thread-safe] */
    bool (*request_resize)(const clap_host_t* host, uint32_t width, uint32_t height);
    /* [thread-safe] */
    bool (*request_show)(const clap_host_t* host);
    /* [thread-safe] */
    bool (*request_hide)(const clap_host_t* host);
    /* [thread-safe] */
    void (*closed)(const clap_host_t* host, bool was_destroyed);
} clap_host_gui_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_window_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_window_t, api, 0);
CLAP_ABI_CHECK_OFFSET(clap_window_t, x11, 8);
CLAP_ABI_CHECK_OFFSET(clap_window_t, ptr, 8);
CLAP_ABI_CHECK_SIZE(clap_gui_resize_hints_t, 12);
CLAP_ABI_CHECK_OFFSET(clap_gui_resize_hints_t, can_resize_horizontally, 0);
CLAP_ABI_CHECK_OFFSET(clap_gui_resize_hints_t, can_resize_vertically, 1);
CLAP_ABI_CHECK_OFFSET(clap_gui_resize_hints_t, preserve_aspect_ratio, 2);
CLAP_ABI_CHECK_OFFSET(clap_gui_resize_hints_t, aspect_ratio_width, 4);
CLAP_ABI_CHECK_OFFSET(clap_gui_resize_hints_t, aspect_ratio_height, 8);
CLAP_ABI_CHECK_SIZE(clap_plugin_gui_t, 120);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, is_api_supported, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, get_preferred_api, 8);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, create, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, destroy, 24);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, set_scale, 32);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, get_size, 40);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, can_resize, 48);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, get_resize_hints, 56);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, adjust_size, 64);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, set_size, 72);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, set_parent, 80);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, set_transient, 88);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, suggest_title, 96);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, show, 104);
CLAP_ABI_CHECK_OFFSET(clap_plugin_gui_t, hide, 112);
CLAP_ABI_CHECK_SIZE(clap_host_gui_t, 40);
CLAP_ABI_CHECK_OFFSET(clap_host_gui_t, resize_hints_changed, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_gui_t, request_resize, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_gui_t, request_show, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_gui_t, request_hide, 24);
CLAP_ABI_CHECK_OFFSET(clap_host_gui_t, closed, 32);
