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

} // namespace clap_wrapper
