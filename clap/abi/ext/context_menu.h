/*
 * Defines how host and plug-in fill and act on a context menu for a target, which is either the
 * global kind or one parameter id. Either side's populate receives a builder and calls its
 * add_item once per item, passing a kind code and a pointer to the struct that kind names.
 * supports lets the filling side check a kind first. The chosen action_id comes back through
 * perform with the same target. The host side also has can_popup and popup to show a menu at a
 * screen position.
 */
#pragma once
// Context menus shared between host and plug-in.

#include "clap/abi/plugin.h"

CLAP_ABI_EXTERN_C_BEGIN

#define CLAP_EXT_CONTEXT_MENU "clap.context-menu/1"
// The id the same interface had while it was a draft.
#define CLAP_EXT_CONTEXT_MENU_COMPAT "clap.context-menu.draft/0"

enum {
    CLAP_CONTEXT_MENU_TARGET_KIND_GLOBAL = 0,
    CLAP_CONTEXT_MENU_TARGET_KIND_PARAM = 1,
};

typedef struct clap_context_menu_target {
    uint32_t kind;
    clap_id id;
} clap_context_menu_target_t;

// Items arrive as a flat sequence, with BEGIN_SUBMENU and END_SUBMENU enclosing the items between
// them. SEPARATOR and END_SUBMENU carry no data, so their item_data pointer has nothing to
// describe.
enum {
    CLAP_CONTEXT_MENU_ITEM_ENTRY = 0,          // clap_context_menu_entry_t
    CLAP_CONTEXT_MENU_ITEM_CHECK_ENTRY = 1,    // clap_context_menu_check_entry_t
    CLAP_CONTEXT_MENU_ITEM_SEPARATOR = 2,      // no data
    CLAP_CONTEXT_MENU_ITEM_BEGIN_SUBMENU = 3,  // clap_context_menu_submenu_t
    CLAP_CONTEXT_MENU_ITEM_END_SUBMENU = 4,    // no data
    CLAP_CONTEXT_MENU_ITEM_TITLE = 5,          // clap_context_menu_item_title_t
};
typedef uint32_t clap_context_menu_item_kind_t;

// action_id sits at offset 12, not 9. The 8-byte label and 1-byte is_enabled are followed by 3
// padding bytes that align the 4-byte id, and the record rounds to 16 bytes for the pointer.
typedef struct clap_context_menu_entry {
    const char* label;
    bool is_enabled;
    clap_id action_id;
} clap_context_menu_entry_t;

typedef struct clap_context_menu_check_entry {
    const char* label;
    bool is_enabled;
    // is_checked takes byte 9, one of the padding bytes the plain entry leaves unused. This keeps
    // action_id at 12 and the size at 16 for both entry kinds.
    bool is_checked;
    clap_id action_id;
} clap_context_menu_check_entry_t;

typedef struct clap_context_menu_item_title {
    const char* title;
    bool is_enabled;
} clap_context_menu_item_title_t;

typedef struct clap_context_menu_submenu {
    const char* label;
    bool is_enabled;
} clap_context_menu_submenu_t;

// Filled by whoever populates a menu.
typedef struct clap_context_menu_builder {
    // ctx is free for the builder's owner. add_item and supports receive the builder pointer back,
    // which is how they reach it.
    void* ctx;
    /* [main-thread] */
    bool (*add_item)(const struct clap_context_menu_builder* builder, clap_context_menu_item_kind_t item_kind,
                     const void* item_data);
    /* [main-thread] */
    bool (*supports)(const struct clap_context_menu_builder* builder, clap_context_menu_item_kind_t item_kind);
} clap_context_menu_builder_t;

typedef struct clap_plugin_context_menu {
    /* [main-thread] */
    bool (*populate)(const clap_plugin_t* plugin, const clap_context_menu_target_t* target,
                     const clap_context_menu_builder_t* builder);
    /* [main-thread] */
    bool (*perform)(const clap_plugin_t* plugin, const clap_context_menu_target_t* target, clap_id action_id);
} clap_plugin_context_menu_t;

typedef struct clap_host_context_menu {
    /* [main-thread] */
    bool (*populate)(const clap_host_t* host, const clap_context_menu_target_t* target,
                     const clap_context_menu_builder_t* builder);
    /* [main-thread] */
    bool (*perform)(const clap_host_t* host, const clap_context_menu_target_t* target, clap_id action_id);
    /* [main-thread] */
    bool (*can_popup)(const clap_host_t* host);
    /* [main-thread] */
    bool (*popup)(const clap_host_t* host, const clap_context_menu_target_t* target, int32_t screen_index, int32_t x,
                  int32_t y);
} clap_host_context_menu_t;

CLAP_ABI_EXTERN_C_END

CLAP_ABI_CHECK_SIZE(clap_context_menu_target_t, 8);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_target_t, kind, 0);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_target_t, id, 4);
CLAP_ABI_CHECK_SIZE(clap_context_menu_entry_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_entry_t, label, 0);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_entry_t, is_enabled, 8);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_entry_t, action_id, 12);
CLAP_ABI_CHECK_SIZE(clap_context_menu_check_entry_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_check_entry_t, label, 0);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_check_entry_t, is_enabled, 8);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_check_entry_t, is_checked, 9);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_check_entry_t, action_id, 12);
CLAP_ABI_CHECK_SIZE(clap_context_menu_item_title_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_item_title_t, title, 0);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_item_title_t, is_enabled, 8);
CLAP_ABI_CHECK_SIZE(clap_context_menu_submenu_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_submenu_t, label, 0);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_submenu_t, is_enabled, 8);
CLAP_ABI_CHECK_SIZE(clap_context_menu_builder_t, 24);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_builder_t, ctx, 0);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_builder_t, add_item, 8);
CLAP_ABI_CHECK_OFFSET(clap_context_menu_builder_t, supports, 16);
CLAP_ABI_CHECK_SIZE(clap_plugin_context_menu_t, 16);
CLAP_ABI_CHECK_OFFSET(clap_plugin_context_menu_t, populate, 0);
CLAP_ABI_CHECK_OFFSET(clap_plugin_context_menu_t, perform, 8);
CLAP_ABI_CHECK_SIZE(clap_host_context_menu_t, 32);
CLAP_ABI_CHECK_OFFSET(clap_host_context_menu_t, populate, 0);
CLAP_ABI_CHECK_OFFSET(clap_host_context_menu_t, perform, 8);
CLAP_ABI_CHECK_OFFSET(clap_host_context_menu_t, can_popup, 16);
CLAP_ABI_CHECK_OFFSET(clap_host_context_menu_t, popup, 24);
