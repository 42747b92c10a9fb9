// The notice bar of veltane-standalone's window, made in this process by
// JUCE's standalone-application window as the application makes it: while no
// audio output device is open it says so, beside its Settings button, and
// once one opens JUCE's own notice is back.

#include "apps/standalone/output_device_notice.h"
#include "../../plugin/support/plugin_fixture.h"
#include "common/temp_folder.h"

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
#include <fstream>
#include <memory>

using namespace plugin_test;

TEST (StandaloneNotice, SaysWhenNoAudioOutputDeviceIsOpen)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    // ALSA's default device is the null device, from a home folder of the
    // test's own (ALSA reads it when the window opens the device).
    const veltane::test::TempFolder home ("veltane-notice");
    ASSERT_FALSE (home.path.empty());
    std::ofstream (home.path / ".asoundrc") << "pcm.!default { type null }\n";
    setenv ("HOME", home.path.c_str(), 1);

    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

        auto window = std::make_unique<juce::StandaloneFilterWindow> ("Veltane", juce::Colours::black, nullptr, false);
        window->setVisible (true);
        auto& devices = window->getDeviceManager();

        auto* label = veltane::findNoticeLabel (*window);
        ASSERT_NE (label, nullptr);
        const auto usualText = label->getText();
        EXPECT_EQ (usualText, "Audio input is muted to avoid feedback loop");

        auto notice = std::make_unique<veltane::OutputDeviceNotice> (*window, devices);
        ASSERT_NE (devices.getCurrentAudioDevice(), nullptr) << "the null device did not open";
        EXPECT_EQ (label->getText(), usualText);
        EXPECT_TRUE (label->isShowing());

        // The user picks no output in the Settings dialog.
        const auto playing = devices.getAudioDeviceSetup();
        auto none = playing;
        none.outputDeviceName = {};
        none.inputDeviceName = {};
        EXPECT_EQ (devices.setAudioDeviceSetup (none, true), juce::String());
        EXPECT_TRUE (runMessagesUntil ([&] { return label->getText() == veltane::OutputDeviceNotice::noOutputText; }, 60s))
            << label->getText();
        EXPECT_TRUE (label->isShowing());

        // The settings button is still beside it.
        auto* bar = label->getParentComponent();
        ASSERT_NE (bar, nullptr);
        bool hasButton = false;
        for (auto* child : bar->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                hasButton = hasButton || (button->getButtonText() == "Settings..." && button->isShowing());
        EXPECT_TRUE (hasButton);

        // And the output again.
        EXPECT_EQ (devices.setAudioDeviceSetup (playing, true), juce::String());
        EXPECT_TRUE (runMessagesUntil ([&] { return label->getText() == usualText; }, 60s)) << label->getText();

        // A notice made while no device is open says so at once (the
        // application started without a sound card).
        notice.reset();
        EXPECT_EQ (devices.setAudioDeviceSetup (none, true), juce::String());
        runPendingMessages();
        notice = std::make_unique<veltane::OutputDeviceNotice> (*window, devices);
        EXPECT_EQ (label->getText(), veltane::OutputDeviceNotice::noOutputText);

        notice.reset();
        window.reset();
        runPendingMessages();
    }
}
