#pragma once

// Driving JUCE's Linux event loop from a CLAP host.
//
// Inside a host JUCE runs no loop of its own: the host's main thread is JUCE's
// message thread, and the wrapper dispatches JUCE's pending work when the host
// calls its timer or one of the file descriptors JUCE registered becomes
// readable. JUCE's timers (among them the processor's GLib pump) ride on those
// messages.
//
// Both entries are main-thread only and share one guard: a call made while
// another is still dispatching on the same thread (the host re-entering the
// plug-in from inside a JUCE callback) does nothing and returns false, because
// JUCE's dispatcher must never run nested. A call from any other thread than
// JUCE's message thread is refused as well: the lock would wait there for the
// message thread, which may be the host's main thread waiting for the call.
// Each call is bounded, so a message that keeps posting new ones cannot hold
// the host's main thread.
//
// Hosts poll our descriptors level-triggered, and many with timeout 0 from a
// timer of their own (Carla: descriptors first, then timers). JUCE's X
// callback comes only when its connection's socket is readable, but any round
// trip on that connection outside the callback (a window's attributes or
// properties asked for while messages are dispatched or a gui call runs)
// reads the events that came before the reply into Xlib's queue, leaving the
// socket empty: they would wait there, unhandled, until some other event
// arrives (the pointer moving over the window), and an embedded window that
// waits for one of them to be mapped stays blank. So no call of the host's
// returns while events of a connection of ours wait in Xlib's queue: a
// HostCall is held by every main-thread entry of the plug-in, and as the
// outermost one ends, JUCE's callback handles what its connection holds, and
// GLib's context is woken for what GTK's holds (where that connection is ours;
// see kit::ui::wakeForQueuedToolkitEvents).

namespace clap_wrapper
{

/// Upper bound of dispatch rounds per pump call. One round runs every ready
/// file-descriptor callback once, which delivers every message queued by then.
inline constexpr int maxDispatchRoundsPerPump = 16;

/// Dispatches JUCE's pending messages until none is left or the bound is met.
/// Holds JUCE's message-manager lock while doing so. False when refused because
/// a dispatch is already running on this thread, or off the message thread.
bool pumpJuceMessages() noexcept;

/// Runs the JUCE callback registered for a file descriptor, under the
/// message-manager lock. False when refused, as above.
bool dispatchJuceFdCallback (int fd) noexcept;

/// Upper bound of JUCE X callbacks run as a host's call ends; each one handles
/// every event queued by then and those that come while it runs.
inline constexpr int maxXDispatchRoundsPerCall = 4;

/// Held for the length of a host's call into the plug-in on its main thread.
/// When the outermost one on the thread ends (nested ones are calls the host
/// makes back from inside ours), no X event of a connection of ours is left
/// waiting in Xlib's queue behind a socket that is not readable (see above).
/// Does nothing off JUCE's message thread.
class HostCall
{
public:
    HostCall() noexcept;
    ~HostCall();

    HostCall (const HostCall&) = delete;
    HostCall& operator= (const HostCall&) = delete;
};

} // namespace clap_wrapper
