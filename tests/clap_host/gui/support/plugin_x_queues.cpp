/*
 * Records which X connections the plug-in's own code opens, and later reports any of them whose
 * Xlib queue holds events while none of the plug-in's descriptors is readable.
 * watchPluginXConnections swaps Xlib's display-lock hooks for noteOpened and noteClosed, so it
 * must run before the plug-in opens its connections. Those hooks add and remove entries in
 * pluginConnections under lock, then forward to the saved Xlib hooks. xEventsLeftBehind copies
 * that list under the same lock and queries each connection in turn.
 */
#include "clap_host/gui/support/plugin_x_queues.h"

#include "clap_host/support/test_host.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <poll.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <X11/Xlib.h>

// Xlib's display-lock hooks: set by XInitThreads (which Xlib runs as it
// loads) and called by XOpenDisplay and XCloseDisplay for each connection.
extern "C"
{
    extern int (*_XInitDisplayLock_fn) (Display*);
    extern void (*_XFreeDisplayLock_fn) (Display*);
}

namespace clap_test
{

namespace
{
    struct Connection
    {
        Display* display;
        bool gdks;   // opened by GDK (the plug-in's GTK), else by its JUCE
    };

    constexpr int gdkGraceMs = 20;

    std::mutex lock;
    std::vector<Connection> pluginConnections;
    // Xlib's own hooks, saved so the wrappers can forward to them; the wrappers are installed only
    // when both are non-null.
    int (*xlibInitDisplayLock) (Display*) = nullptr;
    void (*xlibFreeDisplayLock) (Display*) = nullptr;

    std::string_view baseName (const char* path)
    {
        // A null file name becomes empty, and an empty name never matches the plug-in's library.
        std::string_view p (path != nullptr ? path : "");
        const auto slash = p.rfind ('/');
        return slash == std::string_view::npos ? p : p.substr (slash + 1);
    }

    int noteOpened (Display* display)
    {
        void* frames[128];
        // Only the innermost 128 frames are searched.
        const int count = backtrace (frames, 128);
        bool byPlugin = false, byGdk = false;

        for (int i = 0; i < count; ++i)
        {
            Dl_info info {};

            if (dladdr (frames[i], &info) == 0)
                continue;

            const auto name = baseName (info.dli_fname);
            byPlugin = byPlugin || name == baseName (VELTANE_CLAP_PATH);
            // Matches "libgdk-3.so.0" and any other name beginning with those 8 characters.
            byGdk = byGdk || name.substr (0, 8) == "libgdk-3";
        }

        if (byPlugin)
        {
            const std::lock_guard<std::mutex> l (lock);
            pluginConnections.push_back ({ display, byGdk });
        }

        // Forwarding after recording means Xlib still sets up the connection's lock, and the
        // caller gets Xlib's result.
        return xlibInitDisplayLock (display);
    }

    void noteClosed (Display* display)
    {
        {
            const std::lock_guard<std::mutex> l (lock);

            for (auto it = pluginConnections.begin(); it != pluginConnections.end(); ++it)
            {
                if (it->display == display)
                {
                    // Only the first entry with this address goes, so a later connection that
                    // reuses the address is recorded afresh by noteOpened.
                    pluginConnections.erase (it);
                    break;
                }
            }
        }

        xlibFreeDisplayLock (display);
    }

    bool anyReadable (const std::map<int, clap_posix_fd_flags_t>& fds, int withinMs)
    {
        auto set = pollSetFor (fds);

        // A timeout (0) or an error (negative) counts as nothing readable, and so does an empty
        // map.
        if (set.empty() || poll (set.data(), set.size(), withinMs) <= 0)
            return false;

        for (auto& p : set)
            if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0)
                return true;

        return false;
    }
}

void watchPluginXConnections()
{
    static std::once_flag once;

    std::call_once (once, []
    {
        XInitThreads();
        xlibInitDisplayLock = _XInitDisplayLock_fn;
        xlibFreeDisplayLock = _XFreeDisplayLock_fn;

        if (xlibInitDisplayLock != nullptr && xlibFreeDisplayLock != nullptr)
        {
            _XInitDisplayLock_fn = noteOpened;
            _XFreeDisplayLock_fn = noteClosed;
        }
    });
}

std::string xEventsLeftBehind (const std::map<int, clap_posix_fd_flags_t>& fds, bool hostRunsGLib)
{
    std::vector<Connection> connections;

    {
        const std::lock_guard<std::mutex> l (lock);
        // A copy, so the X and poll calls below run without holding the lock that noteOpened and
        // noteClosed take.
        connections = pluginConnections;
    }

    std::string found;

    for (auto& c : connections)
    {
        if (c.gdks && hostRunsGLib)
            continue;

        // GTK's events are GLib's to dispatch, and the plug-in's pump of
        // GLib may rest for a few milliseconds between bursts of work; its
        // timer then makes its descriptor readable on its own.
        const int queued = XEventsQueued (c.display, QueuedAlready);

        // A JUCE connection with queued events needs a readable descriptor at once; a GTK one may
        // wait up to 20 ms.
        if (queued == 0 || anyReadable (fds, c.gdks ? gdkGraceMs : 0))
            continue;

        pollfd socket { ConnectionNumber (c.display), POLLIN, 0 };
        // Checked only to make the message more useful; it decides nothing.
        const bool socketReadable = poll (&socket, 1, 0) > 0;

        found += std::to_string (queued) + " events in Xlib's queue of the plug-in's " + (c.gdks ? "GTK" : "JUCE")
                 + " connection (its socket " + (socketReadable ? "readable" : "not readable")
                 + "), and none of the " + std::to_string (fds.size()) + " descriptors it registered is readable\n";
    }

    return found;
}

} // namespace clap_test
