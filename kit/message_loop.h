#pragma once

// Posting work to the message thread, which here means GLib's default main
// context: whatever thread dispatches that context runs the posted calls.
// Nothing runs unless someone dispatches it (the plug-in's pump on the message
// thread, or pumpUntil in tests).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <tuple>
#include <utility>

#include "kit/threading.h"

namespace kit::messageloop
{

/// Priority of posted calls: GLib's high idle priority (100), i.e. after
/// pending input and redraws of default priority, before ordinary idle work.
constexpr int postPriority = 100;

/// GLib's default idle priority (200): after input, redraws and posted calls.
constexpr int idlePriority = 200;

/// Queues a call on the default main context as an idle source. Safe from any
/// thread (not the audio thread: it allocates). Always deferred, also when
/// called on the thread that dispatches the context; calls posted from one
/// thread run in posting order. An exception leaving the call is caught and
/// reported on standard error, since it cannot pass through GLib.
void postMessage (std::function<void()> message);

/// Posts a call of a callback holder with the given arguments. The posted call
/// keeps the holder, never its owner, alive: an owner that empties the holder
/// (ThreadSafeFunctor::reset, usually from its destructor) turns calls still
/// queued into no-ops.
template <typename... Args, typename... CallArgs>
void postCall (const threading::ThreadSafeFunctor<void (Args...)>& holder, CallArgs&&... args)
{
    postMessage ([holder, argsCopy = std::make_tuple (std::decay_t<CallArgs> (std::forward<CallArgs> (args))...)]
                 { std::apply ([&holder] (const auto&... a) { holder (a...); }, argsCopy); });
}

//==============================================================================
/// One posted call at a time that its owner can take back. post() queues a call
/// like postMessage; cancel() (also run by the destructor) removes a call that
/// has not run yet from the context and frees it at once, so an owner that goes
/// away before the loop is next dispatched leaves nothing behind. post() and
/// cancel() may be called from any thread (not the audio thread).
class CancellablePost
{
public:
    CancellablePost() = default;
    ~CancellablePost();

    CancellablePost (const CancellablePost&) = delete;
    CancellablePost& operator= (const CancellablePost&) = delete;

    /// Queues the call (at postPriority unless another GLib priority is
    /// given). A call posted earlier through this object that has not run yet
    /// stays queued.
    void post (std::function<void()> call, int priority = postPriority);

    /// Takes back every call posted through this object that has not run yet.
    void cancel();

private:
    std::mutex lock;
    // The GLib sources posted and not yet seen to have run, each with a reference.
    std::vector<void*> pending;
};

//==============================================================================
/// A repeating timer on the default main context. The callback returns true to
/// keep running, false to stop. Destroying (or clearing) the timer cancels it;
/// after that the callback is never called again. Create and destroy it on the
/// thread that dispatches the context.
class Timer
{
public:
    Timer() = default;
    Timer (uint32_t intervalMillisecs, std::function<bool()> callback);
    ~Timer();

    Timer (Timer&&) noexcept;
    Timer& operator= (Timer&&) noexcept;
    Timer (const Timer&) = delete;
    Timer& operator= (const Timer&) = delete;

    /// Cancels the timer (if any).
    void clear();

    /// True while the timer is attached and has not stopped itself.
    bool isActive() const;

private:
    struct Source;
    Source* source = nullptr;
};

//==============================================================================
/// Runs up to maxIterations non-blocking iterations of the default main
/// context on the calling thread, stopping early when nothing is pending.
/// Returns the number of iterations that dispatched something. A call from
/// inside a dispatched callback (re-entry), or from inside another loop's
/// dispatch of the context, does nothing and returns 0: the context never
/// runs nested.
uint32_t dispatchPending (uint32_t maxIterations);

/// What the default main context waits for once nothing is ready: the
/// descriptors its sources watch (events as poll() flags) and the time until
/// its next timeout in milliseconds (-1 none, 0 more work is ready now).
struct WaitState
{
    struct Descriptor
    {
        int fd;
        short events;
    };

    std::vector<Descriptor> descriptors;
    int timeoutMs = -1;

    /// False when the call that should have filled it was refused (re-entry,
    /// or another loop dispatches the context here).
    bool known = false;

