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

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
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
                c.self->afterPluginCall ("a call from the loop");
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

        bool runsGLib() const override { return true; }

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

// A GTK host that closes the editor and destroys the plug-in, its last
// instance, in one callback of its loop: what the web engine still has to do
// for the closed editor runs only in later passes of that loop, so destroy
// must not wait for it. It returns without having waited (a wait for that work
// would sleep until a limit, having nothing to run), and the host's loop then
// finishes the work: no process of the web engine is left 10 s later.
TEST (Gtk3LoopHost, DestroyRightAfterTheEditorClosesWaitsForNothingInTheHostsDispatch)
{
    GtkLoopHost loop;
    TestHost host;
    std::optional<Instance> instance;
    ASSERT_NO_FATAL_FAILURE (makeFollowedInstance (loop, host, instance));

    EditorInLoop editor (loop, instance->plugin);
    ASSERT_TRUE (editor.open());
    auto* gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);

    std::chrono::nanoseconds waited {};
    std::chrono::steady_clock::duration took {};

    loop.callFromLoop ([&]
    {
        gui->destroy (instance->plugin);
        const auto start = std::chrono::steady_clock::now();
        waited = timeSpentWaiting ([&] { instance.reset(); });
        took = std::chrono::steady_clock::now() - start;
    });

    loop.follow (host, nullptr);
    const auto ms = [] (auto d) { return static_cast<long long> (std::chrono::duration_cast<std::chrono::milliseconds> (d).count()); };
    std::printf ("destroy took %lld ms, of which the main thread waited %lld ms\n", ms (took), ms (waited));

    // Only its own round trips to the X server; a wait for the engine's work
    // would take all of its limit (half a second).
    EXPECT_LT (waited, std::chrono::milliseconds (200)) << "destroy waited inside the host's dispatch";

    const auto destroyed = std::chrono::steady_clock::now();

    while (! webEngineProcessesOfThisProcess().empty() && std::chrono::steady_clock::now() - destroyed < std::chrono::seconds (10))
        loop.runFor (std::chrono::milliseconds (50));

    EXPECT_EQ (webEngineProcessesOfThisProcess(), "") << "engine processes left 10 s after the last instance went";
    loop.closeWindow();
}
