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

#include "plugin/editor_layout.h"
#include "plugin/juce_plugin_base.h"
#include "plugin/patch_web_view.h"
#include "plugin/web_view_holder.h"

#include <algorithm>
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

private:
    JUCEPluginBase& owner;
    std::unique_ptr<PatchWebView> patchWebView;
    std::unique_ptr<juce::Component> webViewHolder;
    juce::LookAndFeel_V4 editorLookAndFeel;
    bool isResizing = false;

    JUCE_DECLARE_NON_COPYABLE (Editor)
};

//==============================================================================
template <typename DerivedType>
JUCEPluginBase<DerivedType>::Editor::Editor (JUCEPluginBase& processor)
    : juce::AudioProcessorEditor (processor),
      owner (processor),
      patchWebView (std::make_unique<PatchWebView> (*processor.patch, derivePatchViewSize (processor)))
{
    webViewHolder = createJUCEWebViewHolder (*patchWebView->webView);
    webViewHolder->setSize ((int) patchWebView->width, (int) patchWebView->height);

    setResizeLimits (250, 160, 32768, 32768);

    if (auto* view = owner.patch->getCurrentManifest().findDefaultView())
        if (view->entry.isObject() && view->entry.hasObjectMember ("background"))
            if (auto colour = parseBackground (view->entry["background"]))
                editorLookAndFeel.setColour (juce::ResizableWindow::backgroundColourId, juce::Colour (*colour));

    setLookAndFeel (&editorLookAndFeel);
    onPatchChanged (false);
    patchWebView->setStatusMessage (owner.getStatusMessage());

    // Fitted text is never squeezed (a process-wide setting).
    juce::Font::setDefaultMinimumHorizontalScaleFactor (1.0f);
}

template <typename DerivedType>
JUCEPluginBase<DerivedType>::Editor::~Editor()
{
    owner.editorBeingDeleted (this);
    setLookAndFeel (nullptr);
    webViewHolder.reset();
    patchWebView.reset();
}

template <typename DerivedType>
PatchManifest::View JUCEPluginBase<DerivedType>::Editor::derivePatchViewSize (const JUCEPluginBase& processor)
{
    return deriveEditorView (processor.patch->getCurrentManifest(), processor.savedViewWidth, processor.savedViewHeight);
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::onPatchChanged (bool forceReload)
{
    patchWebView->setActive (true);
    patchWebView->setSizeFrom (derivePatchViewSize (owner));

    webViewHolder->setSize ((int) patchWebView->width, (int) patchWebView->height);
    setResizable (patchWebView->resizable, false);
    addAndMakeVisible (*webViewHolder);
    childBoundsChanged (nullptr);

    if (forceReload)
        patchWebView->reloadPage();
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::setStatusMessage (const std::string& text)
{
    patchWebView->setStatusMessage (text);
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::resized()
{
    isResizing = true;

    if (webViewHolder != nullptr && webViewHolder->isVisible())
    {
        webViewHolder->setBounds (getLocalBounds());

        if (getWidth() > 0 && getHeight() > 0)
        {
            owner.savedViewWidth = webViewHolder->getWidth();
            owner.savedViewHeight = webViewHolder->getHeight();
        }
    }

    isResizing = false;
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::childBoundsChanged (juce::Component*)
{
    if (isResizing || webViewHolder == nullptr || ! webViewHolder->isVisible())
        return;

    setSize (std::max (50, webViewHolder->getWidth()), std::max (50, webViewHolder->getHeight()));
}

} // namespace trel::plugin
