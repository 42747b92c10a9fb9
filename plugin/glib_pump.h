#pragma once

// GLib's default main context on JUCE's message thread.
//
// The browser views, the drain of the client event queue into view messages,
// the install of asynchronously built renderers and every call posted through
// kit::messageloop run only while GLib's default main context is dispatched on
// the message thread. JUCE's own loop never does that, so one process-wide pump
// does it, driven by events rather than by a clock: a single epoll descriptor,
// registered with JUCE's Linux event loop (and through it handed to a CLAP
// host), holds every descriptor GLib's sources wait on (the context's own
// wake-up descriptor among them, which every post signals) and a timer
// descriptor armed for GLib's next timeout. When it becomes readable the pump
// runs a bounded number of non-blocking GLib iterations on the message thread
// and then watches what GLib waits for next; while nothing is pending nothing
// wakes. The pump owns the context only while it dispatches it (a web view
// keeps it longer, see below): another thread of the process (a host's or
// another plug-in's GLib thread) may run it in between, and while it does,
// the pump leaves the context to it.
// Since GLib tells only an owner of sources attached from other threads, a
// thread of the pump's looks for such attaches (every attachCheckIntervalMs
// after an attach, less often while none come) and then signals the
// context's wake-up descriptor.
//
// GTK and the web engine must run on one thread, and their sources sit in
// that same context, so a web view keeps it owned by the message thread while
// it lives (kit::messageloop::SoleOwnership): a thread that starts running the
// context meanwhile waits until the last view is gone. Where such a thread runs
// the context already, no web view is made; the pump's watch
// (kit::messageloop::OtherThreadWatch) tells a view about to be made whether
// one does, also when it leaves the context free now and then.
//
// Most Linux hosts run GLib's default main context on their main thread
// themselves (GTK hosts, and Qt unless told otherwise) and call the plug-in
// from inside its dispatch. There the pump leaves GLib to the host's loop: no
// nested iteration, none of GLib's descriptors in what is handed to the host.
//
// It runs while at least one GLibPump::Ref exists; each processor holds one,
// so the pump starts with the first processor and stops with the last.

#include <cstdint>

namespace trel::plugin
{

class GLibPump
{
public:
    /// Upper bound of GLib iterations per wake-up, so that a GLib source that is
    /// always ready cannot starve JUCE's own messages; when it is met the pump
    /// comes back at once, after JUCE's other ready descriptors.
    static constexpr uint32_t maxIterationsPerTick = 64;

    /// The longest sleep while GLib watches a descriptor that epoll cannot
    /// watch (a regular file): such a descriptor is polled this often instead.
    static constexpr int fallbackIntervalMs = 5;

    /// While the host's loop runs GLib, the pump looks this often whether it
    /// still does, and takes over when it does not.
    static constexpr int hostLoopCheckIntervalMs = 1000;

    /// How often sources attached from other threads while no thread owns the
    /// context (GLib signals no one of those) are looked for, soon after an
    /// attach; while none come, the looks space out to 400 ms.
    static constexpr int attachCheckIntervalMs = 50;

    /// While another thread runs the context, the pump looks again after a
    /// wait that doubles from 1 ms up to this.
    static constexpr int busyContextRetryMaxMs = 100;

    /// Keeps the pump running while it exists. Create and destroy on the message
    /// thread (JUCE's event loop belongs to it).
    class Ref
    {
    public:
        Ref();
        ~Ref();

        Ref (const Ref&) = delete;
        Ref& operator= (const Ref&) = delete;
    };

    /// True while at least one Ref exists.
    static bool isRunning();

    /// Number of Refs alive.
    static int getReferenceCount();

    /// One wake-up's work, also usable directly: runs up to maxIterationsPerTick
    /// non-blocking iterations of the default main context, then (while the pump
    /// runs) watches what the context waits for next; does nothing when called
    /// from inside a GLib callback, whether such an iteration or the host's own
    /// loop dispatched it. Returns the number of iterations that dispatched
    /// something.
    static uint32_t dispatchPending();
};

} // namespace trel::plugin
