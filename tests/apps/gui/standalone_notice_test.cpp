// The notices of veltane-standalone's window, made in this process by JUCE's
// standalone-application window with the application's notice bar, as the
// application makes it: while no audio output device plays the bar says so,
// beside a Settings button, whether the input is muted or not and after the
// processor is reset; once a device plays the notice goes. The editor keeps
// its size throughout: the window grows and shrinks around the bar.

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

namespace
{
    using NoticeWindow = veltane::WindowWithNoticeBar<juce::StandaloneFilterWindow>;

    // The label of the bar's row that says no output plays (nullptr: none).
    juce::Label* outputNotice (NoticeWindow& window)
    {
        for (auto* child : window.getNoticeBar().getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                if (label->getText() == veltane::OutputDeviceNotice::noOutputText)
                    return label;

        return nullptr;
    }

    bool settingsButtonShows (NoticeWindow& window)
    {
        for (auto* child : window.getNoticeBar().getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                if (button->getButtonText() == "Settings..." && button->isShowing())
                    return true;

        return false;
    }

    juce::AudioProcessorEditor* editorOf (NoticeWindow& window)
    {
        auto* processor = window.getAudioProcessor();
        return processor != nullptr ? processor->getActiveEditor() : nullptr;
    }
}

TEST (StandaloneNotice, SaysWhenNoAudioOutputDevicePlaysWhateverTheMuteAndAfterAReset)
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

        auto window = std::make_unique<NoticeWindow> ("Veltane", juce::Colours::black, nullptr, false);
        window->setVisible (true);
        auto& devices = window->getDeviceManager();
        bool settingsOpened = false;

        // JUCE's own notice is JUCE's, and stays as it is.
        auto* juceLabel = veltane::findNoticeLabel (*window);
        ASSERT_NE (juceLabel, nullptr);
        EXPECT_EQ (juceLabel->getText(), "Audio input is muted to avoid feedback loop");

        auto notice = std::make_unique<veltane::OutputDeviceNotice> (window->getNoticeBar(), devices, [&] { settingsOpened = true; });
        ASSERT_NE (devices.getCurrentAudioDevice(), nullptr) << "the null device did not open";
        EXPECT_EQ (outputNotice (*window), nullptr);
        EXPECT_FALSE (window->getNoticeBar().isVisible());

        auto* editor = editorOf (*window);
        ASSERT_NE (editor, nullptr);
        const auto editorSize = editor->getLocalBounds();
        const auto windowHeight = window->getHeight();

        // The user picks no output in the Settings dialog.
        const auto playing = devices.getAudioDeviceSetup();
        auto none = playing;
        none.outputDeviceName = {};
        none.inputDeviceName = {};
        EXPECT_EQ (devices.setAudioDeviceSetup (none, true), juce::String());
        EXPECT_TRUE (runMessagesUntil ([&] { return outputNotice (*window) != nullptr; }, 60s));
        runPendingMessages();

        struct Step { const char* name; std::function<void()> take; };
        const Step steps[] = {
            { "muted", [] {} },
            { "unmuted", [&] { window->pluginHolder->getMuteInputValue().setValue (false); } },
            { "reset while unmuted", [&] { window->resetToDefaultState(); } },
            { "muted again", [&] { window->pluginHolder->getMuteInputValue().setValue (true); } },
            { "reset while muted", [&] { window->resetToDefaultState(); } },
        };

        for (auto& step : steps)
        {
            SCOPED_TRACE (step.name);
            step.take();
            runPendingMessages();

            auto* label = outputNotice (*window);
            ASSERT_NE (label, nullptr);
            EXPECT_TRUE (label->isShowing());
            EXPECT_TRUE (settingsButtonShows (*window));

            // The bar sits between the title bar and the content, which keeps
            // the editor whole below it.
            auto* content = window->getContentComponent();
            ASSERT_NE (content, nullptr);
            EXPECT_GE (content->getY(), window->getNoticeBar().getBottom());

            editor = editorOf (*window);
            ASSERT_NE (editor, nullptr);
            EXPECT_EQ (editor->getLocalBounds(), editorSize);
            EXPECT_TRUE (content->getLocalBounds().contains (content->getLocalArea (editor, editor->getLocalBounds())));
            EXPECT_GE (window->getHeight(), content->getBottom());
        }

        // Its button opens the Settings dialog.
        for (auto* child : window->getNoticeBar().getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                button->triggerClick();
        runPendingMessages();
        EXPECT_TRUE (settingsOpened);

        // And the output again: the notice goes, and the window shrinks back.
        EXPECT_EQ (devices.setAudioDeviceSetup (playing, true), juce::String());
        EXPECT_TRUE (runMessagesUntil ([&] { return outputNotice (*window) == nullptr; }, 60s));
        EXPECT_FALSE (window->getNoticeBar().isVisible());
        EXPECT_EQ (window->getHeight(), windowHeight);
        EXPECT_EQ (juceLabel = veltane::findNoticeLabel (*window), juceLabel);
        ASSERT_NE (juceLabel, nullptr);
        EXPECT_EQ (juceLabel->getText(), "Audio input is muted to avoid feedback loop");

        // A notice made while no device plays says so at once (the
        // application started without a sound card).
        notice.reset();
        EXPECT_EQ (devices.setAudioDeviceSetup (none, true), juce::String());
        runPendingMessages();
        notice = std::make_unique<veltane::OutputDeviceNotice> (window->getNoticeBar(), devices, [] {});
        EXPECT_NE (outputNotice (*window), nullptr);

        notice.reset();
        window.reset();
        runPendingMessages();
    }
}
