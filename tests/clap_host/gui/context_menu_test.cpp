// The host's context menu as the editor sees it: the wrapper in this process
// around the built-in processor, its gui created through the CLAP gui
// extension, and a host whose menu each test scripts. The editor's host
// context is asked for menus as JUCE components ask for them.

#include "clap_host/support/test_host.h"

#include "clap/clap_processor_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

using namespace clap_test;

namespace
{
    using Populate = std::function<void (const clap_context_menu_target_t&, const clap_context_menu_builder_t*)>;

    /// The host's side of building a menu.
    struct Script
    {
        // Set from the builder handed to the host's populate callback, and used only inside that
        // call by scripted(), so a Script never outlives it.
        const clap_context_menu_builder_t* b;

        void entry (const char* label, clap_id action, bool enabled = true)
        {
            // Braced in the field order of clap_context_menu_entry_t: label, enabled, then the
            // host's action id.
            clap_context_menu_entry_t e { label, enabled, action };
            add (CLAP_CONTEXT_MENU_ITEM_ENTRY, &e);
        }

        void check (const char* label, clap_id action, bool checked, bool enabled = true)
        {
            // The check entry adds its ticked state between enabled and the action id.
            clap_context_menu_check_entry_t e { label, enabled, checked, action };
            add (CLAP_CONTEXT_MENU_ITEM_CHECK_ENTRY, &e);
        }

        void title (const char* text)
        {
            // Titles are always added enabled.
            clap_context_menu_item_title_t t { text, true };
            add (CLAP_CONTEXT_MENU_ITEM_TITLE, &t);
        }

        void begin (const char* label, bool enabled = true)
        {
            clap_context_menu_submenu_t s { label, enabled };
            add (CLAP_CONTEXT_MENU_ITEM_BEGIN_SUBMENU, &s);
        }

        // Submenu ends and separators carry no data, so nullptr is passed.
        void end()       { add (CLAP_CONTEXT_MENU_ITEM_END_SUBMENU, nullptr); }
        void separator() { add (CLAP_CONTEXT_MENU_ITEM_SEPARATOR, nullptr); }

        void add (clap_context_menu_item_kind_t kind, const void* data)
        {
            // Every add is expected to be accepted, even the malformed items in
            // ItemsWithoutDataOrLabelAreLeftOut; a refusal fails the test but the script goes on.
            EXPECT_TRUE (b->add_item (b, kind, data));
        }
    };

    /// One line per item, submenus indented: "1 Label [off] [ticked]",
    /// "--", "# Title", "> Submenu [off]".
    std::string describe (const juce::PopupMenu& menu, const std::string& indent = {})
    {
        std::string out;

        // Walks one level in menu order and recurses after each submenu's own line with two more
        // spaces of indent, so nesting reads depth-first.
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            auto& item = it.getItem();
            out += indent;

            // Separators and section headers are tested before submenus and entries because only
            // entries have a meaningful itemID to print.
            if (item.isSeparator)
                out += "--";
            else if (item.isSectionHeader)
                out += "# " + item.text.toStdString();
            else if (item.subMenu != nullptr)
                out += "> " + item.text.toStdString() + (item.isEnabled ? "" : " [off]");
            else
                out += std::to_string (item.itemID) + " " + item.text.toStdString()
                     + (item.isEnabled ? "" : " [off]") + (item.isTicked ? " [ticked]" : "");

            out += "\n";

            if (item.subMenu != nullptr)
                out += describe (*item.subMenu, indent + "  ");
        }

