#include "kit/message_loop.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <glib.h>

namespace kit::messageloop
{

namespace
{
    // Exceptions must not unwind through GLib's C frames.
    template <typename Fn>
    auto callReportingExceptions (const char* what, Fn&& fn, decltype (fn()) fallback) noexcept
    {
        try
        {
            return fn();
        }
        catch (const std::exception& e)
        {
            std::fprintf (stderr, "Exception thrown in %s: %s\n", what, e.what());
        }
        catch (...)
        {
            std::fprintf (stderr, "Unknown exception thrown in %s\n", what);
        }

        std::fflush (stderr);
        return fallback;
    }

    // GLib hands a posted call over under its own locks, which ThreadSanitizer
    // cannot see (raw futexes inside an uninstrumented library). This counter
    // states the same ordering in terms it understands: the poster's release
    // increment before attaching, the dispatcher's acquire load before running.
    std::atomic<uint64_t> postsMade { 0 };

    gboolean runPostedMessage (gpointer data)
    {
        postsMade.load (std::memory_order_acquire);
        auto& message = *static_cast<std::function<void()>*> (data);

        callReportingExceptions ("posted message", [&message]
        {
            if (message)
                message();

            return true;
        }, true);

        return G_SOURCE_REMOVE;
    }

    void deletePostedMessage (gpointer data)
    {
        delete static_cast<std::function<void()>*> (data);
    }

