#pragma once

// JUCE's standalone window shows a notice bar above the editor ("Audio input
// is muted to avoid feedback loop", with its Settings button) and nothing when
// no audio output device could be opened, so the effect looks as if it were
// playing. While no output device is open, the bar's text says so instead,
// beside the same Settings button; once a device opens, JUCE's text is back.
// The device manager announces the changes made through it (the Settings
// dialog); a device that stops by itself (unplugged, taken by another program)
// is noticed within a second.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace veltane
{

class OutputDeviceNotice final : private juce::ChangeListener,
                                 private juce::Timer
{
public:
    /// `window` holds JUCE's notice bar; `devices` are the window's devices.
    OutputDeviceNotice (juce::Component& window, juce::AudioDeviceManager& devices);
    ~OutputDeviceNotice() override;

    OutputDeviceNotice (const OutputDeviceNotice&) = delete;
    OutputDeviceNotice& operator= (const OutputDeviceNotice&) = delete;

    static constexpr const char* noOutputText = "No audio output device could be opened";

private:
    juce::AudioDeviceManager& devices;
    juce::Component::SafePointer<juce::Label> notice;
    juce::String usualText;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;
    void update();
};

/// The text of JUCE's notice bar in this window: the label named
/// "notification" (nullptr when the window has none).
juce::Label* findNoticeLabel (juce::Component& window);

} // namespace veltane
