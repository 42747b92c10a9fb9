#pragma once

// The component that carries the processor's editor into the host's window.
// It holds the editor as its only child at (0, 0), scaled by the host's gui
// scale, and keeps its own size equal to the editor's scaled size: when the
// editor changes its size, the host is asked to resize its window; when the
// host resizes the component, a resizable editor follows.
//
// Two flags stop the feedback between the two directions: while the
// component sizes the editor itself, the editor's size notices are ignored;
// while it sizes itself on the host's behalf, its own resize notices are.
//
// Main thread (JUCE's message thread) only.

#include "clap/clap_processor_wrapper.h"
#include "clap/editor_context_menu.h"

class ClapProcessorWrapper::EditorWrapperComponent final : public juce::Component
{
public:
    EditorWrapperComponent (clap::checked::HostProxy&, ClapProcessorWrapper&);

    /// Tells the processor its editor is going, unhooks the editor's host
    /// context, then deletes the context and the editor.
    ~EditorWrapperComponent() override;

    /// Asks the processor for its editor, gives it a host context and the
    /// wrapper's scale, and takes its scaled size.
    void createEditor (juce::AudioProcessor&);

    /// Asks the host for a window of the editor's scaled size (when it can be
    /// asked) and takes that size.
    void resizeHostWindow();

    /// Scales the editor and resizes everything around it.
    void setEditorScaleFactor (float);

    juce::AudioProcessorEditor* getEditor() const noexcept { return editor.get(); }

    void paint (juce::Graphics&) override;
    void resized() override;
    void childBoundsChanged (juce::Component*) override;

private:
    void deleteEditor();
    juce::Rectangle<int> editorBoundsHere() const;

    clap::checked::HostProxy* hostProxy;
    ClapProcessorWrapper* wrapper;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<EditorHostContext> hostContext;
    juce::Rectangle<int> lastBounds;
    bool resizingEditor = false;
    bool resizingForHost = false;

    JUCE_DECLARE_NON_COPYABLE (EditorWrapperComponent)
};
