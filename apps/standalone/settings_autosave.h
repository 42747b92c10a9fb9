#pragma once

// Writes the settings of veltane-standalone a little after they change, so
// that a kill or a crash loses at most the last seconds.
//
// JUCE's standalone window puts the processor state, the audio set-up and the
// window position into the settings only on the way out; copying them in is
// work in proportion to the state (the processor serialises it whole), so it
// is done only after something changed, never on a clock: an application that
// sits idle costs nothing here, whatever the size of its settings. What counts
// as a change:
//  - the processor's parameters and its state (its change notices, which come
//    on any thread, the audio thread among them);
//  - the audio set-up (the device manager's change messages) and the input's
//    mute switch;
//  - the window's move;
//  - any other value put into the settings (the last state file, for one).
// Two seconds after the last change, the state is copied in once and the
// settings are written if they differ from what was written before.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>

namespace veltane
{

class SettingsAutosave final : private juce::Timer,
                               private juce::AudioProcessorListener,
                               private juce::ChangeListener,
                               private juce::Value::Listener,
                               private juce::ComponentListener
{
public:
    struct Hooks
    {
        /// Puts what JUCE keeps outside the settings into them.
        std::function<void()> capture;

        /// Writes the settings; false when they could not be written (tried
        /// again after the next change, and at the quit).
        std::function<bool()> save;

        /// The processor the window shows now (it changes with a reset).
        std::function<juce::AudioProcessor*()> currentProcessor;
    };

    /// Everything on the message thread. `window` holds the processor's
    /// editor as its content; a reset replaces both.
    SettingsAutosave (juce::PropertiesFile& settings, juce::ResizableWindow& window, Hooks hooks);
    ~SettingsAutosave() override;

    SettingsAutosave (const SettingsAutosave&) = delete;
    SettingsAutosave& operator= (const SettingsAutosave&) = delete;

    /// More things whose changes count (the device manager, the mute switch).
    void watch (juce::ChangeBroadcaster&);
    void watch (juce::Value&);

    /// A change: the settings are written once two seconds pass without another.
    void noteChange();

    /// True when every change so far reached the file.
    bool saved() const;

    static constexpr int settleTimeMs = 2000;

private:
    juce::PropertiesFile& settings;
    juce::ResizableWindow& window;
    Hooks hooks;
    juce::AudioProcessor* processor = nullptr;
    juce::Array<juce::ChangeBroadcaster*> broadcasters;
    juce::OwnedArray<juce::Value> values;
    bool capturing = false;
    bool lastSaveFailed = false;
    bool changedSinceCapture = false;

    // Changes from other threads: a flag and one byte on an event descriptor
    // that the message thread's loop watches (no lock, no allocation).
    std::atomic<bool> changeFromOtherThread { false };
    int wakeFd = -1;

    void timerCallback() override;
    void followProcessor();
    void noteChangeFromAnyThread();
    void takeChangesFromOtherThreads();

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void valueChanged (juce::Value&) override;
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void componentChildrenChanged (juce::Component&) override;
};

} // namespace veltane
