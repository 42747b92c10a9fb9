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

#include <algorithm>
#include <map>
#include <vector>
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

        void closeWindow() override
        {
            if (window != nullptr)
                gtk_widget_destroy (std::exchange (window, nullptr));
        }

        long fdCalls() const override { return calls; }

    private:
        GtkWidget* window = nullptr;
        long calls = 0;

        struct Watch { clap_posix_fd_flags_t flags; guint source; };
        std::map<int, Watch> fdWatches;
        std::map<clap_id, guint> timerSources;

        void followRegistrations() override
        {
            const auto fds = plugin != nullptr ? host->fds() : decltype (host->fds()) {};

            for (auto it = fdWatches.begin(); it != fdWatches.end();)
            {
                auto now = fds.find (it->first);

                if (now != fds.end() && now->second == it->second.flags)
                {
                    ++it;
                    continue;
                }

                g_source_remove (it->second.source);
                it = fdWatches.erase (it);
            }

            for (auto [fd, flags] : fds)
            {
                if (fdWatches.count (fd) != 0)
                    continue;

                int condition = 0;

                if ((flags & CLAP_POSIX_FD_READ) != 0)  condition |= G_IO_IN;
                if ((flags & CLAP_POSIX_FD_WRITE) != 0) condition |= G_IO_OUT;
                if ((flags & CLAP_POSIX_FD_ERROR) != 0) condition |= G_IO_ERR | G_IO_HUP;

                fdWatches[fd] = { flags, g_unix_fd_add (fd, static_cast<GIOCondition> (condition), onFd, this) };
            }

            std::vector<std::pair<clap_id, uint32_t>> timers;

            if (plugin != nullptr)
                timers = host->timers();

            for (auto it = timerSources.begin(); it != timerSources.end();)
            {
                const bool live = std::any_of (timers.begin(), timers.end(), [&] (auto& t) { return t.first == it->first; });

                if (live)
                {
                    ++it;
                    continue;
                }

                g_source_remove (it->second);
                it = timerSources.erase (it);
            }

            for (auto [id, period] : timers)
                if (timerSources.count (id) == 0)
                    timerSources[id] = g_timeout_add (period, onTimer, GUINT_TO_POINTER (id));
        }

        static gboolean onFd (gint fd, GIOCondition condition, gpointer data)
        {
            auto& self = *static_cast<GtkLoopHost*> (data);
            clap_posix_fd_flags_t flags = 0;

            if ((condition & G_IO_IN) != 0)                flags |= CLAP_POSIX_FD_READ;
            if ((condition & G_IO_OUT) != 0)               flags |= CLAP_POSIX_FD_WRITE;
            if ((condition & (G_IO_ERR | G_IO_HUP)) != 0) flags |= CLAP_POSIX_FD_ERROR;

            const auto* ext = static_cast<const clap_plugin_posix_fd_support_t*> (
                self.plugin->get_extension (self.plugin, CLAP_EXT_POSIX_FD_SUPPORT));
            ext->on_fd (self.plugin, fd, flags);
            ++self.calls;
            self.followRegistrations();
            return G_SOURCE_CONTINUE;
        }

        static gboolean onTimer (gpointer id)
        {
            auto& self = *current;
            const auto* ext = static_cast<const clap_plugin_timer_support_t*> (
                self.plugin->get_extension (self.plugin, CLAP_EXT_TIMER_SUPPORT));
            ext->on_timer (self.plugin, GPOINTER_TO_UINT (id));
            self.followRegistrations();
            return G_SOURCE_CONTINUE;
        }

        // GLib's timeout callback carries the timer's id; one host a process.
        static inline GtkLoopHost* current = nullptr;
    };
}

VELTANE_LOOP_HOST_TESTS (Gtk3LoopHost, GtkLoopHost)
