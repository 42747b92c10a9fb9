// veltane-clap in a host that drives a CLAP plug-in the way Carla does with a
// plug-in in its own process. Its main loop runs GLib's default main context
// (as Carla's Qt loop does), and nothing of the plug-in's is watched by that
// loop: an idle timer of the host's, every 20 ms, first calls on_main_thread
// when it was asked for, then polls each registered descriptor on its own,
// level-triggered with timeout 0 (an epoll set holding that one descriptor),
// calling on_fd while it stays ready (up to 50 times), and last calls on_timer
// for each timer whose period has passed. The editor's parent is an Xlib
// window on a connection of the host's own, and no pointer ever moves: what
// the plug-in leaves waiting behind a descriptor that is not readable is
// never handled, and an editor whose page waits for it stays blank.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/loop_host.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

using namespace clap_test;

namespace
{
    class IdlePollHost final : public LoopHost
    {
    public:
        IdlePollHost()
        {
            idleSource = g_timeout_add (idleIntervalMs, [] (gpointer self) -> gboolean
            {
                static_cast<IdlePollHost*> (self)->idle();
                return G_SOURCE_CONTINUE;
            }, this);
        }

        ~IdlePollHost() override
        {
            plugin = nullptr;
            followRegistrations();
            closeWindow();
            g_source_remove (idleSource);
        }

        void runFor (std::chrono::milliseconds span) override
        {
            auto* loop = g_main_loop_new (nullptr, FALSE);

            g_timeout_add (static_cast<guint> (span.count()), [] (gpointer l) -> gboolean
            {
                g_main_loop_quit (static_cast<GMainLoop*> (l));
                return G_SOURCE_REMOVE;
            }, loop);

            g_main_loop_run (loop);
            g_main_loop_unref (loop);
        }

        void callFromLoop (const std::function<void()>& call) override
        {
            struct Context { IdlePollHost* self; const std::function<void()>* call; GMainLoop* loop; };
            Context context { this, &call, g_main_loop_new (nullptr, FALSE) };

            g_idle_add ([] (gpointer data) -> gboolean
            {
                auto& c = *static_cast<Context*> (data);
                (*c.call)();
                c.self->afterPluginCall ("a call from the loop");
                g_main_loop_quit (c.loop);
                return G_SOURCE_REMOVE;
            }, &context);

            g_main_loop_run (context.loop);
            g_main_loop_unref (context.loop);
        }

        // Like Carla's: made hidden, shown at the editor's size once the
        // editor is in it and shown.
        unsigned long openWindow (int width, int height) override
        {
            window = std::make_unique<X11HostWindow> (width, height, false);
            return window->id();
        }

        void showWindow (int width, int height) override
        {
            window->show (width, height);
        }

        void closeWindow() override
        {
            window.reset();
        }

        bool runsGLib() const override { return true; }

    private:
        static constexpr guint idleIntervalMs = 20;
        static constexpr int maxCallsPerDescriptor = 50;

        struct Watch
        {
            int epollFd;
            clap_posix_fd_flags_t flags;
        };

        struct Timer
        {
            uint32_t periodMs;
            gint64 lastCallMs;
        };

        guint idleSource = 0;
        std::unique_ptr<X11HostWindow> window;
        std::map<int, Watch> watches;
        std::map<clap_id, Timer> timers;

        static gint64 nowMs() { return g_get_monotonic_time() / 1000; }

        void idle()
        {
            onMainThreadIfAsked();

            // The plug-in may register and unregister descriptors and timers
            // from inside its calls: each is looked up again before its turn.
            std::vector<int> fds;

            for (auto& [fd, watch] : watches)
                fds.push_back (fd);

            for (int fd : fds)
            {
                for (int i = 0; i < maxCallsPerDescriptor; ++i)
                {
                    auto it = watches.find (fd);

                    if (it == watches.end())
                        break;

                    epoll_event event {};
                    const int ready = epoll_wait (it->second.epollFd, &event, 1, 0);

                    if (ready == 0)
                        break;

                    onFd (fd, ready > 0 ? it->second.flags : it->second.flags | CLAP_POSIX_FD_ERROR);

                    if (ready < 0)
                        break;
                }
            }

            std::vector<clap_id> ids;

            for (auto& [id, timer] : timers)
                ids.push_back (id);

            for (auto id : ids)
            {
                auto it = timers.find (id);
                const auto now = nowMs();

                if (it == timers.end() || now <= it->second.lastCallMs + it->second.periodMs)
                    continue;

                it->second.lastCallMs = now;
                onTimer (id);
            }
        }

        void watchFd (int fd, clap_posix_fd_flags_t flags) override
        {
            // Like Carla: only descriptors watched for reading or writing.
            if ((flags & (CLAP_POSIX_FD_READ | CLAP_POSIX_FD_WRITE)) == 0)
                return;

            epoll_event e {};
            e.events = ((flags & CLAP_POSIX_FD_READ) != 0 ? EPOLLIN : 0u) | ((flags & CLAP_POSIX_FD_WRITE) != 0 ? EPOLLOUT : 0u);
            e.data.fd = fd;

            const int epollFd = epoll_create1 (EPOLL_CLOEXEC);
            ASSERT_GE (epollFd, 0);
            ASSERT_EQ (epoll_ctl (epollFd, EPOLL_CTL_ADD, fd, &e), 0);
            watches[fd] = { epollFd, flags };
        }

        void unwatchFd (int fd) override
        {
            if (auto it = watches.find (fd); it != watches.end())
            {
                close (it->second.epollFd);
                watches.erase (it);
            }
        }

        void startTimer (clap_id id, uint32_t periodMs) override
        {
            timers[id] = { periodMs, 0 };
        }

        void stopTimer (clap_id id) override
        {
            timers.erase (id);
        }
    };
}

VELTANE_LOOP_HOST_TESTS (IdlePollHost, IdlePollHost)
