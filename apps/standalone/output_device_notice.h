#pragma once

// The application's own notices, in a bar of their own between the window's
// title bar and its content.
//
// JUCE's standalone window has a notice bar inside its content ("Audio input
// is muted to avoid feedback loop", with its Settings button), shown only
// while the device input is muted, and rebuilt with the content when the
// processor is reset. A notice that must stay up whatever the user mutes or
// resets (no audio output device plays; another instance owns the settings)
// therefore lives outside that content: the window keeps room for it above
// the content, which keeps its size, so the editor is neither squeezed nor
// stretched when a notice comes or goes; the window grows or shrinks instead.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace veltane
{

/// One row per notice, each a line of text and, where given, a Settings
/// button; drawn as JUCE's own notice bar is.
class NoticeBar final : public juce::Component
{
public:
    static constexpr int rowHeight = 30;

    NoticeBar();
    ~NoticeBar() override;

    /// Shows the notice with this key, or changes its text. A notice with
    /// `onSettings` has a "Settings..." button beside it that calls it.
    void show (const juce::String& key, const juce::String& text, std::function<void()> onSettings = {});

    void hide (const juce::String& key);

    /// The text of the notice with this key (empty when it is not shown).
    juce::String getText (const juce::String& key) const;

    int getWantedHeight() const noexcept { return rowHeight * (int) rows.size(); }

    /// Called when a notice came or went, once the rows are in place.
    std::function<void()> onRowsChanged;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    struct Row;
    std::vector<std::unique_ptr<Row>> rows;
};

/// A document window (JUCE's standalone window) with a NoticeBar between its
/// title bar and its content.
template <typename WindowType>
class WindowWithNoticeBar : public WindowType
{
public:
    template <typename... Args>
    explicit WindowWithNoticeBar (Args&&... args) : WindowType (std::forward<Args> (args)...)
    {
        // Beside the content, not in it (ResizableWindow takes its children
        // for content otherwise).
        WindowType::Component::addChildComponent (noticeBar);
        noticeBar.onRowsChanged = [this] { fitNoticeBar(); };
    }

    ~WindowWithNoticeBar() override
    {
        noticeBar.onRowsChanged = nullptr;
    }

    NoticeBar& getNoticeBar() noexcept { return noticeBar; }

    juce::BorderSize<int> getContentComponentBorder() override
    {
        auto border = WindowType::getContentComponentBorder();
        border.setTop (border.getTop() + barHeight);
        return border;
    }

    void resized() override
    {
        WindowType::resized();
        placeNoticeBar();
    }

private:
    NoticeBar noticeBar;
    int barHeight = 0;

    void placeNoticeBar()
    {
        const auto border = WindowType::getContentComponentBorder();
        noticeBar.setBounds (border.getLeft(), border.getTop(),
                             juce::jmax (0, this->getWidth() - border.getLeftAndRight()), barHeight);
    }

    // The content keeps its size and moves down or up; the window takes the
    // difference.
    void fitNoticeBar()
    {
        const auto wanted = noticeBar.getWantedHeight();
        const auto change = wanted - barHeight;
        barHeight = wanted;
        noticeBar.setVisible (wanted > 0);

        if (change != 0)
            this->setSize (this->getWidth(), this->getHeight() + change);
        else
            placeNoticeBar();
    }
};

/// Shows in a notice bar, while no audio output device plays, that none could
/// be opened, beside a Settings button. It only listens: the device manager
/// announces every change of its device, those made through it (the Settings
/// dialog, a reset) and a device that stops by itself (a JACK server that
/// shuts down), so nothing is looked at while nothing changes.
class OutputDeviceNotice final : private juce::ChangeListener
{
public:
    OutputDeviceNotice (NoticeBar& bar, juce::AudioDeviceManager& devices, std::function<void()> openSettings);
    ~OutputDeviceNotice() override;

    OutputDeviceNotice (const OutputDeviceNotice&) = delete;
    OutputDeviceNotice& operator= (const OutputDeviceNotice&) = delete;

    static constexpr const char* key = "output";
    static constexpr const char* noOutputText = "No audio output device could be opened";

private:
    NoticeBar& bar;
    juce::AudioDeviceManager& devices;
    std::function<void()> openSettings;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void update();
};

/// The text of JUCE's own notice bar in this window: the label named
/// "notification" (nullptr when the window has none).
juce::Label* findNoticeLabel (juce::Component& window);

} // namespace veltane
