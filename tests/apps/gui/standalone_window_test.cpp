// The window of veltane-standalone, made in this process by JUCE's
// standalone-application window (the class the application uses): it shows
// the tape editor at 715 by 400, the user cannot resize it, and the page in it
// is the tape view (its knobs' labels read back through script). Squeezed by
// the window system (a window not yet placed comes back at JUCE's smallest
// size in the screen's corner, now and then at the start on a loaded
// machine), it goes back to its size, and the editor keeps its own throughout
// (without the application's guard it shrinks to its smallest, 250 by 160,
// and stays so).

#include "apps/standalone/settings_autosave.h"
#include "apps/standalone/window_size_guard.h"
#include "common/temp_folder.h"
#include "../../plugin/support/page_probe.h"

#include <juce_core/system/juce_TargetPlatform.h>
#include <juce_audio_plugin_client/utility/juce_CheckSettingMacros.h>
#include <juce_audio_plugin_client/utility/juce_IncludeSystemHeaders.h>
#include <juce_audio_plugin_client/utility/juce_IncludeModuleHeaders.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <gtest/gtest.h>

// After gtest: X11's headers define macros (None, Bool...) that clash with it.
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <thread>

using namespace plugin_test;

TEST (StandaloneWindow, ShowsTheFixedTapeEditorWithItsPage)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    // The application's JUCE installs X error handlers that let a request on a
    // window without a window manager fail quietly; JUCE does that only in a
    // real standalone application, so this process does it itself.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    auto window = std::make_unique<juce::StandaloneFilterWindow> ("Veltane", juce::Colours::black, nullptr, false);
    window->setVisible (true);

    auto* processor = dynamic_cast<VeltanePlugin*> (window->getAudioProcessor());
    ASSERT_NE (processor, nullptr);
    EXPECT_EQ (processor->patch->hostDescription, "Standalone");

    auto* editor = dynamic_cast<VeltanePlugin::Editor*> (processor->getActiveEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_TRUE (editor->isShowing());
    EXPECT_EQ (editor->getWidth(), 715);
    EXPECT_EQ (editor->getHeight(), 400);
    EXPECT_FALSE (editor->isResizable());
    EXPECT_FALSE (window->isResizable());

    PageProbe probe (*processor->patch);
    ASSERT_TRUE (probe.waitForKnobs());
    EXPECT_EQ (probe.evaluate ("window.veltaneDeepQuery ('rotary-knob').map ((k) => k.shadowRoot.querySelector ('.label').textContent)"),
               R"(["Drive","Output","Wow Rate","Wow Depth","Flut Rate","Flut Depth","Noise","Tone"])");

    window.reset();
    runPendingMessages();
}

TEST (StandaloneWindow, GoesBackToItsEditorsSizeWhenTheWindowSystemSqueezesIt)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    auto window = std::make_unique<juce::StandaloneFilterWindow> ("Veltane", juce::Colours::black, nullptr, false);
    auto editorNow = [&]() -> juce::AudioProcessorEditor*
    {
        auto* processor = window->getAudioProcessor();
        return processor != nullptr ? processor->getActiveEditor() : nullptr;
    };

    auto guard = std::make_unique<veltane::WindowSizeGuard> (*window, editorNow);
    window->setVisible (true);
    runPendingMessages();

    ASSERT_NE (editorNow(), nullptr);
    ASSERT_EQ (editorNow()->getLocalBounds(), juce::Rectangle<int> (715, 400));
    ASSERT_TRUE (veltane::WindowSizeGuard::holdsItsContent (*window));
    const auto whole = window->getBounds();

    // The sizes a window system reported: JUCE's smallest window at the
    // screen's corner, and one a little too short. Also after a reset, whose
    // editor is a new one.
    const juce::Rectangle<int> squeezes[] = { { 0, 0, 128, 128 }, whole.withHeight (whole.getHeight() - 40) };

    for (int reset = 0; reset < 2; ++reset)
    {
        if (reset == 1)
        {
            window->resetToDefaultState();
            runPendingMessages();
        }

        for (auto& squeeze : squeezes)
        {
            SCOPED_TRACE ((reset == 1 ? "after a reset, " : "") + squeeze.toString().toStdString());
            window->setBounds (squeeze);

            // Not whole while squeezed, so no position of it is saved.
            EXPECT_FALSE (veltane::WindowSizeGuard::holdsItsContent (*window));
            EXPECT_EQ (editorNow()->getLocalBounds(), juce::Rectangle<int> (715, 400));

            EXPECT_TRUE (runMessagesUntil ([&] { return window->getBounds() == whole; }, 60s)) << window->getBounds().toString();
            EXPECT_TRUE (veltane::WindowSizeGuard::holdsItsContent (*window));
            EXPECT_EQ (editorNow()->getLocalBounds(), juce::Rectangle<int> (715, 400));
        }
    }

    // A move is the user's: it stays.
    window->setTopLeftPosition (whole.getX() + 50, whole.getY() + 20);
    runPendingMessages();
    EXPECT_EQ (window->getBounds(), whole.translated (50, 20));

    guard.reset();
    window.reset();
    runPendingMessages();
}

