#pragma once

// A host's look at the X connections the plug-in opened in its process, to
// check what hosts that poll descriptors level-triggered rely on: when a call
// into the plug-in returns, no X event of the plug-in's waits in Xlib's queue
// unless a descriptor the plug-in registered with the host is readable.
// Otherwise the event waits, unhandled, until something else arrives on that
// connection (the pointer moving over the editor).
//
// The connections are found as Xlib opens them: Xlib, thread-safe from the
// moment it loads, calls its display-lock hooks for every connection it opens
// and closes, and a connection counts as the plug-in's when the plug-in's
// library is on the stack as it opens (its JUCE's; its GTK's where the host
// has no GTK of its own). Watching starts with the first LoopHost, before the
// plug-in is loaded.

#include "clap/abi/all.h"

#include <map>
#include <string>

namespace clap_test
{

/// Starts watching Xlib open connections, once per process.
void watchPluginXConnections();

/// After a call into the plug-in returned: each connection of the plug-in's
/// that holds events in Xlib's queue while none of `fds` (what the plug-in
/// registered with the host) is readable, a line each; empty when there is
/// none. For the connection of the plug-in's GTK, a descriptor that becomes
/// readable on its own within a few milliseconds will do (the plug-in's pump
/// of GLib rests that long between bursts of work), and where the host's own
/// loop runs GLib it is left out: GDK's source in GLib's default context
/// looks at Xlib's queue on every pass of that loop.
std::string xEventsLeftBehind (const std::map<int, clap_posix_fd_flags_t>& fds, bool hostRunsGLib);

} // namespace clap_test