    gboolean runTimerCallback (gpointer data)
    {
        auto& callback = *static_cast<std::function<bool()>*> (data);

        const bool keepGoing = callReportingExceptions ("timer callback",
                                                        [&callback] { return callback ? callback() : false; },
                                                        true);
        return keepGoing ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    void deleteTimerCallback (gpointer data)
    {
        delete static_cast<std::function<bool()>*> (data);
    }

    thread_local bool insideDispatchPending = false;
}

void postMessage (std::function<void()> message)
{
    auto* call = new std::function<void()> (std::move (message));
    postsMade.fetch_add (1, std::memory_order_release);
    g_idle_add_full (postPriority, runPostedMessage, call, deletePostedMessage);

    // GLib signals a source attached while nobody owns the context to no one.
    wakeUp();
}

bool isDispatchedByAnotherLoopHere()
{
    if (insideDispatchPending || g_main_depth() == 0)
        return false;

    // The depth counts dispatches of any context; the source being dispatched
    // tells whose (it may be destroyed by now and still names its context).
    auto* current = g_main_current_source();
    return current != nullptr && g_source_get_context (current) == g_main_context_default();
}

bool isOwnedHere()
{
    return g_main_context_is_owner (g_main_context_default()) != FALSE;
}

uint32_t getNextSourceId()
{
    // A source that is never ready, attached and destroyed at once, only to
    // learn the id the context hands out now. Attached while this thread owns
    // the context, it wakes no one.
    static GSourceFuncs neverReady {
        [] (GSource*, gint* timeout) -> gboolean { *timeout = -1; return FALSE; },
        [] (GSource*) -> gboolean { return FALSE; },
        [] (GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_REMOVE; },
        nullptr, nullptr, nullptr };

    auto* context = g_main_context_default();

    if (! g_main_context_acquire (context))
        return 0;

    auto* marker = g_source_new (&neverReady, sizeof (GSource));
    const auto id = g_source_attach (marker, context);
    g_source_destroy (marker);
    g_source_unref (marker);
    g_main_context_release (context);
    return id + 1;
}

void wakeUp()
{
    g_main_context_wakeup (nullptr);
}

//==============================================================================
CancellablePost::~CancellablePost()
{
    cancel();
}

void CancellablePost::post (std::function<void()> call, int priority)
{
    auto* source = g_idle_source_new();
    g_source_set_priority (source, priority);
    g_source_set_callback (source, runPostedMessage, new std::function<void()> (std::move (call)), deletePostedMessage);

    {
        const std::scoped_lock l (lock);

        // Calls that have run since are let go here, so the list stays short.
        std::erase_if (pending, [] (void* s)
        {
            if (! g_source_is_destroyed (static_cast<GSource*> (s)))
                return false;

            g_source_unref (static_cast<GSource*> (s));
            return true;
        });

        pending.push_back (source);   // our reference
    }

    postsMade.fetch_add (1, std::memory_order_release);
    g_source_attach (source, nullptr);
    wakeUp();
}

void CancellablePost::cancel()
{
    std::vector<void*> toCancel;

    {
        const std::scoped_lock l (lock);
        toCancel.swap (pending);
    }

    // Destroying a source frees its call at once, unless it is being dispatched
    // right now, in which case GLib frees it when that dispatch returns.
    for (auto* s : toCancel)
    {
        g_source_destroy (static_cast<GSource*> (s));
        g_source_unref (static_cast<GSource*> (s));
    }
}

//==============================================================================
struct Timer::Source
{
    GSource* gsource = nullptr;
};

Timer::Timer (uint32_t intervalMillisecs, std::function<bool()> callback)
    : source (new Source())
{
    source->gsource = g_timeout_source_new (intervalMillisecs);
    g_source_set_callback (source->gsource, runTimerCallback,
                           new std::function<bool()> (std::move (callback)),
                           deleteTimerCallback);
    g_source_attach (source->gsource, nullptr);   // the default context; we keep our reference

    // A loop sleeping until the context's previous timeout must learn of this one.
    wakeUp();
}

Timer::~Timer()
{
    clear();
}

Timer::Timer (Timer&& other) noexcept
    : source (std::exchange (other.source, nullptr))
{
}

Timer& Timer::operator= (Timer&& other) noexcept
{
    if (this != &other)
    {
        clear();
        source = std::exchange (other.source, nullptr);
    }

    return *this;
}

void Timer::clear()
{
    if (source == nullptr)
        return;

    // Destroying a source that is being dispatched is allowed: GLib keeps it
    // (and its callback data) until that dispatch returns, then never calls it again.
    g_source_destroy (source->gsource);
    g_source_unref (source->gsource);
    delete source;
    source = nullptr;
}

bool Timer::isActive() const
{
    return source != nullptr && ! g_source_is_destroyed (source->gsource);
}

//==============================================================================
namespace
{
    /// One iteration of the default context, as g_main_context_iteration makes
    /// it without blocking, leaving behind the descriptors and timeout it polled.
    bool iterateOnce (std::vector<GPollFD>& fds, gint& numFds, gint& timeoutMs, bool& ownedElsewhere)
    {
        auto* context = g_main_context_default();
        numFds = 0;
        ownedElsewhere = false;

        if (! g_main_context_acquire (context))
        {
            // Another thread runs the context right now; look again soon.
            timeoutMs = 1;
            ownedElsewhere = true;
            return false;
        }

        gint maxPriority = 0;
        g_main_context_prepare (context, &maxPriority);

        for (;;)
        {
            numFds = g_main_context_query (context, maxPriority, &timeoutMs, fds.data(), static_cast<gint> (fds.size()));

            if (numFds <= static_cast<gint> (fds.size()))
                break;

            fds.resize (static_cast<size_t> (numFds));
        }

        if (numFds > 0)
            g_main_context_get_poll_func (context) (fds.data(), static_cast<guint> (numFds), 0);

        const bool ready = g_main_context_check (context, maxPriority, fds.data(), numFds) != FALSE;

        if (ready)
            g_main_context_dispatch (context);

        g_main_context_release (context);
        return ready;
    }
}

uint32_t dispatchPending (uint32_t maxIterations, WaitState& next)
{
    next.known = false;

    if (insideDispatchPending || isDispatchedByAnotherLoopHere())
        return 0;

    insideDispatchPending = true;
    uint32_t dispatched = 0;

    std::vector<GPollFD> fds (16);
    gint numFds = 0, timeoutMs = -1;
    bool ownedElsewhere = false;

    while (dispatched < maxIterations && iterateOnce (fds, numFds, timeoutMs, ownedElsewhere))
        ++dispatched;

    // At the bound, more may be ready now.
    if (dispatched == maxIterations)
        timeoutMs = 0;

    insideDispatchPending = false;

    next.descriptors.clear();

    for (gint i = 0; i < numFds; ++i)
        next.descriptors.push_back ({ fds[size_t (i)].fd, static_cast<short> (fds[size_t (i)].events) });

    next.timeoutMs = timeoutMs;
    next.ownedElsewhere = ownedElsewhere;
    next.known = true;
    return dispatched;
}

uint32_t dispatchPending (uint32_t maxIterations)
{
    WaitState unused;
    return dispatchPending (maxIterations, unused);
}

//==============================================================================
namespace
{
    // The watch's state; the source's prepare reads it on whatever thread
    // iterates the context.
    std::atomic<std::thread::id> watchHome;
    std::atomic<int64_t> watchBeganUs { 0 };            // 0 while no watch exists
    std::atomic<int64_t> lastOtherIterationUs { 0 };    // 0 when none was seen
    std::atomic<int> preparesRunning { 0 };
    GSource* watchSource = nullptr;                     // the home thread's

