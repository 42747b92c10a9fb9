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

#include <map>
#include <memory>
#include <vector>

using namespace clap_test;

namespace
{
    // Stands in for a Qt 6 host in the shared loop-host tests: every descriptor flag gets its own
    // notifier and every timer its own QTimer, and they fire from whichever loop runFor or
    // callFromLoop is running.
    class QtLoopHost final : public LoopHost
    {
    public:
        QtLoopHost()
        {
            // QGuiApplication keeps references to argc and argv for as long as it lives, so they
            // are static rather than locals of the constructor.
            static int argc = 1;
            static char name[] = "qt6_loop_host";
            static char* argv[] = { name, nullptr };
            app = std::make_unique<QGuiApplication> (argc, argv);
            // EXPECT rather than ASSERT: the test is marked failed, but the host is still built
            // and used.
            EXPECT_TRUE (dispatchesGLib()) << "Qt's loop does not run GLib here (QT_NO_GLIB set?)";
        }

        ~QtLoopHost() override
        {
            plugin = nullptr;
            followRegistrations();
            closeWindow();
            // deleteLater only deletes once an event loop handles the deferred deletions, so the
            // loop is turned briefly to let the notifiers and timers dropped above go.
            runFor (std::chrono::milliseconds (10));   // deferred deletions
        }

        /// True when Qt's loop is the one that runs GLib.
        static bool dispatchesGLib()
        {
            auto* dispatcher = QAbstractEventDispatcher::instance();
            // Checking the class by name needs no Qt private header.
            return dispatcher != nullptr && dispatcher->inherits ("QEventDispatcherGlib");
        }

        void runFor (std::chrono::milliseconds span) override
        {
            QEventLoop loop;
            // The loop is the timer's context, so the quit is tied to this loop object.
            QTimer::singleShot (static_cast<int> (span.count()), &loop, &QEventLoop::quit);
            loop.exec();
        }

        void callFromLoop (const std::function<void()>& call) override
        {
            QEventLoop loop;
            // A zero-delay single shot runs the call from inside loop.exec, so the plug-in sees a
            // call made by the event loop; afterPluginCall runs in the same turn, before the quit.
            QTimer::singleShot (0, &loop, [&]
            {
                call();
                afterPluginCall ("a call from the loop");
                loop.quit();
            });
            loop.exec();
        }

        unsigned long openWindow (int width, int height) override
        {
            window = std::make_unique<QWindow>();
            window->resize (width, height);
            window->show();
            // winId creates the native window, whose id becomes the editor's parent.
            return static_cast<unsigned long> (window->winId());
        }

        void closeWindow() override
        {
            window.reset();
        }

        bool runsGLib() const override { return true; }

    private:
        std::unique_ptr<QGuiApplication> app;
        std::unique_ptr<QWindow> window;

        // Notifiers and timers go with deleteLater: one may be dropped from
        // inside its own signal.
        std::map<int, std::vector<QSocketNotifier*>> notifiers;
        std::map<clap_id, QTimer*> timers;

        void watchFd (int fd, clap_posix_fd_flags_t flags) override
        {
            // Each notifier reports only its own flag, so a descriptor watched for reading and
            // writing gets separate READ and WRITE calls, never one call with both flags.
            auto add = [&] (QSocketNotifier::Type type, clap_posix_fd_flags_t reported)
            {
                auto* n = new QSocketNotifier (static_cast<qintptr> (fd), type);
                QObject::connect (n, &QSocketNotifier::activated, [this, fd, reported] { onFd (fd, reported); });
                notifiers[fd].push_back (n);
            };

            if ((flags & CLAP_POSIX_FD_READ) != 0)  add (QSocketNotifier::Read, CLAP_POSIX_FD_READ);
            if ((flags & CLAP_POSIX_FD_WRITE) != 0) add (QSocketNotifier::Write, CLAP_POSIX_FD_WRITE);
            if ((flags & CLAP_POSIX_FD_ERROR) != 0) add (QSocketNotifier::Exception, CLAP_POSIX_FD_ERROR);
        }

        void unwatchFd (int fd) override
        {
            for (auto* n : notifiers[fd])
            {
                // Disabling first stops any activation between now and the deferred deletion.
                n->setEnabled (false);
                n->deleteLater();
            }

            // For a descriptor never watched, the lookup above adds an empty entry, which this
            // erases.
            notifiers.erase (fd);
        }

        void startTimer (clap_id id, uint32_t periodMs) override
        {
            auto* t = new QTimer();
            t->setInterval (static_cast<int> (periodMs));
            QObject::connect (t, &QTimer::timeout, [this, id] { onTimer (id); });
            t->start();
            timers[id] = t;
        }

        void stopTimer (clap_id id) override
        {
            timers[id]->stop();
            timers[id]->deleteLater();
            timers.erase (id);
        }
    };
}

VELTANE_LOOP_HOST_TESTS (Qt6LoopHost, QtLoopHost)
