#include "plugin/web_view_holder.h"

#include "kit/web_view.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace trel::plugin
{

namespace
{
    GtkWidget* createPlugHolding (GtkWidget* widget)
    {
        auto* plug = gtk_plug_new (0);
        gtk_container_add (GTK_CONTAINER (plug), widget);
        gtk_widget_show_all (plug);
        return plug;
    }

    // JUCE's XEmbedComponent places its X window (which carries the plug) when
    // the component itself moves or changes peer, but not when one of its
    // parents moves inside the window: a bar shown above the editor after the
    // window appeared would leave the plug where the editor used to be, over
    // the wrong part of the window. The watcher follows every ancestor's move
    // and puts the X window back under the component.
    class EmbeddingPlacer final : public juce::ComponentMovementWatcher
    {
    public:
        explicit EmbeddingPlacer (juce::XEmbedComponent& e) : juce::ComponentMovementWatcher (&e), embedding (e) {}

        void componentMovedOrResized (bool, bool) override { embedding.updateEmbeddedBounds(); }
        void componentPeerChanged() override               { embedding.updateEmbeddedBounds(); }
        void componentVisibilityChanged() override         { embedding.updateEmbeddedBounds(); }

        using juce::ComponentMovementWatcher::componentMovedOrResized;
        using juce::ComponentMovementWatcher::componentVisibilityChanged;

    private:
        juce::XEmbedComponent& embedding;
    };

    // JUCE's XEmbedComponent answers a configure event of its client with an
    // asynchronous call that holds a plain pointer to its internals, so
    // deleting it while such a call is queued would run freed code. The
    // embedding therefore sits inside this holder, which ends the embedding and
    // destroys the plug at once but deletes the XEmbedComponent only after the
    // calls already queued have run.
    class WebViewHolder final : public juce::Component
    {
    public:
        explicit WebViewHolder (GtkWidget* widget)
            : plug (createPlugHolding (widget)), child (widget),
              embedding (std::make_unique<juce::XEmbedComponent> ((unsigned long) gtk_plug_get_id (GTK_PLUG (plug)), true, false))
        {
            setOpaque (true);
            addAndMakeVisible (*embedding);
            placer = std::make_unique<EmbeddingPlacer> (*embedding);
        }

        ~WebViewHolder() override
        {
            placer.reset();
            embedding->removeClient();
            removeChildComponent (embedding.get());

            // The widget belongs to its browser view, which destroys it later.
            gtk_container_remove (GTK_CONTAINER (plug), child);
            gtk_widget_destroy (plug);

            juce::MessageManager::callAsync ([e = embedding.release()] { delete e; });
        }

        void resized() override
        {
            embedding->setBounds (getLocalBounds());
        }

        void updatePlacement() { embedding->updateEmbeddedBounds(); }

    private:
        GtkWidget* plug;
        GtkWidget* child;
        std::unique_ptr<juce::XEmbedComponent> embedding;
        std::unique_ptr<EmbeddingPlacer> placer;
    };
}

std::unique_ptr<juce::Component> createJUCEWebViewHolder (kit::ui::WebView& view)
{
    if (auto* widget = static_cast<GtkWidget*> (view.getNativeWidget()))
        return std::make_unique<WebViewHolder> (widget);

    return std::make_unique<juce::Component>();
}

void updateEmbeddedPlacement (juce::Component& holder)
{
    if (auto* webViewHolder = dynamic_cast<WebViewHolder*> (&holder))
        webViewHolder->updatePlacement();
}

} // namespace trel::plugin