    gboolean noteIteratingThread (GSource*, gint* timeout)
    {
        ++preparesRunning;

        if (std::this_thread::get_id() != watchHome.load())
            lastOtherIterationUs.store (g_get_monotonic_time());

        *timeout = -1;
        --preparesRunning;
        return FALSE;
    }

    GSourceFuncs iterationWatchFuncs { noteIteratingThread, nullptr, nullptr, nullptr, nullptr, nullptr };

    thread_local int soleOwnershipsHere = 0;
}

OtherThreadWatch::OtherThreadWatch()
{
    if (watchSource != nullptr)
        return;

    watchHome = std::this_thread::get_id();
    lastOtherIterationUs = 0;
    watchBeganUs = g_get_monotonic_time();

    // First of all sources, so that a ready one of higher priority never
    // ends an iteration's preparation before it. Attached while another
    // thread waits in its iteration, it wakes that thread, which shows
    // itself at once.
    watchSource = g_source_new (&iterationWatchFuncs, sizeof (GSource));
    g_source_set_priority (watchSource, G_MININT);
    g_source_set_name (watchSource, "iteration watch");
    g_source_attach (watchSource, g_main_context_default());
}

OtherThreadWatch::~OtherThreadWatch()
{
    if (watchSource == nullptr)
        return;

    g_source_destroy (watchSource);
    g_source_unref (watchSource);
    watchSource = nullptr;
    watchBeganUs = 0;

    // A preparation another thread began before the source was destroyed
    // ends before the library that holds its code may go.
    while (preparesRunning.load() != 0)
        std::this_thread::yield();
}

bool OtherThreadWatch::otherThreadRanWithin (std::chrono::milliseconds span)
{
    const auto last = lastOtherIterationUs.load();
    return watchBeganUs.load() != 0 && last != 0
            && g_get_monotonic_time() - last <= static_cast<int64_t> (span.count()) * 1000;
}

SoleOwnership::SoleOwnership()
{
    auto* context = g_main_context_default();

    // Within another of this thread's, no other thread can have run it since.
    if (isSolelyOwnedHere() && g_main_context_acquire (context))
    {
        held = true;
        ++soleOwnershipsHere;
        return;
    }

    const auto start = g_get_monotonic_time();
    const auto deadline = start + static_cast<int64_t> (patience.count()) * 1000;

    for (;;)
    {
        if (OtherThreadWatch::otherThreadRanWithin (otherThreadMemory))
            return;

        const auto began = watchBeganUs.load();
        const bool settled = began == 0 || g_get_monotonic_time() - began >= static_cast<int64_t> (watchSettling.count()) * 1000;

        if (settled && g_main_context_acquire (context))
        {
            // Seen while the context was being taken.
            if (OtherThreadWatch::otherThreadRanWithin (otherThreadMemory))
            {
                g_main_context_release (context);
                return;
            }

            held = true;
            ++soleOwnershipsHere;
            return;
        }

        if (g_get_monotonic_time() >= deadline)
            return;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

SoleOwnership::~SoleOwnership()
{
    if (! held)
        return;

    // Ownership belongs to a thread: given up anywhere else, it would end
    // another thread's.
    if (soleOwnershipsHere == 0 || ! g_main_context_is_owner (g_main_context_default()))
    {
        std::fprintf (stderr, "GLib's default main context was held on another thread; it stays held\n");
        std::fflush (stderr);
        return;
    }

    --soleOwnershipsHere;

    // A thread that waits to run the context takes it from here.
    g_main_context_release (g_main_context_default());
}

bool isSolelyOwnedHere()
{
    return soleOwnershipsHere > 0;
}

bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    for (;;)
    {
        if (condition())
            return true;

        if (std::chrono::steady_clock::now() >= deadline)
            return false;

        if (! g_main_context_iteration (nullptr, FALSE))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

} // namespace kit::messageloop

#if defined(__SANITIZE_THREAD__)
// GLib's internal allocations race only in the eyes of ThreadSanitizer, which
// cannot see GLib's locks; ignore what GLib itself allocates and frees. Every
// program that posts (this file is linked in when it does) gets the rule.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n";
}
#endif
