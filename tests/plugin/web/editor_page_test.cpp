// The editor's page in the real WebKitGTK view under Xvfb: the tape view with
// its eight knobs, knobs and host parameters moving each other, status texts
// arriving unchanged, the page reloading after a renderer change, the message
// bridge's argument handling, several editors in one process each served
// their own patch, and editors opened and closed without leaving X windows.

#include "../support/page_probe.h"

#include <gtest/gtest.h>

// After gtest: X11's headers define macros (None, Bool...) that clash with it.
#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <thread>

using namespace plugin_test;

namespace
{
    using Editor = VeltanePlugin::Editor;

    struct OpenEditor
    {
        explicit OpenEditor (VeltanePlugin& processor)
            : editor (dynamic_cast<Editor*> (processor.createEditorIfNeeded()))
        {
            EXPECT_NE (editor, nullptr);

            // On screen, as hosts show it, so the plug is really embedded.
            editor->addToDesktop (0);
            editor->setVisible (true);
        }

        std::unique_ptr<Editor> editor;
    };

    struct EditorPage : ProcessorTest
    {
        void SetUp() override
        {
            processor = createProcessor();
            ASSERT_NE (processor, nullptr);
            open = std::make_unique<OpenEditor> (*processor);
            probe = std::make_unique<PageProbe> (*processor->patch);
            ASSERT_TRUE (probe->waitForKnobs());
        }

        void TearDown() override
        {
            probe.reset();
            open.reset();
            processor.reset();
        }

        juce::AudioProcessorParameter& hostParameter (const char* id)
        {
            for (auto* p : processor->hostParameters)
                if (p->getParameterID() == id)
                    return *p;

            throw std::runtime_error ("no parameter");
        }

        std::string knobText (const std::string& id, const char* part)
        {
            return probe->evaluate ("window.veltaneDeepQuery ('rotary-knob#" + id + "')[0]"
                                    ".shadowRoot.querySelector ('." + part + "').textContent").value_or ("<none>");
        }

        std::unique_ptr<VeltanePlugin> processor;
        std::unique_ptr<OpenEditor> open;
        std::unique_ptr<PageProbe> probe;
    };

    // Every window below the root, at any depth.
    int countWindows (Display* display, Window window)
    {
        Window root, parent, *children = nullptr;
        unsigned int numChildren = 0;

        if (XQueryTree (display, window, &root, &parent, &children, &numChildren) == 0)
            return 0;

        int count = (int) numChildren;

        for (unsigned int i = 0; i < numChildren; ++i)
            count += countWindows (display, children[i]);

        if (children != nullptr)
            XFree (children);

        return count;
    }
}

TEST_F (EditorPage, ShowsTheTapeViewWithItsKnobsLabelsAndValues)
{
    EXPECT_EQ (probe->evaluate ("window.veltaneDeepQuery ('rotary-knob').map ((k) => k.id)"),
               R"(["drive","outGain","wowRate","wowDepth","flutterRate","flutterDepth","noise","tone"])");
    EXPECT_EQ (knobText ("drive", "label"), "\"Drive\"");
    EXPECT_EQ (knobText ("tone", "label"), "\"Tone\"");

    // The page asked for the current values, so the knobs show them.
    EXPECT_TRUE (probe->waitFor ("window.veltaneDeepQuery ('rotary-knob#drive')[0].shadowRoot.querySelector ('.value').textContent", "\"6\""));
    EXPECT_TRUE (probe->waitFor ("window.veltaneDeepQuery ('rotary-knob#tone')[0].shadowRoot.querySelector ('.value').textContent", "\"8000\""));
    EXPECT_EQ (probe->evaluate ("document.location.href"), "\"kit://view/\"");
}

TEST_F (EditorPage, AKnobDraggedInThePageMovesTheHostParameter)
{
    auto& drive = hostParameter ("drive");
    EXPECT_FLOAT_EQ (drive.getValue(), 0.25f);

    // A drag upwards with the mouse, as the user does it.
    probe->evaluate (R"js((() => {
        const knob = window.veltaneDeepQuery ('rotary-knob#drive')[0];
        const area = knob.shadowRoot.querySelector ('.knob-area');
        area.dispatchEvent (new MouseEvent ('mousedown', { clientX: 10, clientY: 300, buttons: 1, bubbles: true, composed: true }));
        window.dispatchEvent (new MouseEvent ('mousemove', { clientX: 10, clientY: 200, buttons: 1 }));
        window.dispatchEvent (new MouseEvent ('mouseup', { clientX: 10, clientY: 200, buttons: 0 }));
        return knob.shadowRoot.querySelector ('.value').textContent;
    })())js");

    ASSERT_TRUE (runMessagesUntil ([&] { return drive.getValue() > 0.3f; }));
    const auto knobValue = std::stof (probe->evaluate ("window.veltaneDeepQuery ('rotary-knob#drive')[0]"
                                                       ".shadowRoot.querySelector ('.value').textContent").value_or ("\"0\"").substr (1));
    EXPECT_NEAR (drive.getValue() * 24.0f, knobValue, 0.001f);
}

TEST_F (EditorPage, AHostParameterChangeReachesTheKnobText)
{
    hostParameter ("drive").setValueNotifyingHost (0.5f);
    EXPECT_TRUE (probe->waitFor ("window.veltaneDeepQuery ('rotary-knob#drive')[0].shadowRoot.querySelector ('.value').textContent", "\"12\""));

    hostParameter ("tone").setValueNotifyingHost (1.0f);
    EXPECT_TRUE (probe->waitFor ("window.veltaneDeepQuery ('rotary-knob#tone')[0].shadowRoot.querySelector ('.value').textContent", "\"20000\""));
}

