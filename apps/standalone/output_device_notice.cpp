#include "apps/standalone/output_device_notice.h"

namespace veltane
{

juce::Label* findNoticeLabel (juce::Component& window)
{
    for (auto* child : window.getChildren())
    {
        if (auto* label = dynamic_cast<juce::Label*> (child); label != nullptr && label->getName() == "notification")
            return label;

        if (auto* found = findNoticeLabel (*child))
            return found;
    }

    return nullptr;
}

namespace
{
    bool outputIsOpen (juce::AudioDeviceManager& devices)
    {
        auto* device = devices.getCurrentAudioDevice();
        return device != nullptr && device->isOpen() && device->isPlaying()
            && device->getActiveOutputChannels().countNumberOfSetBits() > 0;
    }
}

OutputDeviceNotice::OutputDeviceNotice (juce::Component& window, juce::AudioDeviceManager& deviceManager)
    : devices (deviceManager), notice (findNoticeLabel (window))
{
    if (notice != nullptr)
        usualText = notice->getText();

    devices.addChangeListener (this);
    update();
    startTimer (1000);
}

OutputDeviceNotice::~OutputDeviceNotice()
{
    stopTimer();
    devices.removeChangeListener (this);
}

void OutputDeviceNotice::changeListenerCallback (juce::ChangeBroadcaster*)
{
    update();
}

void OutputDeviceNotice::timerCallback()
{
    update();
}

void OutputDeviceNotice::update()
{
    // setText does nothing when the text is the same.
    if (notice != nullptr)
        notice->setText (outputIsOpen (devices) ? usualText : juce::String (noOutputText), juce::dontSendNotification);
}

} // namespace veltane