        return out;
    }

    const juce::PopupMenu::Item* findItem (const juce::PopupMenu& menu, int id)
    {
        // The iterator's second argument makes it search submenus too; submenu headers are skipped
        // so only items with an action match, and nullptr means no such id.
        for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
            if (it.getItem().itemID == id && it.getItem().subMenu == nullptr)
                return &it.getItem();

        return nullptr;
    }

    struct ContextMenuTest : testing::Test
    {
        /// The plug-in, made after the host's menu is decided (hosts are asked
        /// for their extensions at init), with its gui open.
        void start (std::optional<TestHost::ContextMenu> menu)
        {
            // The menu is offered before the plug-in exists, since the host's extensions are read
            // at init; with nullopt the host offers no context menu at all.
            if (menu)
                host.offerContextMenu (*menu);

            // Kept as a raw pointer for inspecting the processor and its editor; ownership goes to
            // the wrapper on the next line.
            processor = createPluginFilter();
            ASSERT_NE (processor, nullptr);
            auto* wrapper = new ClapProcessorWrapper (host.host(), std::unique_ptr<juce::AudioProcessor> (processor));
            instance = std::make_unique<Instance> (host, wrapper->clapPlugin());
            ASSERT_NE (instance->plugin, nullptr);

            gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
            ASSERT_NE (gui, nullptr);
            // The editor only exists once create succeeds, so getActiveEditor and its host context
            // are read after it.
            ASSERT_TRUE (gui->create (instance->plugin, CLAP_WINDOW_API_X11, false));
            ASSERT_NE (processor->getActiveEditor(), nullptr);
            // The context belongs to this editor; after destroy and create a test must ask the new
            // editor for its own.
            context = processor->getActiveEditor()->getHostContext();
            ASSERT_NE (context, nullptr);
        }

        void TearDown() override
        {
            // An ASSERT in start() can return early and leave gui or instance unset, so destroy
            // runs only when both exist.
            if (gui != nullptr && instance != nullptr)
                gui->destroy (instance->plugin);
        }

        // The index must be within the processor's parameters; 0, 3 and 7 carry the CLAP ids
        // "drive", "wowDepth" and "tone" in these tests.
        juce::AudioProcessorParameter* parameter (int index) { return processor->getParameters()[index]; }

        // Declared first so JUCE's GUI is initialised before the host and plug-in are made, and
        // shut down only after they are destroyed in reverse order.
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        TestHost host;
        juce::AudioProcessor* processor = nullptr;
        std::unique_ptr<Instance> instance;
        const clap_plugin_gui_t* gui = nullptr;
        juce::AudioProcessorEditorHostContext* context = nullptr;
    };

    TestHost::ContextMenu scripted (std::function<void (Script&)> fill)
    {
        TestHost::ContextMenu menu;
        // The target is ignored and fill is replayed on each populate, so every request yields the
        // same items; fill is captured by value so the menu outlives the caller's lambda.
        menu.populate = [fill] (const clap_context_menu_target_t&, const clap_context_menu_builder_t* b)
        {
            Script s { b };
            fill (s);
        };
        return menu;
    }

    bool sameTarget (const clap_context_menu_target_t& a, uint32_t kind, clap_id id)
    {
        // Only kind and id are compared.
        return a.kind == kind && a.id == id;
    }
}

TEST_F (ContextMenuTest, AHostWithoutAMenuGivesNone)
{
    start (std::nullopt);
    // Without the host extension both a parameter's menu and the plug-in-wide one are nullptr, and
    // nothing is logged about a partial menu.
    EXPECT_EQ (context->getContextMenuForParameter (parameter (0)), nullptr);
    EXPECT_EQ (context->getContextMenuForParameter (nullptr), nullptr);
    EXPECT_TRUE (host.logLinesWith ("clap_host_context_menu is partially implemented").empty());
}

TEST_F (ContextMenuTest, AHostMenuWithoutPopupIsReportedOncePerInstance)
{
    auto menu = scripted ([] (Script& s) { s.entry ("Automate", 7); });
    // With partial set the wrapper refuses every menu request.
    menu.partial = true;
    start (menu);

    // Every request is refused; the host hears of its partial menu once.
    EXPECT_EQ (context->getContextMenuForParameter (parameter (0)), nullptr);
    EXPECT_EQ (context->getContextMenuForParameter (parameter (1)), nullptr);
    EXPECT_EQ (context->getContextMenuForParameter (parameter (0)), nullptr);
    // Three refused requests but one report: the warning is kept to once per instance.
    auto reports = host.logLinesWith ("clap_host_context_menu is partially implemented");
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].severity, CLAP_LOG_HOST_MISBEHAVING);
    // Refusal happens before the host is ever asked to populate.
    EXPECT_TRUE (host.menuPopulates().empty());
}

