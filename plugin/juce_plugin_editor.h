#pragma once

// JUCEPluginBase::Editor: the processor's editor. It owns one PatchWebView,
// carries that view's browser widget into the JUCE component tree through a
// GTK plug and XEmbed, sizes itself from the patch's default view or from the
// size the processor recorded, follows size changes in both directions, and
// reloads the page after every change of the patch's renderer.
//
// The processor reaches its editor only on the message thread, only while the
// editor is its active editor, and only through these two calls:
//   setStatusMessage (text)     the patch's current status text
//   onPatchChanged (forceReload) after every change of the patch's renderer

#include "plugin/juce_plugin_base.h"
#include "plugin/patch_web_view.h"

#include <memory>
#include <string>

namespace trel::plugin
{

template <typename DerivedType>
class JUCEPluginBase<DerivedType>::Editor final : public juce::AudioProcessorEditor
{
public:
    explicit Editor (JUCEPluginBase&);
    ~Editor() override;

    /// The view entry that sizes the patch view: the manifest's default view,
    /// at the size the processor recorded when there is one.
    static PatchManifest::View derivePatchViewSize (const JUCEPluginBase&);

    /// Re-derives the size, lays out holder and editor, and reloads the page
    /// when forceReload is set.
    void onPatchChanged (bool forceReload);

    /// Shows a status text in place of the patch view.
    void setStatusMessage (const std::string&);

    void paint (juce::Graphics&) override;
    void resized() override;
    void childBoundsChanged (juce::Component*) override;

    /// The host's scale (and the desktop's, once the editor is on a window)
    /// reaches the page too: it is drawn at that zoom, so it fills the editor.
    void setScaleFactor (float) override;
    void parentHierarchyChanged() override;

private:
    void updatePageZoom();

    JUCEPluginBase& owner;
    std::unique_ptr<PatchWebView> patchWebView;
    std::unique_ptr<juce::Component> webViewHolder;
    juce::LookAndFeel_V4 editorLookAndFeel;
    juce::String noWebViewMessage;   // painted when the host rules the web view out
    bool isResizing = false;

    JUCE_DECLARE_NON_COPYABLE (Editor)
};

} // namespace trel::plugin
