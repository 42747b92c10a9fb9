/*
 * Shows the application's notices as rows in a bar, and keeps one row up while no audio output
 * device plays. NoticeBar keeps its rows keyed by string and stacks them from the top, each
 * `rowHeight` tall. `show` and `hide` lay the rows out before calling `onRowsChanged`, so the
 * owner can resize around the new height. OutputDeviceNotice rechecks the current device on each
 * change message and hides or shows its row.
 */
#include "apps/standalone/output_device_notice.h"

#include <algorithm>

namespace veltane
{

// Depth first: each child's whole subtree is searched before the next child, and the first match
// wins.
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

//==============================================================================
struct NoticeBar::Row
{
    juce::String key;
    juce::Label label;
    juce::TextButton settingsButton { "Settings..." };
    std::function<void()> onSettings;
};

NoticeBar::NoticeBar()
{
    setOpaque (true);
}

NoticeBar::~NoticeBar() = default;

void NoticeBar::show (const juce::String& key, const juce::String& text, std::function<void()> onSettings)
{
    auto found = std::find_if (rows.begin(), rows.end(), [&] (auto& r) { return r->key == key; });

    // An existing key only gets new text: `onSettings` is ignored and `onRowsChanged` is not
    // called, since the row count stays the same.
    if (found != rows.end())
    {
        (*found)->label.setText (text, juce::dontSendNotification);
        return;
    }

    auto row = std::make_unique<Row>();
    row->key = key;
    // This differs from "notification", so `findNoticeLabel` never takes these labels for JUCE's
    // own.
    row->label.setName ("notice");
    row->label.setText (text, juce::dontSendNotification);
    row->label.setColour (juce::Label::textColourId, juce::Colours::black);
    addAndMakeVisible (row->label);

    if (onSettings)
    {
        row->onSettings = std::move (onSettings);
        // The raw pointer stays valid because the button lives inside the same Row, and
        // `unique_ptr` keeps the Row in place as the vector grows.
        auto* r = row.get();
        row->settingsButton.onClick = [r] { r->onSettings(); };
        addAndMakeVisible (row->settingsButton);
    }

    rows.push_back (std::move (row));
    resized();
    repaint();

    if (onRowsChanged)
        onRowsChanged();
}

void NoticeBar::hide (const juce::String& key)
{
    auto found = std::find_if (rows.begin(), rows.end(), [&] (auto& r) { return r->key == key; });

    if (found == rows.end())
        return;

    rows.erase (found);
    resized();
    repaint();

    if (onRowsChanged)
        onRowsChanged();
}

juce::String NoticeBar::getText (const juce::String& key) const
{
    for (auto& r : rows)
        if (r->key == key)
            return r->label.getText();

    return {};
}

void NoticeBar::paint (juce::Graphics& g)
{
    // The colours of JUCE's own notice bar, so the two look alike.
    for (size_t i = 0; i < rows.size(); ++i)
    {
        // Row i starts at y = i * 30; its bottom pixel line gets the darker colour.
        auto r = juce::Rectangle<int> (0, (int) i * rowHeight, getWidth(), rowHeight);
        g.setColour (juce::Colours::darkgoldenrod);
        g.fillRect (r.removeFromBottom (1));
        g.setColour (juce::Colours::lightgoldenrodyellow);
        g.fillRect (r);
    }
}

void NoticeBar::resized()
{
    for (size_t i = 0; i < rows.size(); ++i)
    {
        auto r = juce::Rectangle<int> (0, (int) i * rowHeight, getWidth(), rowHeight).reduced (5);
        auto& row = *rows[i];

        // Without a button, the label takes the whole row less the 5-pixel margin.
        if (row.onSettings)
            row.settingsButton.setBounds (r.removeFromRight (70));

        row.label.setBounds (r);
    }
}

//==============================================================================
namespace
{
    bool outputIsOpen (juce::AudioDeviceManager& devices)
    {
        auto* device = devices.getCurrentAudioDevice();
        // A device that is open but has no active output channel counts as no output.
        return device != nullptr && device->isOpen() && device->isPlaying()
            && device->getActiveOutputChannels().countNumberOfSetBits() > 0;
    }
}

OutputDeviceNotice::OutputDeviceNotice (NoticeBar& noticeBar, juce::AudioDeviceManager& deviceManager, std::function<void()> settings)
    : bar (noticeBar), devices (deviceManager), openSettings (std::move (settings))
{
    devices.addChangeListener (this);
    // Reflects the state at start, before any change message arrives.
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
    if (outputIsOpen (devices))
        bar.hide (key);
    else if (bar.getText (key).isEmpty())
        bar.show (key, noOutputText, openSettings);
}

} // namespace veltane
