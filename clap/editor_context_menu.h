#pragma once

// The host's own context menu, offered to the editor through JUCE's editor
// host context. The editor asks for the menu of a parameter (or of nothing,
// for the plug-in as a whole); the host fills it through a CLAP menu builder,
// which turns the items into a juce::PopupMenu whose entries run the host's
// actions, or the host shows the menu itself.
//
// All of it runs on the host's main thread, JUCE's message thread.

#include "clap/checked/plugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

/// The editor's host context: the host's menu for a parameter.
class EditorHostContext final : public juce::AudioProcessorEditorHostContext
{
public:
    using ParameterIds = std::unordered_map<const juce::AudioProcessorParameter*, uint32_t>;

    /// Both must outlive the context (the wrapper owns them).
    EditorHostContext (clap::checked::HostProxy&, const ParameterIds&);

    /// No menu unless the host offers its whole context-menu extension (a
    /// partial one is reported). A parameter unknown to the wrapper gets the
    /// parameter target with id 0; no parameter, the global target.
    std::unique_ptr<juce::HostProvidedContextMenu> getContextMenuForParameter (const juce::AudioProcessorParameter*) const override;

private:
    clap::checked::HostProxy* hostProxy;
    const ParameterIds& parameterIds;
};

/// One host menu for one target.
class EditorContextMenu final : public juce::HostProvidedContextMenu
{
public:
    EditorContextMenu (clap::checked::HostProxy&, clap_context_menu_target_t);
    ~EditorContextMenu() override;

    /// Asks the host to fill the menu again and returns it; every call starts
    /// from an empty menu, so asking twice never doubles the host's items.
    juce::PopupMenu getEquivalentPopupMenu() const override;

    /// Lets the host show its own menu at the position, when it can.
    void showNativeMenu (juce::Point<int>) const override;

    /// Turns the items the host adds during one populate call into JUCE menus.
    class MenuBuilder;

private:
    clap_context_menu_target_t target;
    clap::checked::HostProxy* hostProxy;
    std::unique_ptr<MenuBuilder> builder;
};

class EditorContextMenu::MenuBuilder final : public clap::checked::ContextMenuBuilder
{
public:
    MenuBuilder (clap::checked::HostProxy&, clap_context_menu_target_t);

    /// Forgets everything built so far: one empty root menu, ids from 1 again.
    void clear();

    /// The root menu with every submenu still open folded into its parent.
    juce::PopupMenu finish();

protected:
    /// Always true; unknown kinds, items without data and items without a
    /// label are left out. An end-submenu with no submenu open is ignored.
    bool addItem (clap_context_menu_item_kind_t, const void* itemData) override;
    bool supports (clap_context_menu_item_kind_t) const override;

private:
    /// One open menu: the root, or a submenu with its own title, so nested
    /// submenus keep their titles. A submenu the host gave no label stays on
    /// the stack (so its end item closes it) but is never shown, and neither
    /// is anything inside it; its entries take no ids.
    struct Level
    {
        juce::PopupMenu menu;
        juce::String title;
        bool enabled = true;
        bool shown = true;
    };

    void addEntry (const char* label, bool enabled, bool ticked, clap_id actionId);
    void closeSubmenu();

    std::vector<Level> menus;
    int itemCounter = 0;
    clap::checked::HostProxy* hostProxy;
    clap_context_menu_target_t target;
};