TEST_F (EditorPage, StatusTextsArriveUnchangedAndNeverAsMarkup)
{
    const std::string text = "Error: \"quoted\" and 'single', back\\slash\\n, a line\nbreak, <b>bold</b> </script> \xe2\x82\xac";
    processor->setStatusMessage (text, true);

    EXPECT_TRUE (probe->waitFor ("document.getElementById ('trel-error-text')?.textContent === "
                                   + kit::json::getEscapedQuotedString (text), "true"));
    EXPECT_EQ (probe->evaluate ("document.getElementById ('trel-error-text').children.length"), "0");

    // The next status without an error brings the view back.
    processor->patch->sendPatchStatusChangeToViews();
    EXPECT_TRUE (probe->waitForKnobs());
}

TEST_F (EditorPage, ARendererChangeReloadsThePage)
{
    probe->evaluate ("window.beforeTheChange = 1");
    EXPECT_EQ (probe->evaluate ("window.beforeTheChange"), "1");

    processor->prepareToPlay (48000, 256);

    EXPECT_TRUE (probe->waitFor ("window.beforeTheChange ?? 'gone'", "\"gone\""));
    EXPECT_TRUE (probe->waitForKnobs());

    // The new renderer's values reach the reloaded page.
    hostParameter ("noise").setValueNotifyingHost (0.5f);
    EXPECT_TRUE (probe->waitFor ("window.veltaneDeepQuery ('rotary-knob#noise')[0].shadowRoot.querySelector ('.value').textContent", "\"0.5\""));
}

TEST_F (EditorPage, PageCallsHandTheirFirstArgumentToThePatch)
{
    auto& drive = hostParameter ("drive");

    EXPECT_EQ (probe->evaluate ("window.trel_sendMessageToServer()"), "null");
    EXPECT_EQ (probe->evaluate ("window.trel_sendMessageToServer (12, 'x')"), "null");
    EXPECT_EQ (probe->evaluate ("window.trel_sendMessageToServer ({ type: 'send_value', id: 'drive', value: 12 },"
                                                              " { type: 'send_value', id: 'drive', value: 3 })"), "null");
    EXPECT_FLOAT_EQ (drive.getValue(), 0.5f);

    // Messages the patch cannot use are dropped, and the page carries on.
    EXPECT_EQ (probe->evaluate ("window.trel_sendMessageToServer ({ type: 'req_param_value', id: 5 })"), "null");
    EXPECT_EQ (probe->evaluate ("window.trel_sendMessageToServer ({ type: 'send_value', id: 'nothing', value: 1 })"), "null");
    EXPECT_EQ (probe->evaluate ("window.trel_sendMessageToServer ('not an object')"), "null");

    EXPECT_EQ (probe->evaluate ("window.trel_sendMessageToServer ({ type: 'send_value', id: 'drive', value: 6 })"), "null");
    EXPECT_FLOAT_EQ (drive.getValue(), 0.25f);
}

TEST_F (EditorPage, EachEditorInTheProcessShowsItsOwnPatch)
{
    auto second = createProcessor();
    OpenEditor secondEditor (*second);
    PageProbe secondProbe (*second->patch);
    ASSERT_TRUE (secondProbe.waitForKnobs());

    hostParameter ("drive").setValueNotifyingHost (1.0f);
    second->hostParameters[0]->setValueNotifyingHost (0.0f);

    const std::string driveText = "window.veltaneDeepQuery ('rotary-knob#drive')[0].shadowRoot.querySelector ('.value').textContent";
    EXPECT_TRUE (probe->waitFor (driveText, "\"24\""));
    EXPECT_TRUE (secondProbe.waitFor (driveText, "\"0\""));

    // Closing one editor leaves the other serving and answering.
    probe.reset();
    open.reset();
    secondProbe.evaluate ("document.location.reload()");
    EXPECT_TRUE (secondProbe.waitForKnobs());
    EXPECT_TRUE (secondProbe.waitFor (driveText, "\"0\""));
}

TEST_F (EditorPage, OpeningAndClosingEditorsLeavesNoWindowsBehind)
{
    probe.reset();
    open.reset();

    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);

    auto settle = [&]
    {
        runMessagesUntil ([] { return false; }, std::chrono::milliseconds (300));
        XSync (display, False);
        return countWindows (display, DefaultRootWindow (display));
    };

    // One round first: process-wide windows (GTK's, WebKit's) exist from then on.
    { OpenEditor warmUp (*processor); PageProbe p (*processor->patch); EXPECT_TRUE (p.waitForKnobs()); }
    const auto before = settle();

    for (int i = 0; i < 50; ++i)
    {
        OpenEditor editor (*processor);
        runMessagesUntil ([] { return false; }, std::chrono::milliseconds (10));
    }

    // (A window of the warm-up round may still be on its way out in the first
    // count; a leak would add one or more per editor.)
    EXPECT_LE (settle(), before);
    EXPECT_TRUE (processor->patch->viewList.empty());

    // And the next editor still works.
    open = std::make_unique<OpenEditor> (*processor);
    probe = std::make_unique<PageProbe> (*processor->patch);
    EXPECT_TRUE (probe->waitForKnobs());

    XCloseDisplay (display);
}
