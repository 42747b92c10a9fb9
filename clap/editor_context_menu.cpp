/*
 * Turns the host's context menu into something the editor can use. EditorHostContext picks a CLAP
 * target, either global or a parameter with its id, and hands out an EditorContextMenu for it.
 * That menu either has the host populate a MenuBuilder or has the host pop up its own menu. The
 * builder keeps a stack of Levels with the root at the front: entries, separators and titles go
 * into the innermost open level, and closing a level folds it into its parent. Chosen entries call
 * the host's perform with their action id.
 */
#include "clap/editor_context_menu.h"

//==============================================================================
EditorHostContext::EditorHostContext (clap::checked::HostProxy& proxy, const ParameterIds& ids)
    : hostProxy (&proxy), parameterIds (ids)
{
}

std::unique_ptr<juce::HostProvidedContextMenu>
EditorHostContext::getContextMenuForParameter (const juce::AudioProcessorParameter* parameter) const
{
    if (! hostProxy->canUseContextMenu())
        return {};

    clap_context_menu_target_t target { CLAP_CONTEXT_MENU_TARGET_KIND_GLOBAL, 0 };

    if (parameter != nullptr)
    {
        target.kind = CLAP_CONTEXT_MENU_TARGET_KIND_PARAM;

        if (auto it = parameterIds.find (parameter); it != parameterIds.end())
            target.id = it->second;
    }

    return std::make_unique<EditorContextMenu> (*hostProxy, target);
}

//==============================================================================
EditorContextMenu::EditorContextMenu (clap::checked::HostProxy& proxy, clap_context_menu_target_t t)
    : target (t), hostProxy (&proxy), builder (std::make_unique<MenuBuilder> (proxy, t))
{
}

EditorContextMenu::~EditorContextMenu() = default;

// The method is const yet resets and refills the builder: constness does not reach through the
// unique_ptr, so one builder serves every call.
juce::PopupMenu EditorContextMenu::getEquivalentPopupMenu() const
{
    builder->clear();
    hostProxy->contextMenuPopulate (&target, builder->builder());
    return builder->finish();
}

void EditorContextMenu::showNativeMenu (juce::Point<int> position) const
{
    if (! hostProxy->contextMenuCanPopup())
        return;

    // The 0 is the screen index; the position is passed on as given.
    hostProxy->contextMenuPopup (&target, 0, position.x, position.y);
}

//==============================================================================
EditorContextMenu::MenuBuilder::MenuBuilder (clap::checked::HostProxy& proxy, clap_context_menu_target_t t)
    : hostProxy (&proxy), target (t)
{
    // The stack must hold the root before any item arrives, since every item case writes to
    // menus.back() without checking for an empty stack.
    clear();
}

void EditorContextMenu::MenuBuilder::clear()
{
    menus.clear();
    menus.emplace_back();
    itemCounter = 0;
}

juce::PopupMenu EditorContextMenu::MenuBuilder::finish()
{
    // For example, a host that opens two submenus and never ends them leaves three levels: the
    // inner one folds into the middle one, the middle one into the root, and the root is returned.
    while (menus.size() > 1)
        closeSubmenu();

    return menus.front().menu;
}

bool EditorContextMenu::MenuBuilder::supports (clap_context_menu_item_kind_t) const
{
    return true;
}

bool EditorContextMenu::MenuBuilder::addItem (clap_context_menu_item_kind_t kind, const void* itemData)
{
    switch (kind)
    {
        case CLAP_CONTEXT_MENU_ITEM_ENTRY:
            if (auto* e = static_cast<const clap_context_menu_entry_t*> (itemData))
                addEntry (e->label, e->is_enabled, false, e->action_id);
            break;

        case CLAP_CONTEXT_MENU_ITEM_CHECK_ENTRY:
            if (auto* e = static_cast<const clap_context_menu_check_entry_t*> (itemData))
                addEntry (e->label, e->is_enabled, e->is_checked, e->action_id);
            break;

        case CLAP_CONTEXT_MENU_ITEM_SEPARATOR:
            menus.back().menu.addSeparator();
            break;

        case CLAP_CONTEXT_MENU_ITEM_BEGIN_SUBMENU:
        {
            auto* s = static_cast<const clap_context_menu_submenu_t*> (itemData);
            Level level;
            // Visibility is inherited, so inside a hidden submenu even a labelled nested submenu
            // stays hidden.
            level.shown = menus.back().shown && s != nullptr && s->label != nullptr;

            if (level.shown)
            {
                level.title = juce::String::fromUTF8 (s->label);
                level.enabled = s->is_enabled;
            }

            menus.push_back (std::move (level));
            break;
        }

        case CLAP_CONTEXT_MENU_ITEM_END_SUBMENU:
            // Popping the root here would leave the stack empty, and the next item's menus.back()
            // would have nothing to refer to.
            if (menus.size() > 1)
                closeSubmenu();
            break;

        case CLAP_CONTEXT_MENU_ITEM_TITLE:
            if (auto* t = static_cast<const clap_context_menu_item_title_t*> (itemData); t != nullptr && t->title != nullptr)
                menus.back().menu.addSectionHeader (juce::String::fromUTF8 (t->title));
            break;

        default:
            break;
    }

    return true;
}

void EditorContextMenu::MenuBuilder::addEntry (const char* label, bool enabled, bool ticked, clap_id actionId)
{
    if (label == nullptr || ! menus.back().shown)
        return;

    juce::PopupMenu::Item item (juce::String::fromUTF8 (label));
    // One counter serves every level, so ids are unique across the whole tree, starting at 1.
    item.itemID = ++itemCounter;
    item.isEnabled = enabled;
    item.isTicked = ticked;
    // The action captures the proxy pointer and a copy of the target, not the builder, so it stays
    // valid after the next populate clears the builder.
    item.action = [proxy = hostProxy, t = target, actionId]
    {
        proxy->contextMenuPerform (&t, actionId);
    };

    menus.back().menu.addItem (std::move (item));
}

void EditorContextMenu::MenuBuilder::closeSubmenu()
{
    // The level is moved out before pop_back destroys it; after the pop, back() is its parent.
    auto level = std::move (menus.back());
    menus.pop_back();

    if (level.shown)
        menus.back().menu.addSubMenu (level.title, level.menu, level.enabled);
}
