// veltane-clap in a GTK 3 host whose main loop is gtk_main(): the plug-in's
// descriptors are GLib watches, its timers GLib timeouts, its editor's parent
// a GtkWindow's X window. The host's loop runs GLib's default main context, so
// the plug-in must leave GLib to it and still show its page.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/loop_host.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <map>
#include <utility>

using namespace clap_test;

namespace
{
    class GtkLoopHost final : public LoopHost
    {
    public:
        GtkLoopHost()
        {
            gtk_init (nullptr, nullptr);
            current = this;
        }

        ~GtkLoopHost() override
        {
            plugin = nullptr;
            followRegistrations();
            closeWindow();
            current = nullptr;
        }

        void runFor (std::chrono::milliseconds span) override
        {
            g_timeout_add (static_cast<guint> (span.count()), [] (gpointer) -> gboolean
            {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, nullptr);

            gtk_main();
        }

        void callFromLoop (const std::function<void()>& call) override
        {
            struct Context { GtkLoopHost* self; const std::function<void()>* call; } context { this, &call };

            g_idle_add ([] (gpointer data) -> gboolean
            {
                auto& c = *static_cast<Context*> (data);
                (*c.call)();
                c.self->followRegistrations();
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, &context);

            gtk_main();
        }

        unsigned long openWindow (int width, int height) override
        {
            window = gtk_window_new (GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size (GTK_WINDOW (window), width, height);
            gtk_widget_show (window);
            return GDK_WINDOW_XID (gtk_widget_get_window (window));
        }

        void* toolkitXDisplay() override
        {
            return GDK_DISPLAY_XDISPLAY (gdk_display_get_default());
        }

        std::optional<int> trappedErrorOfMappingAGoneWindow() override
        {
            auto* display = gdk_display_get_default();
            auto* xdisplay = GDK_DISPLAY_XDISPLAY (display);
            const auto gone = XCreateSimpleWindow (xdisplay, DefaultRootWindow (xdisplay), 0, 0, 4, 4, 0, 0, 0);
            XDestroyWindow (xdisplay, gone);

            gdk_x11_display_error_trap_push (display);
            XMapWindow (xdisplay, gone);
            return gdk_x11_display_error_trap_pop (display);
        }

        void closeWindow() override
        {
            if (window != nullptr)
                gtk_widget_destroy (std::exchange (window, nullptr));
        }

    private:
        GtkWidget* window = nullptr;
        std::map<int, guint> fdSources;
        std::map<clap_id, guint> timerSources;

        void watchFd (int fd, clap_posix_fd_flags_t flags) override
        {
            int condition = 0;

            if ((flags & CLAP_POSIX_FD_READ) != 0)  condition |= G_IO_IN;
            if ((flags & CLAP_POSIX_FD_WRITE) != 0) condition |= G_IO_OUT;
            if ((flags & CLAP_POSIX_FD_ERROR) != 0) condition |= G_IO_ERR | G_IO_HUP;

            fdSources[fd] = g_unix_fd_add (fd, static_cast<GIOCondition> (condition), [] (gint ready, GIOCondition c, gpointer self) -> gboolean
            {
                clap_posix_fd_flags_t reported = 0;

                if ((c & G_IO_IN) != 0)                reported |= CLAP_POSIX_FD_READ;
                if ((c & G_IO_OUT) != 0)               reported |= CLAP_POSIX_FD_WRITE;
                if ((c & (G_IO_ERR | G_IO_HUP)) != 0) reported |= CLAP_POSIX_FD_ERROR;

                static_cast<GtkLoopHost*> (self)->onFd (ready, reported);
                return G_SOURCE_CONTINUE;
            }, this);
        }

        void unwatchFd (int fd) override
        {
            g_source_remove (fdSources[fd]);
            fdSources.erase (fd);
        }

        void startTimer (clap_id id, uint32_t periodMs) override
        {
            timerSources[id] = g_timeout_add (periodMs, [] (gpointer timer) -> gboolean
            {
                current->onTimer (GPOINTER_TO_UINT (timer));
                return G_SOURCE_CONTINUE;
            }, GUINT_TO_POINTER (id));
        }

        void stopTimer (clap_id id) override
        {
            g_source_remove (timerSources[id]);
            timerSources.erase (id);
        }

        // GLib's timeout callback carries the timer's id; one host a process.
        static inline GtkLoopHost* current = nullptr;
    };
}

VELTANE_LOOP_HOST_TESTS (Gtk3LoopHost, GtkLoopHost)
