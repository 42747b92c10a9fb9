// The web editor of JUCEPluginBase (plugin/juce_plugin_editor.h).

#include "plugin/juce_plugin_editor.h"

#include "plugin/editor_layout.h"
#include "plugin/generated_plugin.h"
#include "plugin/veltane_patch.h"
#include "plugin/web_view_holder.h"

#include "kit/message_loop.h"

#include <algorithm>

namespace trel::plugin
{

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

    // Making the view queued GTK work that GLib signals to nobody when queued
    // outside a GLib dispatch; the pump must see it now.
    kit::messageloop::wakeUp();
}

template <typename DerivedType>
JUCEPluginBase<DerivedType>::Editor::~Editor()
{
    owner.editorBeingDeleted (this);
    setLookAndFeel (nullptr);
    webViewHolder.reset();
    patchWebView.reset();
    kit::messageloop::wakeUp();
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

//==============================================================================
// The one instantiation: the editor's members, one by one (the class itself is
// instantiated with the members of plugin/juce_plugin_base.cpp).
using VeltanePluginBase = JUCEPluginBase<GeneratedPlugin<Veltane>>;
template VeltanePluginBase::Editor::Editor (VeltanePluginBase&);
template VeltanePluginBase::Editor::~Editor();
template PatchManifest::View VeltanePluginBase::Editor::derivePatchViewSize (const VeltanePluginBase&);
template void VeltanePluginBase::Editor::onPatchChanged (bool);
template void VeltanePluginBase::Editor::setStatusMessage (const std::string&);
template void VeltanePluginBase::Editor::paint (juce::Graphics&);
template void VeltanePluginBase::Editor::resized();
template void VeltanePluginBase::Editor::childBoundsChanged (juce::Component*);

} // namespace trel::plugin
