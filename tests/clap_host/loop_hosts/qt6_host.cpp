// veltane-clap in a Qt 6 host on Qt's default event dispatcher, which on Linux
// runs GLib's default main context: the plug-in's descriptors are
// QSocketNotifiers and its timers QTimers (both GLib sources there), its
// editor's parent a QWindow. The plug-in must leave GLib to Qt's loop and
// still show its page.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/loop_host.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using namespace clap_test;

namespace
{
    class QtLoopHost final : public LoopHost
    {
    public:
        QtLoopHost()
        {
            static int argc = 1;
            static char name[] = "qt6_loop_host";
            static char* argv[] = { name, nullptr };
            app = std::make_unique<QGuiApplication> (argc, argv);
            EXPECT_TRUE (dispatchesGLib()) << "Qt's loop does not run GLib here (QT_NO_GLIB set?)";
        }

        ~QtLoopHost() override
        {
            plugin = nullptr;
            followRegistrations();
            closeWindow();
            runFor (std::chrono::milliseconds (10));   // deferred deletions
        }

        /// True when Qt's loop is the one that runs GLib.
        static bool dispatchesGLib()
        {
            auto* dispatcher = QAbstractEventDispatcher::instance();
            return dispatcher != nullptr && dispatcher->inherits ("QEventDispatcherGlib");
        }

        void runFor (std::chrono::milliseconds span) override
        {
            QEventLoop loop;
            QTimer::singleShot (static_cast<int> (span.count()), &loop, &QEventLoop::quit);
            loop.exec();
        }

        void callFromLoop (const std::function<void()>& call) override
        {
            QEventLoop loop;
            QTimer::singleShot (0, &loop, [&]
            {
                call();
                followRegistrations();
                loop.quit();
            });
            loop.exec();
        }

        unsigned long openWindow (int width, int height) override
        {
            window = std::make_unique<QWindow>();
            window->resize (width, height);
            window->show();
            return static_cast<unsigned long> (window->winId());
        }

        void closeWindow() override
        {
            window.reset();
        }

        long fdCalls() const override { return calls; }

    private:
        std::unique_ptr<QGuiApplication> app;
        std::unique_ptr<QWindow> window;
        long calls = 0;

        // Notifiers and timers go with deleteLater: one may be removed from
        // inside its own signal.
        struct Notifiers { clap_posix_fd_flags_t flags; std::vector<QSocketNotifier*> notifiers; };
        std::map<int, Notifiers> fdWatches;
        std::map<clap_id, QTimer*> timers;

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

                for (auto* n : it->second.notifiers)
                {
                    n->setEnabled (false);
                    n->deleteLater();
                }

                it = fdWatches.erase (it);
            }

            for (auto [fd, flags] : fds)
            {
                if (fdWatches.count (fd) != 0)
                    continue;

                auto& watch = fdWatches[fd];
                watch.flags = flags;

                auto add = [&] (QSocketNotifier::Type type, clap_posix_fd_flags_t reported)
                {
                    auto* n = new QSocketNotifier (static_cast<qintptr> (fd), type);
                    QObject::connect (n, &QSocketNotifier::activated, [this, fd, reported]
                    {
                        if (plugin == nullptr)
                            return;

                        const auto* ext = static_cast<const clap_plugin_posix_fd_support_t*> (
                            plugin->get_extension (plugin, CLAP_EXT_POSIX_FD_SUPPORT));
                        ext->on_fd (plugin, fd, reported);
                        ++calls;
                        followRegistrations();
                    });
                    watch.notifiers.push_back (n);
                };

                if ((flags & CLAP_POSIX_FD_READ) != 0)  add (QSocketNotifier::Read, CLAP_POSIX_FD_READ);
                if ((flags & CLAP_POSIX_FD_WRITE) != 0) add (QSocketNotifier::Write, CLAP_POSIX_FD_WRITE);
                if ((flags & CLAP_POSIX_FD_ERROR) != 0) add (QSocketNotifier::Exception, CLAP_POSIX_FD_ERROR);
            }

            std::vector<std::pair<clap_id, uint32_t>> registered;

            if (plugin != nullptr)
                registered = host->timers();

            for (auto it = timers.begin(); it != timers.end();)
            {
                const bool live = std::any_of (registered.begin(), registered.end(), [&] (auto& t) { return t.first == it->first; });

                if (live)
                {
                    ++it;
                    continue;
                }

                it->second->stop();
                it->second->deleteLater();
                it = timers.erase (it);
            }

            for (auto [id, period] : registered)
            {
                if (timers.count (id) != 0)
                    continue;

                auto* t = new QTimer();
                t->setInterval (static_cast<int> (period));
                QObject::connect (t, &QTimer::timeout, [this, id = id]
                {
                    if (plugin == nullptr)
                        return;

                    const auto* ext = static_cast<const clap_plugin_timer_support_t*> (
                        plugin->get_extension (plugin, CLAP_EXT_TIMER_SUPPORT));
                    ext->on_timer (plugin, id);
                    followRegistrations();
                });
                t->start();
                timers[id] = t;
            }
        }
    };
}

VELTANE_LOOP_HOST_TESTS (Qt6LoopHost, QtLoopHost)
