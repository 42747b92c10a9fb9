#pragma once

// GLib's default main context on JUCE's message thread.
//
// The browser views, the drain of the client event queue into view messages,
// the install of asynchronously built renderers and every call posted through
// kit::messageloop run only while GLib's default main context is dispatched on
// the message thread. JUCE's own loop never does that, so one process-wide pump
// does it: a JUCE timer on the message thread that runs a bounded number of
// non-blocking GLib iterations per tick. It runs while at least one GLibPump::Ref
// exists; each processor holds one, so the pump starts with the first processor
// and stops with the last.

#include <cstdint>

namespace trel::plugin
{

class GLibPump
{
public:
    /// Tick period of the pump's timer.
    static constexpr int tickIntervalMs = 5;

    /// Upper bound of GLib iterations per tick, so that a GLib source that is
    /// always ready cannot starve JUCE's own messages.
    static constexpr uint32_t maxIterationsPerTick = 64;

    /// Keeps the pump running while it exists. Create and destroy on the message
    /// thread (JUCE's timers belong to it).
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

    /// One tick's work, also usable directly: runs up to maxIterationsPerTick
    /// non-blocking iterations of the default main context; does nothing when
    /// called from inside a GLib callback that such an iteration dispatched.
    /// Returns the number of iterations that dispatched something.
    static uint32_t dispatchPending();
};

} // namespace trel::plugin
