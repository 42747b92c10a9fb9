// The web editor of JUCEPluginBase (plugin/juce_plugin_editor.h).

#include "plugin/juce_plugin_editor.h"

#include "plugin/editor_layout.h"
#include "plugin/generated_plugin.h"
#include "plugin/veltane_patch.h"
#include "plugin/web_view_holder.h"

#include "kit/message_loop.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace trel::plugin
{

template <typename DerivedType>
JUCEPluginBase<DerivedType>::Editor::Editor (JUCEPluginBase& processor)
    : juce::AudioProcessorEditor (processor),
      owner (processor),
      patchWebView (std::make_unique<PatchWebView> (*processor.patch, derivePatchViewSize (processor)))
{
    webViewHolder = createJUCEWebViewHolder (*patchWebView->webView);

    // GTK 2 and the web view's GTK 3 cannot share a process, and GTK cannot
    // run on two threads, as it would where a thread of the host's runs
    // GLib's main loop: the editor then stays a painted window and says why.
    if (! patchWebView->webView->hasNativeView() && kit::ui::isGtk2InProcess())
    {
        noWebViewMessage = "This host cannot show the web editor: it uses GTK 2, "
                           "which cannot share a process with the editor's web view.\n\n"
                           "The host's own parameter controls work.";
    }
    else if (patchWebView->webView->isRefusedForAnotherGLibThread())
    {
        noWebViewMessage = "This host cannot show the web editor: a thread of the host's (or of another "
                           "plug-in's) runs GLib's main loop, which would run the web view there too, "
                           "while the view works on one thread only.\n\n"
                           "The host's own parameter controls work.";

        if (! std::exchange (owner.toldWhyNoWebView, true))
        {
            std::fprintf (stderr, "Veltane: the editor shows no web view: another thread runs GLib's default "
                                  "main context, which GTK and the web engine need on the host's main thread alone\n");
            std::fflush (stderr);
        }
    }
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
    // Where another thread runs GLib's main loop, the calls that deliver the
    // patch's messages to its views run on that thread, beside this one's
    // editor; a view that shows no page there takes none.
    patchWebView->setActive (! patchWebView->webView->isRefusedForAnotherGLibThread());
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
    const auto background = getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    g.fillAll (background);

    if (noWebViewMessage.isNotEmpty())
    {
        g.setColour (background.getAlpha() < 0x80 ? juce::Colours::white : background.contrasting (1.0f));
        g.setFont (15.0f);
        g.drawFittedText (noWebViewMessage, getLocalBounds().reduced (20), juce::Justification::centred, 6);
    }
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
    updatePageZoom();
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::childBoundsChanged (juce::Component*)
{
    if (isResizing || webViewHolder == nullptr || ! webViewHolder->isVisible())
        return;

    setSize (std::max (50, webViewHolder->getWidth()), std::max (50, webViewHolder->getHeight()));
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::setScaleFactor (float newScale)
{
    juce::AudioProcessorEditor::setScaleFactor (newScale);

    // The embedded window follows its component's own moves and resizes only,
    // and a new transform above that component is neither.
    if (webViewHolder != nullptr)
        updateEmbeddedPlacement (*webViewHolder);

    updatePageZoom();
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::parentHierarchyChanged()
{
    juce::AudioProcessorEditor::parentHierarchyChanged();
    updatePageZoom();
}

// The embedded window is as many device pixels as the holder's logical size
// times the transforms above it (the host's scale), the desktop's scale and
// the window's platform scale (on X, a desktop's scale as JUCE reads it); the
// page's zoom is that same factor, so its CSS pixels stay the editor's logical
// pixels. GTK's own scale of the plug's window, which GTK adds when it draws
// the view, is the web view's to take out.
template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Editor::updatePageZoom()
{
    if (patchWebView == nullptr || webViewHolder == nullptr)
        return;

    double zoom = juce::Component::getApproximateScaleFactorForComponent (webViewHolder.get())
                    * juce::Desktop::getInstance().getGlobalScaleFactor();

    if (auto* peer = webViewHolder->getPeer())
        zoom *= peer->getPlatformScaleFactor();

    patchWebView->webView->setZoom (zoom);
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
template void VeltanePluginBase::Editor::setScaleFactor (float);
template void VeltanePluginBase::Editor::parentHierarchyChanged();
template void VeltanePluginBase::Editor::updatePageZoom();

} // namespace trel::plugin
