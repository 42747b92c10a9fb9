// The editor's page in the real WebKitGTK view under Xvfb: the tape view with
// its eight knobs, knobs and host parameters moving each other, status texts
// arriving unchanged, the page reloading after a renderer change, the message
// bridge's argument handling, several editors in one process each served
// their own patch, and editors opened and closed without leaving X windows.

#include "../support/page_probe.h"
#include "common/patch_test_access.h"
#include "common/run_again.h"

#include <gtest/gtest.h>

// After gtest: X11's headers define macros (None, Bool...) that clash with it.
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

    // This process's WebKit web processes that are still running (an ended
    // one waiting to be reaped has closed its display connection already).
    int countWebProcesses()
    {
        int n = 0;
        std::error_code ec;

        for (auto& entry : std::filesystem::directory_iterator ("/proc", ec))
        {
            std::ifstream in (entry.path() / "stat");
            std::string stat;
            std::getline (in, stat);

            // pid (comm) state ppid ...
            const auto open = stat.find ('('), close = stat.rfind (')');

            if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
                continue;

            const auto comm = stat.substr (open + 1, close - open - 1);
            const char state = stat[close + 2];
            const auto parent = std::atoi (stat.c_str() + close + 4);

            if (parent == ::getpid() && comm.starts_with ("WebKitWebProces") && state != 'Z' && state != 'X')
                ++n;
        }

        return n;
    }

    // Every window below this one, at any depth.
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

// A host's offline render, block after block as fast as the processor goes,
// with a new value on every parameter before each block while the editor is
// open: the page ends with every knob on its parameter's final value, both
// when the message thread keeps up and when it is held up until the render
// ends (far more values pile up than the client event queue holds).
TEST_F (EditorPage, AFloodOfHostValuesEndsWithTheKnobsOnTheFinalValues)
{
    constexpr uint32_t blocks = 4000;
    const auto frames = static_cast<int> (processor->patch->playbackParams.blockSize);
    ASSERT_GT (frames, 0);

    for (const bool messageThreadRuns : { true, false })
    {
        SCOPED_TRACE (messageThreadRuns ? "the message thread runs meanwhile" : "the message thread is held up");
        std::atomic<bool> done { false };

        std::thread render ([&, offset = messageThreadRuns ? 0u : 500u]
        {
            juce::AudioBuffer<float> buffer (2, frames);
            juce::MidiBuffer midi;

            for (uint32_t b = 0; b < blocks; ++b)
            {
                for (size_t p = 0; p < processor->hostParameters.size(); ++p)
                    processor->hostParameters[p]->setValue (static_cast<float> ((offset + b * 7919 + p * 104729) % 1000) / 999.0f);

                buffer.clear();
                processor->processBlock (buffer, midi);
            }

            done = true;
        });

        if (messageThreadRuns)
            EXPECT_TRUE (runMessagesUntil ([&] { return done.load(); }, 600s));

        render.join();

        // Each knob on the value the patch holds now, give or take the rounding
        // of its display (a hundredth of its range: neighbouring values in the
        // render are much further apart).
        std::string allOnFinalValues = "[";

        for (auto& p : processor->patch->getRenderer()->parameterList)
        {
            const auto& props = p->properties;
            allOnFinalValues += (allOnFinalValues.size() > 1 ? ", " : "")
                + std::string ("Math.abs (Number (window.veltaneDeepQuery ('rotary-knob#") + std::string (props.endpointID)
                + "')[0].value) - " + std::to_string (p->getValue()) + ") <= " + std::to_string (0.01 * (props.max - props.min));
        }

        allOnFinalValues += "].every (Boolean)";
        EXPECT_TRUE (probe->waitFor (allOnFinalValues, "true", 120s)) << probe->evaluate (
            "window.veltaneDeepQuery ('rotary-knob').map ((k) => k.id + '=' + k.value).join (' ')").value_or ("");
    }
}

