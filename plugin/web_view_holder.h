#pragma once

// Carries a browser view's GTK widget into JUCE's component tree: the widget
// goes into a GTK plug window, and the plug is embedded through XEmbed
// (client-initiated, with keyboard focus). Destroying the holder removes the
// client, takes the widget back out of the plug and destroys the plug, so no
// GTK top-level or X window outlives it; the widget itself stays with its
// browser view. JUCE's embedding component goes a moment later, once the
// messages it queued for itself have been delivered. A host may destroy its
// window (and with it the plug's X window) before the editor: the holder then
// retires the plug at once and keeps the widget, and X errors about the lost
// window end nothing.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kit::ui
{
class WebView;
}

namespace trel::plugin
{

/// The holder for the view's native widget; a plain empty component when the
/// view has none. Message thread.
std::unique_ptr<juce::Component> createJUCEWebViewHolder (kit::ui::WebView&);

/// After a transform above the holder changed (which no move or resize of the
/// holder signals), puts the embedded window back under it at its new device
/// size. Nothing for a holder without a native widget. Message thread.
void updateEmbeddedPlacement (juce::Component& holder);

} // namespace trel::plugin
