#pragma once

// Keeps JUCE's standalone window at the size of the editor it holds.
//
// JUCE's window lays its content out from its own bounds, and the content in
// turn sets the editor's bounds within the editor's size limits. When the
// window's bounds come back from the window system smaller than the window
// asked for (now and then at the start on a loaded machine, before the window
// system has applied the window's own size), the editor is squeezed to its
// smallest size, the content and the window shrink around it, and that
// stays. An editor that cannot be resized keeps its size here instead, and a
// window that is squeezed goes back to the last bounds at which it held its
// content whole.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>

namespace veltane
{

class WindowSizeGuard final : private juce::ComponentListener,
                              private juce::AsyncUpdater
{
public:
    /// `currentEditor` gives the editor the window shows now (a reset makes
    /// a new one).
    WindowSizeGuard (juce::ResizableWindow& window, std::function<juce::AudioProcessorEditor*()> currentEditor);
    ~WindowSizeGuard() override;

    WindowSizeGuard (const WindowSizeGuard&) = delete;
    WindowSizeGuard& operator= (const WindowSizeGuard&) = delete;

    /// True while the window holds all of its content (not squeezed).
    static bool holdsItsContent (juce::ResizableWindow& window);

private:
    juce::ResizableWindow& window;
    std::function<juce::AudioProcessorEditor*()> currentEditor;
    juce::Component::SafePointer<juce::AudioProcessorEditor> editor;
    std::optional<juce::Rectangle<int>> lastWholeBounds;

    void followEditor();
    void pinEditorSize();
    void check();

    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void componentChildrenChanged (juce::Component&) override;
    void componentBeingDeleted (juce::Component&) override;
    void handleAsyncUpdate() override;
};

} // namespace veltane