// The page runs in a process of its own and may fall behind the patch: values
// that arrive while it is busy must not pile up as one evaluation each, to be
// worked through long after the last change. Held busy for a while by a
// script of its own, the page is sent a stream of values for one knob; once
// free it gets only a few of them and shows the last.
TEST_F (EditorPage, APageThatFallsBehindIsSentOnlyTheNewestValues)
{
    ASSERT_EQ (probe->evaluate ("(() => { const deliver = window.trel_deliverMessageFromServer;"
                                "  window.testDriveValues = 0;"
                                "  window.trel_deliverMessageFromServer = (m) => {"
                                "    if (m?.type === 'param_value' && m.message?.endpointID === 'drive') ++window.testDriveValues;"
                                "    return deliver (m); };"
                                "  return true; })()"), "true");

    // Busy for a second and a half, evaluated in order before everything below.
    probe->view->webView->evaluateJavascript ("{ const end = Date.now() + 1500; while (Date.now() < end); }");

    constexpr int numValues = 200;
    auto& drive = hostParameter ("drive");

    for (int i = 1; i <= numValues; ++i)
    {
        drive.setValueNotifyingHost (static_cast<float> (i) / numValues);
        runMessagesUntil ([] { return false; }, 2ms);   // each value drained on its own
    }

    EXPECT_TRUE (probe->waitFor ("window.veltaneDeepQuery ('rotary-knob#drive')[0].value", "24", 120s));

    // One evaluation on its way when the page became busy, one with the newest
    // value after it; a few more if the machine was slow enough for the view
    // to stop waiting for the busy page.
    const auto delivered = std::stoi (probe->evaluate ("window.testDriveValues").value_or ("-1"));
    EXPECT_GE (delivered, 1);
    EXPECT_LE (delivered, 20) << "of " << numValues << " values";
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

// The editor inside a component that carries it onto the desktop, as a plug-in
// wrapper does, so the host's scale is a transform above the embedded view.
struct ScaledEditorPage : ProcessorTest {};

TEST_F (ScaledEditorPage, TheHostScaleZoomsThePageSoItFillsTheEditor)
{
    auto processor = createProcessor();
    ASSERT_NE (processor, nullptr);
    std::unique_ptr<VeltanePlugin::Editor> editor (dynamic_cast<VeltanePlugin::Editor*> (processor->createEditorIfNeeded()));
    ASSERT_NE (editor, nullptr);

    juce::Component window;
    window.addAndMakeVisible (*editor);
    window.setSize (editor->getWidth(), editor->getHeight());
    window.addToDesktop (0);
    window.setVisible (true);

    {
        PageProbe probe (*processor->patch);
        ASSERT_TRUE (probe.waitForKnobs());
        auto* widget = GTK_WIDGET (probe.view->webView->getNativeWidget());

        // The page's viewport stays the editor's 715 x 400 while the view's
        // widget takes the scaled size; a renderer change reloads the page at
        // the same zoom.
        for (float scale : { 2.0f, 1.0f, 3.0f })
        {
            SCOPED_TRACE (scale);
            editor->setScaleFactor (scale);
            auto bounds = window.getLocalArea (editor.get(), editor->getLocalBounds());
            window.setSize (bounds.getWidth(), bounds.getHeight());
            EXPECT_EQ (bounds.getWidth(), (int) std::lround (715 * scale));

            ASSERT_TRUE (runMessagesUntil ([&] { return gtk_widget_get_allocated_width (widget) == bounds.getWidth()
                                                     && gtk_widget_get_allocated_height (widget) == bounds.getHeight(); },
                                           std::chrono::seconds (60)))
                << gtk_widget_get_allocated_width (widget) << " x " << gtk_widget_get_allocated_height (widget);
            EXPECT_TRUE (probe.waitFor ("[window.innerWidth, window.innerHeight]", "[715,400]"));
        }

        probe.evaluate ("window.beforeTheChange = 1");
        processor->prepareToPlay (48000, 256);
        EXPECT_TRUE (probe.waitFor ("window.beforeTheChange ?? 'gone'", "\"gone\""));
        EXPECT_TRUE (probe.waitForKnobs());
        EXPECT_TRUE (probe.waitFor ("[window.innerWidth, window.innerHeight]", "[715,400]"));
    }

    window.removeChildComponent (editor.get());
    editor.reset();
    processor.reset();
}

// On a display of its own (the test starts an Xvfb and runs itself again on
// it), so that every window on it belongs to this process.
TEST (EditorWindows, OpeningAndClosingEditorsLeavesNoWindowsBehind)
{
    if (std::getenv ("VELTANE_OWN_DISPLAY") == nullptr)
    {
        // Xvfb picks a free display itself and writes its number to the pipe.
        int pipeFds[2];
        ASSERT_EQ (::pipe (pipeFds), 0);
        const auto fdText = std::to_string (pipeFds[1]);
        std::vector<std::string> serverArgs { "Xvfb", "-displayfd", fdText, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset" };
        std::vector<char*> serverArgv;
        for (auto& a : serverArgs) serverArgv.push_back (a.data());
        serverArgv.push_back (nullptr);

        pid_t server = 0;
        ASSERT_EQ (posix_spawnp (&server, "Xvfb", nullptr, nullptr, serverArgv.data(), environ), 0);
        ::close (pipeFds[1]);

        std::string displayNumber;
        char c;
        while (::read (pipeFds[0], &c, 1) == 1 && c != '\n')
            displayNumber += c;
        ::close (pipeFds[0]);
        ASSERT_FALSE (displayNumber.empty()) << "Xvfb did not start";

        const bool passed = veltane::test::runThisProgramAgain ("EditorWindows.*", { "VELTANE_OWN_DISPLAY=1", "DISPLAY=:" + displayNumber });

        ::kill (server, SIGTERM);
        ::waitpid (server, nullptr, 0);
        EXPECT_TRUE (passed) << "see the output above";
        return;
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = createProcessor();
    ASSERT_NE (processor, nullptr);

    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);

    // The walk over the display's windows names windows that may go while it
    // runs; this program, the host here, forgives X errors as a toolkit host
    // does (Xlib's own handler would end it). Errors of the editor's own
    // connections never reach this handler.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    auto countGtkTopLevels = []
    {
        auto* list = gtk_window_list_toplevels();
        auto n = (int) g_list_length (list);
        g_list_free (list);
        return n;
    };

    auto count = [&]
    {
        runPendingMessages();
        XSync (display, False);
        return countWindows (display, DefaultRootWindow (display));
    };

    // Each page runs in a WebKit web process of its own, with windows of its
    // own on the display; they go when the process has ended, which may be
    // long after its editor closed on a busy machine. The count settles once
    // no web process is left and two counts a moment apart agree (the server
    // takes down an ended client's windows when it next looks at it); or,
    // given a count to come back to, once it is there. The limit only stops
    // a leak from hanging the test.
    auto settle = [&] (std::optional<int> target = std::nullopt)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
        int last = count();

        for (;;)
        {
            runMessagesUntil ([] { return false; }, std::chrono::milliseconds (100));
            const int now = count();

            if (countWebProcesses() == 0 && (target.has_value() ? now <= *target : now == last))
                return now;

            if (std::chrono::steady_clock::now() > deadline)
                return now;

            last = now;
        }
    };

    // One round first: process-wide windows (GTK's, WebKit's) exist from then on.
    { OpenEditor warmUp (*processor); PageProbe p (*processor->patch); EXPECT_TRUE (p.waitForKnobs()); }
    const auto before = settle();
    const auto gtkTopLevelsBefore = countGtkTopLevels();
    int withAnEditorOpen = 0;

    for (int i = 0; i < 50; ++i)
    {
        OpenEditor editor (*processor);

        // The first editor is shown whole, page and all, and adds windows; the
        // others open and close at once, as fast as a host may do it.
        if (i == 0)
        {
            PageProbe probe (*processor->patch);
            EXPECT_TRUE (probe.waitForKnobs());
            runMessagesUntil ([&] { return (withAnEditorOpen = count()) > before; }, std::chrono::seconds (60));
        }
        else
        {
            runPendingMessages();
        }
    }

    // A leak would leave at least one window per editor.
    EXPECT_GT (withAnEditorOpen, before);
    EXPECT_LE (settle (before), before);
    EXPECT_EQ (countGtkTopLevels(), gtkTopLevelsBefore);
    EXPECT_TRUE (trel::PatchTestAccess::viewList (*processor->patch).empty());

    // And the next editor still works.
    {
        OpenEditor editor (*processor);
        PageProbe probe (*processor->patch);
        EXPECT_TRUE (probe.waitForKnobs());
    }

    XCloseDisplay (display);
    processor.reset();
    runPendingMessages();
}