TEST_F (ContextMenuTest, EntriesAreNumberedAndPerformTheHostsActionOnTheirTarget)
{
    start (scripted ([] (Script& s)
    {
        s.entry ("Show automation", 1001);
        s.check ("Lock", 1002, true);
        s.entry ("Learn", 1003, false);
    }));

    auto menu = context->getContextMenuForParameter (parameter (0));
    ASSERT_NE (menu, nullptr);
    auto popup = menu->getEquivalentPopupMenu();

    // The host's ids 1001 to 1003 are replaced by JUCE ids 1, 2, 3 in menu order; "Lock" is
    // second, so it is item 2.
    EXPECT_EQ (describe (popup),
               "1 Show automation\n"
               "2 Lock [ticked]\n"
               "3 Learn [off]\n");

    auto populates = host.menuPopulates();
    ASSERT_EQ (populates.size(), 1u);
    // Populating happens when the popup menu is built, so exactly one populate is seen after one
    // getEquivalentPopupMenu.
    EXPECT_TRUE (sameTarget (populates[0].target, CLAP_CONTEXT_MENU_TARGET_KIND_PARAM, clapId ("drive")));

    auto* lock = findItem (popup, 2);
    ASSERT_NE (lock, nullptr);
    ASSERT_TRUE (lock->action != nullptr);
    // The JUCE action maps item 2 back to the host's 1002 and performs it on the same target the
    // menu was populated for.
    lock->action();

    auto performs = host.menuPerforms();
    ASSERT_EQ (performs.size(), 1u);
    EXPECT_EQ (performs[0].actionId, 1002u);
    EXPECT_TRUE (sameTarget (performs[0].target, CLAP_CONTEXT_MENU_TARGET_KIND_PARAM, clapId ("drive")));
}

TEST_F (ContextMenuTest, TargetsNameTheParameterOrThePlugin)
{
    start (scripted ([] (Script& s) { s.entry ("Reset", 5); }));

    // A parameter the plug-in never published has no CLAP id.
    juce::AudioParameterFloat stranger ("stranger", "Stranger", 0.0f, 1.0f, 0.5f);

    struct Case { const juce::AudioProcessorParameter* parameter; uint32_t kind; clap_id id; };

    const Case cases[] = {
        { parameter (7), CLAP_CONTEXT_MENU_TARGET_KIND_PARAM,  clapId ("tone") },
        { nullptr,       CLAP_CONTEXT_MENU_TARGET_KIND_GLOBAL, 0 },
        { &stranger,     CLAP_CONTEXT_MENU_TARGET_KIND_PARAM,  0 },
    };

    for (auto& c : cases)
    {
        // A number that tells the three cases apart in a failure message.
        SCOPED_TRACE (c.kind * 1000 + c.id);
        // Counting from here checks that each case adds exactly one populate.
        const auto before = host.menuPopulates().size();
        auto menu = context->getContextMenuForParameter (c.parameter);
        ASSERT_NE (menu, nullptr);

        auto popup = menu->getEquivalentPopupMenu();
        auto populates = host.menuPopulates();
        ASSERT_EQ (populates.size(), before + 1);
        EXPECT_TRUE (sameTarget (populates.back().target, c.kind, c.id));

        // Item 1 is the "Reset" entry, whose host action id is 5.
        findItem (popup, 1)->action();
        EXPECT_TRUE (sameTarget (host.menuPerforms().back().target, c.kind, c.id));
        EXPECT_EQ (host.menuPerforms().back().actionId, 5u);
    }
}

TEST_F (ContextMenuTest, AskingAgainRebuildsTheMenuWithoutDoublingIt)
{
    start (scripted ([] (Script& s)
    {
        s.entry ("One", 1);
        s.begin ("More");
        s.entry ("Two", 2);
        s.end();
    }));

    auto menu = context->getContextMenuForParameter (parameter (2));
    ASSERT_NE (menu, nullptr);

    const std::string expected = "1 One\n"
                                 "> More\n"
                                 "  2 Two\n";

    // Each getEquivalentPopupMenu rebuilds from a fresh populate; identical text twice shows the
    // first build's items were not kept.
    EXPECT_EQ (describe (menu->getEquivalentPopupMenu()), expected);
    EXPECT_EQ (describe (menu->getEquivalentPopupMenu()), expected);
    // One populate per built popup, none for getContextMenuForParameter itself.
    EXPECT_EQ (host.menuPopulates().size(), 2u);
}

TEST_F (ContextMenuTest, SubmenusNestAndUnbalancedOnesAreMended)
{
    start (scripted ([] (Script& s)
    {
        s.title ("Tape");
        s.entry ("A", 1);
        s.begin ("Outer");
        s.entry ("B", 2);
        s.begin ("Inner", false);
        s.entry ("C", 3);
        s.end();
        s.entry ("D", 4);
        s.end();
        s.end();            // nothing open: ignored
        s.separator();
        s.begin ("Open");   // never closed
        s.entry ("E", 5);
    }));

    auto menu = context->getContextMenuForParameter (parameter (0));
    ASSERT_NE (menu, nullptr);

    // JUCE ids run 1 to 5 across all depths; the disabled submenu still lists its items, and the
    // unclosed "Open" is closed at the end.
    EXPECT_EQ (describe (menu->getEquivalentPopupMenu()),
               "# Tape\n"
               "1 A\n"
               "> Outer\n"
               "  2 B\n"
               "  > Inner [off]\n"
               "    3 C\n"
               "  4 D\n"
               "--\n"
               "> Open\n"
               "  5 E\n");
}

