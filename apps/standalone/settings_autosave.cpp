#include "apps/standalone/settings_autosave.h"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace veltane
{

SettingsAutosave::SettingsAutosave (juce::PropertiesFile& settingsToSave, juce::ResizableWindow& windowToWatch, Hooks hooksToUse)
    : settings (settingsToSave), window (windowToWatch), hooks (std::move (hooksToUse))
{
    wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    if (wakeFd >= 0)
        juce::LinuxEventLoop::registerFdCallback (wakeFd, [this] (int) { takeChangesFromOtherThreads(); });

    settings.addChangeListener (this);
    window.addComponentListener (this);
    followProcessor();

    // What the start itself put into the settings (a first run has no file
    // yet) is written once, as any other change.
    noteChange();
}

SettingsAutosave::~SettingsAutosave()
{
    stopTimer();

    if (processor != nullptr)
        processor->removeListener (this);

    for (auto* v : values)
        v->removeListener (this);

    for (auto* b : broadcasters)
        b->removeChangeListener (this);

    window.removeComponentListener (this);
    settings.removeChangeListener (this);

    if (wakeFd >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (wakeFd);
        ::close (wakeFd);
    }
}

void SettingsAutosave::watch (juce::ChangeBroadcaster& broadcaster)
{
    broadcasters.addIfNotAlreadyThere (&broadcaster);
    broadcaster.addChangeListener (this);
}

void SettingsAutosave::watch (juce::Value& value)
{
    // A Value of our own that refers to the same source: it lives as long as
    // this object, whatever happens to the one given.
    values.add (new juce::Value (value))->addListener (this);
}

void SettingsAutosave::noteChange()
{
    changedSinceCapture = true;

    // Each change starts the wait again: the settings are written once they
    // have stopped changing.
    startTimer (settleTimeMs);
}

bool SettingsAutosave::saved() const
{
    return ! changedSinceCapture && ! settings.needsToBeSaved() && ! lastSaveFailed;
}

void SettingsAutosave::timerCallback()
{
    stopTimer();
    changedSinceCapture = false;

    {
        // The values the capture puts into the settings announce themselves
        // as changes; they are what is being saved, not new changes.
        const juce::ScopedValueSetter<bool> during (capturing, true);

        if (hooks.capture)
            hooks.capture();

        settings.dispatchPendingMessages();
    }

    if (! settings.needsToBeSaved() && ! lastSaveFailed)
        return;

    lastSaveFailed = ! (hooks.save && hooks.save());
    settings.setNeedsToBeSaved (false);
}

// The window's content holds the processor's editor. A reset takes the
// content away while the processor still lives, deletes the processor, makes
// a new one and puts a new content in: the listener leaves the old processor
// with its content and joins the new one with the new content.
void SettingsAutosave::followProcessor()
{
    auto* current = window.getContentComponent() != nullptr && hooks.currentProcessor ? hooks.currentProcessor() : nullptr;

    if (current == processor)
        return;

    if (processor != nullptr)
        processor->removeListener (this);

    processor = current;

    if (processor != nullptr)
    {
        processor->addListener (this);

        // A new processor (a reset) is a new state.
        noteChange();
    }
}

void SettingsAutosave::noteChangeFromAnyThread()
{
    if (auto* messages = juce::MessageManager::getInstanceWithoutCreating(); messages != nullptr && messages->isThisTheMessageThread())
    {
        if (! capturing)
            noteChange();

        return;
    }

    // One byte per burst of changes: the flag stays set until the message
    // thread takes it.
    if (! changeFromOtherThread.exchange (true) && wakeFd >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write (wakeFd, &one, sizeof (one));
    }
}

void SettingsAutosave::takeChangesFromOtherThreads()
{
    uint64_t count = 0;
    [[maybe_unused]] auto numRead = ::read (wakeFd, &count, sizeof (count));

    if (changeFromOtherThread.exchange (false))
        noteChange();
}

void SettingsAutosave::audioProcessorParameterChanged (juce::AudioProcessor*, int, float)
{
    noteChangeFromAnyThread();
}

void SettingsAutosave::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    // A new name for a program or a latency is no change of what is saved.
    if (details.nonParameterStateChanged || details.parameterInfoChanged || details.programChanged)
        noteChangeFromAnyThread();
}

void SettingsAutosave::changeListenerCallback (juce::ChangeBroadcaster*)
{
    if (! capturing)
        noteChange();
}

void SettingsAutosave::valueChanged (juce::Value&)
{
    noteChange();
}

void SettingsAutosave::componentMovedOrResized (juce::Component&, bool wasMoved, bool)
{
    if (wasMoved)
        noteChange();
}

void SettingsAutosave::componentChildrenChanged (juce::Component&)
{
    followProcessor();
}

} // namespace veltane
