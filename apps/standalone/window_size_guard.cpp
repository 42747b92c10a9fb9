#include "apps/standalone/window_size_guard.h"

namespace veltane
{

WindowSizeGuard::WindowSizeGuard (juce::ResizableWindow& windowToGuard, std::function<juce::AudioProcessorEditor*()> editorNow)
    : window (windowToGuard), currentEditor (std::move (editorNow))
{
    window.addComponentListener (this);
    followEditor();
    check();
}

WindowSizeGuard::~WindowSizeGuard()
{
    cancelPendingUpdate();

    if (editor != nullptr)
        editor->removeComponentListener (this);

    window.removeComponentListener (this);
}

bool WindowSizeGuard::holdsItsContent (juce::ResizableWindow& window)
{
    auto* content = window.getContentComponent();

    if (content == nullptr)
        return false;

    // What the content needs: all of its visible children (the editor, and
    // JUCE's own notice above it while that shows).
    juce::Rectangle<int> needed;

    for (auto* child : content->getChildren())
        if (child->isVisible())
            needed = needed.getUnion (child->getBounds());

    const auto border = window.getContentComponentBorder();

    return content->getLocalBounds().contains (needed)
        && window.getWidth() >= content->getWidth() + border.getLeftAndRight()
        && window.getHeight() >= content->getHeight() + border.getTopAndBottom();
}

void WindowSizeGuard::followEditor()
{
    auto* now = window.getContentComponent() != nullptr && currentEditor ? currentEditor() : nullptr;

    if (now == editor.getComponent())
        return;

    if (editor != nullptr)
        editor->removeComponentListener (this);

    editor = now;

    if (editor != nullptr)
    {
        editor->addComponentListener (this);
        pinEditorSize();
    }
}

// An editor the user cannot resize has one size, the one it gave itself: the
// window's layout may move it, not squeeze it.
void WindowSizeGuard::pinEditorSize()
{
    if (editor == nullptr || editor->isResizable() || editor->getWidth() <= 0 || editor->getHeight() <= 0)
        return;

    if (auto* constrainer = editor->getConstrainer())
        if (constrainer->getMinimumWidth() == editor->getWidth() && constrainer->getMaximumWidth() == editor->getWidth()
             && constrainer->getMinimumHeight() == editor->getHeight() && constrainer->getMaximumHeight() == editor->getHeight())
            return;

    editor->setResizeLimits (editor->getWidth(), editor->getHeight(), editor->getWidth(), editor->getHeight());
}

void WindowSizeGuard::check()
{
    if (window.getContentComponent() == nullptr || window.isMinimised())
        return;

    if (holdsItsContent (window))
    {
        lastWholeBounds = window.getBounds();
        return;
    }

    // Back to where it held its content, or, before it ever did, to the size
    // its content needs where it is.
    auto* content = window.getContentComponent();
    juce::Rectangle<int> needed;

    for (auto* child : content->getChildren())
        if (child->isVisible())
            needed = needed.getUnion (child->getBounds());

    const auto border = window.getContentComponentBorder();
    const auto wholeSize = juce::Rectangle<int> (juce::jmax (content->getWidth(), needed.getRight()) + border.getLeftAndRight(),
                                                 juce::jmax (content->getHeight(), needed.getBottom()) + border.getTopAndBottom());

    if (lastWholeBounds.has_value() && lastWholeBounds->getWidth() >= wholeSize.getWidth()
         && lastWholeBounds->getHeight() >= wholeSize.getHeight())
        window.setBounds (*lastWholeBounds);
    else
        window.setBounds (window.getBounds().withSize (wholeSize.getWidth(), wholeSize.getHeight()));
}

void WindowSizeGuard::componentMovedOrResized (juce::Component& component, bool, bool wasResized)
{
    // The editor's own new size (a new page) is the size it keeps.
    if (&component == editor.getComponent())
    {
        if (wasResized)
            pinEditorSize();

        return;
    }

    // Not inside the layout that is still going on.
    triggerAsyncUpdate();
}

void WindowSizeGuard::componentChildrenChanged (juce::Component&)
{
    followEditor();
    triggerAsyncUpdate();
}

void WindowSizeGuard::componentBeingDeleted (juce::Component& component)
{
    if (&component == editor.getComponent())
        editor = nullptr;
}

void WindowSizeGuard::handleAsyncUpdate()
{
    followEditor();
    check();
}

} // namespace veltane
