// The baseline of the standalone's idle benchmark: a JUCE application with
// nothing but a document window of the standalone's size, title bar and
// Options button included, and no audio device. What it costs while idle is
// what JUCE's own window costs (its display-refresh timer among it).

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    class BareWindow final : public juce::DocumentWindow
    {
    public:
        BareWindow()
            : juce::DocumentWindow ("Veltane", juce::Colours::black, juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton)
        {
            setTitleBarButtonsRequired (juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false);
            juce::Component::addAndMakeVisible (optionsButton);
            content.setSize (715, 430);
            setContentNonOwned (&content, true);
            setTopLeftPosition (100, 100);
            setVisible (true);
        }

        void closeButtonPressed() override { juce::JUCEApplicationBase::quit(); }

        void resized() override
        {
            juce::DocumentWindow::resized();
            optionsButton.setBounds (8, 6, 60, getTitleBarHeight() - 8);
        }

    private:
        juce::TextButton optionsButton { "Options" };
        juce::Component content;
    };

    class BareApp final : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override    { return "Veltane"; }
        const juce::String getApplicationVersion() override { return "1"; }
        bool moreThanOneInstanceAllowed() override           { return true; }
        void initialise (const juce::String&) override       { window = std::make_unique<BareWindow>(); }
        void shutdown() override                             { window.reset(); }

    private:
        std::unique_ptr<BareWindow> window;
    };
}

START_JUCE_APPLICATION (BareApp)
