#include "plugin/web_view_holder.h"

#include "kit/web_view.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <gdk/gdkx.h>

#include <array>
#include <atomic>

namespace trel::plugin
{

namespace
{
    // X errors about a plug window. A plug window that the X server no longer
    // knows was destroyed with the host's window around it; requests that GTK
    // sent on it before it saw that happen come back as errors, which GDK's
    // own handler answers by ending the process. This handler, put in front of
    // whichever one is installed, drops those errors (a window that is gone
    // or a drawable that is gone, naming a plug window made here) and passes
    // every other error on. Plug windows are remembered for a while after their
    // holder went, since the errors arrive late; Xlib does not hand out a
    // window id again soon.
    namespace plugWindowErrors
    {
        std::array<std::atomic<unsigned long>, 64> windows {};
        std::atomic<size_t> nextSlot { 0 };
        std::atomic<XErrorHandler> chained { nullptr };
        std::atomic<int> renderBadPicture { -1 };   // RENDER's BadPicture code, once known
        thread_local bool handling = false;

        bool isRemembered (unsigned long window)
        {
            for (auto& w : windows)
                if (window != 0 && w.load() == window)
                    return true;

            return false;
        }

        /// True for a resource id from this connection's own range (Xlib's
        /// display record keeps its base and mask, private3 and private4 in
        /// the view Xlib.h gives of it).
        bool madeBy (Display* display, unsigned long resource)
        {
            auto* d = reinterpret_cast<_XPrivDisplay> (display);
            return d->private4 != 0 && (resource & ~d->private4) == d->private3;
        }

        /// A plug window, or a window GTK keeps inside one (the web view may
        /// have native windows of its own there), or the window a plug was
        /// embedded in, or a drawable of this connection's that GDK forgot.
        /// Looked up in GDK's own tables: no request to the server.
        bool concernsAPlug (Display* display, unsigned long resource)
        {
            if (isRemembered (resource))
                return true;

            auto* gdkDisplay = gdk_x11_lookup_xdisplay (display);
            auto* window = gdkDisplay != nullptr ? gdk_x11_window_lookup_for_display (gdkDisplay, resource) : nullptr;

            // A drawable this connection made that GDK has already forgotten:
            // a native window inside a plug that went with the host's window,
            // whose DestroyNotify GDK handled while GTK still had drawing on
            // its way. Nothing of ours uses it any more.
            if (window == nullptr)
                return gdkDisplay != nullptr && madeBy (display, resource);

            auto* toplevel = gdk_window_get_toplevel (window);
            return toplevel != nullptr && toplevel != window && isRemembered (gdk_x11_window_get_xid (toplevel));
        }

        int handle (Display* display, XErrorEvent* error)
        {
            if ((error->error_code == BadWindow || error->error_code == BadDrawable)
                 && concernsAPlug (display, error->resourceid))
                return 0;

            // The server frees a window's RENDER pictures with the window, so
            // the toolkit's own later free of one comes back as BadPicture.
            if (error->error_code == renderBadPicture.load()
                 && gdk_x11_lookup_xdisplay (display) != nullptr && madeBy (display, error->resourceid))
                return 0;

            // A handler that passes errors back to this one must not loop.
            auto next = chained.load();

            if (next == nullptr || handling)
                return 0;

            handling = true;
            next (display, error);
            handling = false;
            return 0;
        }

        void remember (unsigned long window)
        {
            if (! isRemembered (window))
                windows[nextSlot++ % windows.size()] = window;
        }

        void watch (Display* display, unsigned long window)
        {
            remember (window);

            // Asked here, as the handler itself may send no request.
            int opcode = 0, firstEvent = 0, firstError = 0;

            if (renderBadPicture.load() < 0 && XQueryExtension (display, "RENDER", &opcode, &firstEvent, &firstError))
                renderBadPicture = firstError + 1;   // RENDER's errors: BadPictFormat, then BadPicture

            // Toolkits install handlers of their own at times; this one goes
            // in front again with each plug.
            auto previous = XSetErrorHandler (handle);

            if (previous != handle)
                chained = previous;
        }
    }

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
    // that the dead window draws trapped, keeps the widget for its browser
    // view, and from then on has no plug to take apart.
    class WebViewHolder final : public juce::Component
    {
    public:
        explicit WebViewHolder (GtkWidget* widget)
            : plug (createPlugHolding (widget)), child (widget),
              plugWindow (gtk_plug_get_id (GTK_PLUG (plug))),
              embedding (std::make_unique<juce::XEmbedComponent> ((unsigned long) plugWindow, true, false))
        {
            // However the plug goes (also by a GTK that saw its window vanish
            // before this holder did), the holder forgets it and keeps the
            // widget out of its destruction.
            g_signal_connect (plug, "destroy", G_CALLBACK (plugDestroyed), this);
            plugWindowErrors::watch (gdk_x11_display_get_xdisplay (gtk_widget_get_display (plug)), plugWindow);

            if (auto* window = gtk_widget_get_window (plug))
                gdk_window_add_filter (window, watchPlugWindow, this);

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
        guint retireLater = 0;

        /// Takes the widget out of the plug and destroys the plug, trapping the
        /// X errors of a window the host may already have destroyed (a host
        /// that destroys its window just before closing the editor leaves no
        /// time to see that happen).
        void retirePlug()
        {
            if (plug == nullptr)
                return;

            // Errors about these may still come after GDK has forgotten them.
            if (auto* socket = gtk_plug_get_socket_window (GTK_PLUG (plug)))
                plugWindowErrors::remember (gdk_x11_window_get_xid (socket));

            if (auto* window = gtk_widget_get_window (plug))
                rememberNativeWindowsIn (window);

            auto* display = gtk_widget_get_display (plug);
            gdk_x11_display_error_trap_push (display);

            if (auto* window = gtk_widget_get_window (plug))
                gdk_window_remove_filter (window, watchPlugWindow, this);

            // Destroying the plug clears `plug` (plugDestroyed); the widget
            // belongs to its browser view, which destroys it later.
            gtk_widget_destroy (plug);

            // The errors may still be on their way; GDK drops them when they come.
            gdk_x11_display_error_trap_pop_ignored (display);
        }

        static void rememberNativeWindowsIn (GdkWindow* window)
        {
            auto* children = gdk_window_peek_children (window);

            for (auto* c = children; c != nullptr; c = c->next)
            {
                auto* child = static_cast<GdkWindow*> (c->data);

                if (gdk_window_has_native (child))
                    plugWindowErrors::remember (gdk_x11_window_get_xid (child));

                rememberNativeWindowsIn (child);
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

        static GdkFilterReturn watchPlugWindow (GdkXEvent* xevent, GdkEvent*, gpointer self)
        {
            auto& holder = *static_cast<WebViewHolder*> (self);
            const auto& event = *static_cast<XEvent*> (xevent);

            if (event.type != DestroyNotify || event.xdestroywindow.window != holder.plugWindow)
                return GDK_FILTER_CONTINUE;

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
