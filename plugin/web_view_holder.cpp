#include "plugin/web_view_holder.h"

#include "kit/web_view.h"
#include "kit/x_errors.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <gdk/gdkx.h>

#include <optional>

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
    //
    // The plug's X window lives inside the host's window, and hosts destroy
    // their window before or after closing the editor, as they like. When the
    // host's window goes first, the X server destroys the plug's window with
    // it. GDK would take that for an error of its own (a warning, then GTK
    // destroying the plug, with requests on the dead window whose X errors
    // GDK's handler answers by ending the process). The holder takes that
    // notice itself instead: it retires the plug at once, with the X errors
    // that the dead window draws claimed, keeps the widget for its browser
    // view, and from then on has no plug to take apart.
    //
    // The X errors that GTK's drawing on the lost windows still causes are
    // claimed through kit::xerrors, so that no handler of the host's sees
    // them: the plug window and the native windows GTK keeps inside it (as
    // they are destroyed, while GDK still knows them), what GTK made on them
    // as it painted the plug, and what GTK sent from the loss until the plug
    // is retired.
    class WebViewHolder final : public juce::Component
    {
    public:
        explicit WebViewHolder (GtkWidget* widget)
            : plug (createPlugHolding (widget)), child (widget),
              plugWindow (gtk_plug_get_id (GTK_PLUG (plug))),
              embedding (std::make_unique<juce::XEmbedComponent> ((unsigned long) plugWindow, true, false)),
              claim (gdk_x11_display_get_xdisplay (gtk_widget_get_display (plug)), plugWindow)
        {
            // However the plug goes (also by a GTK that saw its window vanish
            // before this holder did), the holder forgets it and keeps the
            // widget out of its destruction.
            g_signal_connect (plug, "destroy", G_CALLBACK (plugDestroyed), this);

            // Every event of the display: windows inside the plug are
            // destroyed (and forgotten by GDK) before the plug's own.
            gdk_window_add_filter (nullptr, watchDestroyedWindows, this);

            followPaints();

            // A host may have set its X error handler since the last editor.
            kit::xerrors::takeFront();

            setOpaque (true);
            addAndMakeVisible (*embedding);
            placer = std::make_unique<EmbeddingPlacer> (*embedding);
        }

        ~WebViewHolder() override
        {
            placer.reset();
            embedding->removeClient();
            removeChildComponent (embedding.get());

            retirePlug();

            if (retireLater != 0)
                g_source_remove (retireLater);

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
        const Window plugWindow;
        std::unique_ptr<juce::XEmbedComponent> embedding;
        std::unique_ptr<EmbeddingPlacer> placer;
        kit::xerrors::EmbeddedWindow claim;
        guint retireLater = 0;
        GdkFrameClock* frameClock = nullptr;
        std::optional<kit::xerrors::OwnMakings> painting;

        /// GTK paints the plug's windows from the loop, outside any call of
        /// ours, making pixmaps, graphics contexts and pictures on them as it
        /// goes (cairo's double buffers, its shared-memory images). In a GTK
        /// host that is the host's connection, where the host may make its own
        /// on our windows too: what is made during a frame of the plug's clock
        /// is ours. A frame runs from before-paint to after-paint, which the
        /// clock emits whenever it paints at all.
        void followPaints()
        {
            auto* window = gtk_widget_get_window (plug);
            frameClock = window != nullptr ? gdk_window_get_frame_clock (window) : nullptr;

            if (frameClock == nullptr)
                return;

            g_object_ref (frameClock);
            g_signal_connect (frameClock, "before-paint", G_CALLBACK (paintBegins), this);
            g_signal_connect_after (frameClock, "after-paint", G_CALLBACK (paintEnds), this);
        }

        void stopFollowingPaints()
        {
            painting.reset();

            if (frameClock == nullptr)
                return;

            g_signal_handlers_disconnect_by_data (frameClock, this);
            g_object_unref (frameClock);
            frameClock = nullptr;
        }

        static void paintBegins (GdkFrameClock*, gpointer self)
        {
            auto& holder = *static_cast<WebViewHolder*> (self);

            if (holder.plug != nullptr && ! holder.painting.has_value())
                holder.painting.emplace (gdk_x11_display_get_xdisplay (gtk_widget_get_display (holder.plug)));
        }

        static void paintEnds (GdkFrameClock*, gpointer self)
        {
            static_cast<WebViewHolder*> (self)->painting.reset();
        }

        /// Takes the widget out of the plug and destroys the plug, claiming the
        /// X errors of a window the host may already have destroyed (a host
        /// that destroys its window just before closing the editor leaves no
        /// time to see that happen).
        void retirePlug()
        {
            gdk_window_remove_filter (nullptr, watchDestroyedWindows, this);
            stopFollowingPaints();

            if (plug == nullptr)
                return;

            // Errors about these may still come after GDK has forgotten them.
            if (auto* socket = gtk_plug_get_socket_window (GTK_PLUG (plug)))
                claim.addWindow (gdk_x11_window_get_xid (socket));

            if (auto* window = gtk_widget_get_window (plug))
                claimNativeWindowsIn (window);

            // What the teardown sends is ours, and its errors (still on their
            // way, perhaps) reach no handler: nothing waits for them. No GDK
            // error trap: each swaps the process's handler, and another
            // thread's errors would reach GDK's meanwhile.
            const kit::xerrors::OwnRequests retiring (gdk_x11_display_get_xdisplay (gtk_widget_get_display (plug)),
                                                      kit::xerrors::OwnRequests::Heard::byNoOne);

            // Destroying the plug clears `plug` (plugDestroyed); the widget
            // belongs to its browser view, which destroys it later.
            gtk_widget_destroy (plug);

            // Nothing draws on the plug's windows from here on.
            claim.letGo();
        }

        void claimNativeWindowsIn (GdkWindow* window)
        {
            for (auto* c = gdk_window_peek_children (window); c != nullptr; c = c->next)
            {
                auto* child = static_cast<GdkWindow*> (c->data);

                if (gdk_window_has_native (child))
                    claim.addWindow (gdk_x11_window_get_xid (child));

                claimNativeWindowsIn (child);
            }
        }

        static void plugDestroyed (GtkWidget* destroyed, gpointer self)
        {
            auto& holder = *static_cast<WebViewHolder*> (self);

            // Runs before GTK destroys the plug's children: the widget leaves first.
            if (gtk_widget_get_parent (holder.child) == destroyed)
                gtk_container_remove (GTK_CONTAINER (destroyed), holder.child);

            holder.plug = nullptr;
        }

        static GdkFilterReturn watchDestroyedWindows (GdkXEvent* xevent, GdkEvent*, gpointer self)
        {
            auto& holder = *static_cast<WebViewHolder*> (self);
            const auto& event = *static_cast<XEvent*> (xevent);

            if (event.type != DestroyNotify || holder.plug == nullptr)
                return GDK_FILTER_CONTINUE;

            const auto destroyed = event.xdestroywindow.window;

            if (destroyed != holder.plugWindow)
            {
                // A native window inside the plug, before GDK forgets it.
                auto* plugWindow = gtk_widget_get_window (holder.plug);
                auto* window = gdk_x11_window_lookup_for_display (gtk_widget_get_display (holder.plug), destroyed);

                // One that GDK destroyed itself is not lost.
                if (window != nullptr && plugWindow != nullptr && window != plugWindow
                     && ! gdk_window_is_destroyed (window) && gdk_window_get_toplevel (window) == plugWindow)
                {
                    holder.claim.addWindow (destroyed);
                    holder.claim.lostAt (event.xany.serial);
                }

                return GDK_FILTER_CONTINUE;
            }

            holder.claim.lostAt (event.xany.serial);
            kit::ui::markWindowLost (holder.child);

            if (auto* window = gtk_widget_get_window (holder.plug))
                holder.claimNativeWindowsIn (window);

            // Not inside GDK's event translation, which still uses the window,
            // but before anything else GLib runs (GDK's events and redraws among it).
            if (holder.retireLater == 0)
                holder.retireLater = g_idle_add_full (G_PRIORITY_HIGH, retireLostPlug, self, nullptr);

            return GDK_FILTER_REMOVE;
        }

        static gboolean retireLostPlug (gpointer self)
        {
            auto& holder = *static_cast<WebViewHolder*> (self);
            holder.retireLater = 0;
            holder.retirePlug();
            return G_SOURCE_REMOVE;
        }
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
