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

    class WebViewHolder final : public juce::XEmbedComponent
    {
    public:
        explicit WebViewHolder (GtkWidget* widget) : WebViewHolder (widget, createPlugHolding (widget)) {}

        ~WebViewHolder() override
        {
            removeClient();

            // The widget belongs to its browser view, which destroys it later.
            gtk_container_remove (GTK_CONTAINER (plug), child);
            gtk_widget_destroy (plug);
        }

    private:
        WebViewHolder (GtkWidget* widget, GtkWidget* newPlug)
            : juce::XEmbedComponent ((unsigned long) gtk_plug_get_id (GTK_PLUG (newPlug)), true, false),
              plug (newPlug), child (widget)
        {
        }

        GtkWidget* plug;
        GtkWidget* child;
    };
}

std::unique_ptr<juce::Component> createJUCEWebViewHolder (kit::ui::WebView& view)
{
    if (auto* widget = static_cast<GtkWidget*> (view.getNativeWidget()))
        return std::make_unique<WebViewHolder> (widget);

    return std::make_unique<juce::Component>();
}

} // namespace trel::plugin