// The application's autosave around the same window: the settings are
// written a little after a change, from whichever thread it comes (a
// parameter set on the audio thread among them), also for the new processor
// of a reset; and nothing is copied or written while nothing changes.
TEST (StandaloneWindow, ItsSettingsAreWrittenAfterAChangeFromAnyThreadAndOnlyThen)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    const veltane::test::TempFolder folder ("veltane-autosave");
    ASSERT_FALSE (folder.path.empty());
    juce::PropertiesFile::Options options;
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    juce::PropertiesFile settings (juce::File ((folder.path / "Veltane.settings").string()), options);

    auto window = std::make_unique<juce::StandaloneFilterWindow> ("Veltane", juce::Colours::black, nullptr, false);
    window->setVisible (true);

    int captures = 0, saves = 0;
    veltane::SettingsAutosave::Hooks hooks;
    hooks.capture = [&]
    {
        ++captures;
        juce::MemoryBlock state;
        window->getAudioProcessor()->getStateInformation (state);
        settings.setValue ("filterState", state.toBase64Encoding());
    };
    hooks.save = [&] { ++saves; return true; };
    hooks.currentProcessor = [&] { return window->getAudioProcessor(); };

    auto autosave = std::make_unique<veltane::SettingsAutosave> (settings, *window, hooks);

    // What the start put in is written once.
    ASSERT_TRUE (runMessagesUntil ([&] { return saves == 1; }, 60s));
    EXPECT_TRUE (autosave->saved());

    // Left alone for a few settle times: nothing more is copied or written.
    const auto capturesAtRest = captures;
    runMessagesUntil ([] { return false; }, std::chrono::milliseconds (3 * veltane::SettingsAutosave::settleTimeMs));
    EXPECT_EQ (captures, capturesAtRest);
    EXPECT_EQ (saves, 1);

    auto setParameterOnAnotherThread = [&] (float value)
    {
        auto* parameter = window->getAudioProcessor()->getParameters()[0];
        ASSERT_NE (parameter, nullptr);
        std::thread ([parameter, value] { parameter->setValueNotifyingHost (value); }).join();
    };

    setParameterOnAnotherThread (0.3f);
    EXPECT_TRUE (runMessagesUntil ([&] { return saves == 2; }, 60s));

    // A reset makes a new processor: a new state, and its changes count too.
    window->resetToDefaultState();
    EXPECT_TRUE (runMessagesUntil ([&] { return saves == 3; }, 60s));
    setParameterOnAnotherThread (0.7f);
    EXPECT_TRUE (runMessagesUntil ([&] { return saves == 4; }, 60s));
    EXPECT_TRUE (autosave->saved());

    autosave.reset();
    window.reset();
    runPendingMessages();
}
