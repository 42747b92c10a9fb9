#include "apps/standalone/output_device_notice.h"

namespace veltane
{

namespace
{
    /// JUCE's notice text: the label named "notification" in its notice bar.
    juce::Label* findNoticeLabel (juce::Component& parent)
    {
        for (auto* child : parent.getChildren())
        {
            if (auto* label = dynamic_cast<juce::Label*> (child); label != nullptr && label->getName() == "notification")
                return label;

            if (auto* found = findNoticeLabel (*child))
                return found;
        }

        return nullptr;
    }

    bool outputIsOpen (juce::AudioDeviceManager& devices)
    {
        auto* device = devices.getCurrentAudioDevice();
        return device != nullptr && device->isOpen() && device->getActiveOutputChannels().countNumberOfSetBits() > 0;
    }
}

OutputDeviceNotice::OutputDeviceNotice (juce::Component& window, juce::AudioDeviceManager& deviceManager)
    : devices (deviceManager), notice (findNoticeLabel (window))
{
    if (notice != nullptr)
        usualText = notice->getText();

    devices.addChangeListener (this);
    update();
}

OutputDeviceNotice::~OutputDeviceNotice()
{
    devices.removeChangeListener (this);
}

void OutputDeviceNotice::changeListenerCallback (juce::ChangeBroadcaster*)
{
    update();
}

void OutputDeviceNotice::update()
{
    if (notice != nullptr)
        notice->setText (outputIsOpen (devices) ? usualText : juce::String (noOutputText), juce::dontSendNotification);
}

} // namespace veltane