TEST_F (ContextMenuTest, ItemsWithoutDataOrLabelAreLeftOut)
{
    start (scripted ([] (Script& s)
    {
        // Null data for a kind that needs it is accepted by the builder but produces no item.
        s.add (CLAP_CONTEXT_MENU_ITEM_ENTRY, nullptr);
        s.add (CLAP_CONTEXT_MENU_ITEM_CHECK_ENTRY, nullptr);
        s.add (CLAP_CONTEXT_MENU_ITEM_TITLE, nullptr);
        s.entry (nullptr, 1);
        s.check (nullptr, 2, true);
        s.title (nullptr);
        s.begin (nullptr);      // its items go with it; its end closes it
        s.entry ("Hidden", 3);
        s.end();
        s.add (CLAP_CONTEXT_MENU_ITEM_BEGIN_SUBMENU, nullptr);
        s.end();
        s.add (99, nullptr);    // a kind this plug-in does not know
        s.entry ("Kept", 4);
    }));

    auto menu = context->getContextMenuForParameter (parameter (0));
    ASSERT_NE (menu, nullptr);
    // Dropped items take no number, so "Kept" becomes item 1 even though its host id is 4.
    EXPECT_EQ (describe (menu->getEquivalentPopupMenu()), "1 Kept\n");
}

TEST_F (ContextMenuTest, TheBuilderClaimsEveryKind)
{
    start (scripted ([] (Script& s)
    {
        // supports is asked for every kind from 0 to 6 inclusive.
        for (clap_context_menu_item_kind_t kind = 0; kind <= 6; ++kind)
            EXPECT_TRUE (s.b->supports (s.b, kind));
    }));

    auto menu = context->getContextMenuForParameter (nullptr);
    ASSERT_NE (menu, nullptr);
    // An empty script still gives a non-null, empty menu for the plug-in-wide target.
    EXPECT_TRUE (describe (menu->getEquivalentPopupMenu()).empty());
}

TEST_F (ContextMenuTest, TheNativeMenuIsTheHostsWhenItCanShowOne)
{
    auto script = scripted ([] (Script&) {});
    start (script);

    auto menu = context->getContextMenuForParameter (parameter (3));
    ASSERT_NE (menu, nullptr);
    // The point is passed to the host's popup unchanged, always on screen 0.
    menu->showNativeMenu ({ 40, 25 });

    auto popups = host.menuPopups();
    ASSERT_EQ (popups.size(), 1u);
    EXPECT_TRUE (sameTarget (popups[0].target, CLAP_CONTEXT_MENU_TARGET_KIND_PARAM, clapId ("wowDepth")));
    EXPECT_EQ (popups[0].screen, 0);
    EXPECT_EQ (popups[0].x, 40);
    EXPECT_EQ (popups[0].y, 25);
}

TEST_F (ContextMenuTest, NoNativeMenuWhenTheHostCannotPopUp)
{
    auto script = scripted ([] (Script&) {});
    // With canPopup off the menu is still returned; only the native popup is skipped.
    script.canPopup = false;
    start (script);

    auto menu = context->getContextMenuForParameter (parameter (3));
    ASSERT_NE (menu, nullptr);
    menu->showNativeMenu ({ 1, 2 });
    EXPECT_TRUE (host.menuPopups().empty());
}

TEST_F (ContextMenuTest, ANewEditorGetsAWorkingHostContext)
{
    start (scripted ([] (Script& s) { s.entry ("Again", 9); }));

    // A new editor gets a new host context, which must still reach the same scripted host menu.
    gui->destroy (instance->plugin);
    ASSERT_TRUE (gui->create (instance->plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_NE (processor->getActiveEditor(), nullptr);
    auto* fresh = processor->getActiveEditor()->getHostContext();
    ASSERT_NE (fresh, nullptr);

    auto menu = fresh->getContextMenuForParameter (parameter (0));
    ASSERT_NE (menu, nullptr);
    EXPECT_EQ (describe (menu->getEquivalentPopupMenu()), "1 Again\n");
}