    /// True when another thread owned the context, so that this one could not
    /// look (descriptors empty, timeout 1): that thread runs the context now,
    /// and every source attached meanwhile is signalled to it.
    bool ownedElsewhere = false;
};

/// The same dispatch, and afterwards what the context would wait for, so that
/// a loop of another kind can sleep on exactly that. When the iteration bound
/// is met the timeout is 0.
uint32_t dispatchPending (uint32_t maxIterations, WaitState& next);

/// True when a loop other than dispatchPending is dispatching the default main
/// context on the calling thread right now, i.e. the caller runs inside one of
/// that loop's callbacks, as a host's GLib or GTK main loop calls into a
/// plug-in. Everything attached to the context is then dispatched by that loop.
bool isDispatchedByAnotherLoopHere();

/// True when the calling thread owns the default main context (it acquired
/// it, or a loop it runs did).
bool isOwnedHere();

/// GLib signals the default main context's wake-up descriptor for a source
/// attached from another thread only while some thread owns the context; a
/// loop that takes the context only while it dispatches is told of nothing
/// attached in between. This returns the id GLib gives the next source
/// attached to the context (ids rise with every attach), so that comparing
/// two calls tells whether anything was attached between them. It owns the
/// context for the instant it takes; 0 when another thread owns it, which
/// is then told of every attach itself.
uint32_t getNextSourceId();

/// Makes the default main context's own wake-up descriptor readable, so that
/// whoever waits on the WaitState's descriptors dispatches it soon. Every post
/// and timer made here does this itself; call it after work that touches GLib
/// sources outside a dispatch on the dispatching thread (GLib does not signal
/// sources attached there). Safe from any thread except the audio thread.
void wakeUp();

//==============================================================================
/// Notes, while it exists, every iteration of the default main context that a
/// thread other than the one that made it (the message thread) makes: a host's
/// or another plug-in's GLib thread. A source that is never ready sits in the
/// context at the highest priority, and every iteration, by whatever thread,
/// prepares it. Make and destroy on the message thread; one at a time.
class OtherThreadWatch
{
public:
    OtherThreadWatch();
    ~OtherThreadWatch();

    OtherThreadWatch (const OtherThreadWatch&) = delete;
    OtherThreadWatch& operator= (const OtherThreadWatch&) = delete;

    /// True when another thread iterated the context within the given time.
    static bool otherThreadRanWithin (std::chrono::milliseconds);
};

/// Keeps the default main context owned by the calling thread while it exists
/// (nested with any other ownership of that thread's), so that no other thread
/// dispatches what is attached to it: GTK's and the web engine's sources, which
/// must run on the one thread that uses them. Another thread that meanwhile
/// iterates the context waits until the ownership goes (a blocking iteration,
/// g_main_loop_run) or returns at once (a non-blocking iteration).
///
/// It is refused (isHeld false) when another thread runs the context: one that
/// keeps it owned for all of `patience` (it waits in its iteration), or one an
/// OtherThreadWatch saw iterating it within `otherThreadMemory` (one that works
/// between iterations, so that the context is free now and then). A watch that
/// has just begun is given `watchSettling` to see such a thread first. One
/// made while another of the same thread's is held is always held.
/// Make and destroy on the same thread.
class SoleOwnership
{
public:
    static constexpr std::chrono::milliseconds patience { 300 };
    static constexpr std::chrono::milliseconds otherThreadMemory { 2000 };
    static constexpr std::chrono::milliseconds watchSettling { 100 };

    SoleOwnership();
    ~SoleOwnership();

    SoleOwnership (const SoleOwnership&) = delete;
    SoleOwnership& operator= (const SoleOwnership&) = delete;

    bool isHeld() const noexcept { return held; }

private:
    bool held = false;
};

/// True while a SoleOwnership of the calling thread is held: the thread then
/// owns the context whether or not a loop of its own runs it.
bool isSolelyOwnedHere();

/// For tests: dispatches the default main context on the calling thread until
/// the condition holds or the timeout passes. Returns the final value of the
/// condition. The default timeout only ends a wait that would never end; it is
/// far above what a slow, busy machine needs.
bool pumpUntil (const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds (60));

} // namespace kit::messageloop
