#include "plugin/glib_pump.h"

#include "kit/message_loop.h"
#include "kit/web_view.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace trel::plugin
{

namespace
{
    /// The process-wide pump: one epoll descriptor, registered with JUCE's event
    /// loop, that becomes readable when any descriptor GLib's sources watch is
    /// ready or when the timer descriptor inside it expires at GLib's next timeout.
    class Pump
    {
    public:
        Pump()
            : epollFd (epoll_create1 (EPOLL_CLOEXEC)),
              timerFd (timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
        {
            epoll_event e {};
            e.events = EPOLLIN;
            e.data.fd = timerFd;
            epoll_ctl (epollFd, EPOLL_CTL_ADD, timerFd, &e);

            // The first wake-up, which also learns what GLib waits for, comes at
            // once, unless the host's loop is seen running GLib already.
            if (! followsHostLoop())
                armTimer (0);

            juce::LinuxEventLoop::registerFdCallback (epollFd, [] (int) { GLibPump::dispatchPending(); });
            attachWatch = std::thread ([this, firstLook = kit::messageloop::getNextSourceId()] { watchAttaches (firstLook); });
        }

        ~Pump()
        {
            juce::LinuxEventLoop::unregisterFdCallback (epollFd);
            stopWatchingAttaches();
            close (timerFd);
            close (epollFd);
        }

        Pump (const Pump&) = delete;
        Pump& operator= (const Pump&) = delete;

        /// Before a dispatch: the timer's expiry has been seen.
        void acknowledgeTimer() const
        {
            uint64_t expirations = 0;
            [[maybe_unused]] auto numRead = read (timerFd, &expirations, sizeof (expirations));
        }

        /// On every wake-up, before any dispatch: decides who runs GLib's
        /// default context on this thread. When the host's own loop does (this
        /// wake-up comes from inside its dispatch of the context, or the thread
        /// owns the context outside any dispatch of the pump's), the pump
        /// leaves GLib to it: it watches none of GLib's descriptors (they would
        /// stay readable while the host's loop dispatches, and call the pump
        /// for ever) and only looks again now and then, in case the host stops
        /// running GLib. True while the host's loop runs it.
        bool followsHostLoop()
        {
            // While a web view keeps the context to this thread, owning it
            // says nothing about a host's loop.
            const bool hostRunsGLib = kit::messageloop::isDispatchedByAnotherLoopHere()
                                       || (kit::messageloop::isOwnedHere() && ! kit::messageloop::isSolelyOwnedHere());

            if (! hostRunsGLib)
                return false;

            watch ({});
            armTimer (GLibPump::hostLoopCheckIntervalMs);
            return true;
        }

        /// After a dispatch: watch what GLib now waits for. When another
        /// thread ran the context, so that the pump could not look, that
        /// thread dispatches what becomes due (GLib tells its owner of every
        /// new source); the pump watches none of GLib's descriptors, which
        /// stay readable until that thread gets to them, and looks again after
        /// a wait that doubles while the other thread keeps the context.
        void waitFor (const kit::messageloop::WaitState& next)
        {
            if (next.ownedElsewhere)
            {
                watch ({});
                busyRetryMs = std::min (busyRetryMs * 2, GLibPump::busyContextRetryMaxMs);
                armTimer (busyRetryMs);
                return;
            }

            busyRetryMs = 1;
            auto timeoutMs = next.timeoutMs;

            if (! watch (next.descriptors))
                timeoutMs = timeoutMs < 0 ? GLibPump::fallbackIntervalMs : std::min (timeoutMs, GLibPump::fallbackIntervalMs);

            armTimer (timeoutMs);
        }

    private:
        struct Watched
        {
            int fd;
            short events;
            dev_t device;
            ino_t inode;
        };

        const int epollFd, timerFd;
        std::vector<Watched> watched;

        // Tells a web view about to be made whether a host's thread runs the
        // context (see kit::messageloop::SoleOwnership).
        kit::messageloop::OtherThreadWatch otherThreads;
        int busyRetryMs = 1;

        // The pump owns GLib's context only while it dispatches it, so that
        // another thread of the process may run it in between (a host's or
        // another plug-in's GLib thread). GLib then tells no one of a source
        // attached from another thread (a plain g_idle_add, as GLib's and
        // WebKit's worker threads make): it signals its wake-up descriptor
        // only to an owner. This thread looks for such attaches now and then
        // and signals the descriptor itself, which wakes the pump. Posts made
        // through kit::messageloop and WebKit's own run-loop signal it
        // themselves, so the look only catches what others attach.
        std::mutex attachWatchLock;
        std::condition_variable attachWatchStop;
        bool stopping = false;
        std::thread attachWatch;

        /// `last`: a look taken before the pump's first dispatch, so that
        /// nothing attached after that dispatch goes unseen.
        void watchAttaches (uint32_t last)
        {
            std::unique_lock<std::mutex> l (attachWatchLock);

            // While nothing at all is attached (an idle process) the looks
            // space out, doubling up to attachCheckIdleMaxMs; any attach, by
            // anyone, brings them back to every attachCheckIntervalMs.
            constexpr int attachCheckIdleMaxMs = 400;
            int intervalMs = GLibPump::attachCheckIntervalMs;

            while (! attachWatchStop.wait_for (l, std::chrono::milliseconds (intervalMs), [this] { return stopping; }))
            {
                const auto next = kit::messageloop::getNextSourceId();

                // 0: another thread owns the context and hears of every attach.
                if (next == 0)
                    continue;

                // Each look attaches one source of its own. After a look that
                // could not be made, one wake-up more than needed does no harm.
                const bool attached = last == 0 || next - last > 1;

                if (attached)
                    kit::messageloop::wakeUp();

                intervalMs = attached ? GLibPump::attachCheckIntervalMs : std::min (intervalMs * 2, attachCheckIdleMaxMs);
                last = next;
            }
        }

        void stopWatchingAttaches()
        {
            {
                std::lock_guard<std::mutex> l (attachWatchLock);
                stopping = true;
            }

            attachWatchStop.notify_all();
            attachWatch.join();
        }

        /// Wakes the pump after this many milliseconds: 0 at once, < 0 never.
        void armTimer (int timeoutMs) const
        {
            itimerspec when {};

            if (timeoutMs == 0)
                when.it_value.tv_nsec = 1;
            else if (timeoutMs > 0)
                when.it_value = { timeoutMs / 1000, (timeoutMs % 1000) * 1000000L };

            timerfd_settime (timerFd, 0, &when, nullptr);
        }

        /// Brings the epoll set in line with the descriptors GLib polls. A number
        /// closed and reused for another file since the last call is told apart
        /// by its inode. False when a descriptor cannot be watched this way.
        bool watch (const std::vector<kit::messageloop::WaitState::Descriptor>& descriptors)
        {
            std::vector<Watched> wanted;

            for (auto& d : descriptors)
            {
                auto same = std::find_if (wanted.begin(), wanted.end(), [&] (auto& w) { return w.fd == d.fd; });

                if (same != wanted.end())
                {
                    same->events = static_cast<short> (same->events | d.events);
                    continue;
                }

                struct stat s {};
                fstat (d.fd, &s);
                wanted.push_back ({ d.fd, d.events, s.st_dev, s.st_ino });
            }

            for (auto& w : watched)
            {
                auto now = std::find_if (wanted.begin(), wanted.end(), [&] (auto& n) { return n.fd == w.fd; });

                if (now == wanted.end() || now->events != w.events || now->device != w.device || now->inode != w.inode)
                    epoll_ctl (epollFd, EPOLL_CTL_DEL, w.fd, nullptr);
            }

            bool allWatched = true;

            for (auto& n : wanted)
            {
                auto before = std::find_if (watched.begin(), watched.end(), [&] (auto& w) { return w.fd == n.fd; });

                if (before != watched.end() && before->events == n.events && before->device == n.device && before->inode == n.inode)
                    continue;

                // poll() and epoll share the bit values of IN, PRI and OUT; errors
                // and hang-ups are always reported.
                epoll_event e {};
                e.events = static_cast<uint32_t> (n.events) & (EPOLLIN | EPOLLPRI | EPOLLOUT);
                e.data.fd = n.fd;

                if (epoll_ctl (epollFd, EPOLL_CTL_ADD, n.fd, &e) != 0
                     && ! (errno == EEXIST && epoll_ctl (epollFd, EPOLL_CTL_MOD, n.fd, &e) == 0))
                    allWatched = false;
            }

            watched = std::move (wanted);
            return allWatched;
        }
    };

    std::mutex pumpLock;
    int pumpReferences = 0;

    // One host callback may reach the pump several times (JUCE's loop runs the
    // callback of every ready descriptor once per round, and a timer call runs
    // several rounds). Calls that follow each other within restBetweenBursts
    // form one burst and share maxTimePerBurst of dispatching; once that is
    // spent, the pump waits for the rest to pass, so that no host callback
    // spends much more than the budget in GLib, however many views it serves.
    using BurstClock = std::chrono::steady_clock;
    constexpr auto maxTimePerBurst = std::chrono::milliseconds (10);
    constexpr auto restBetweenBursts = std::chrono::milliseconds (2);

    struct Burst
    {
        BurstClock::time_point lastWorkEnd;
        BurstClock::duration spent {};
    };

    Burst burst;   // message thread only

    // True while the pump's own dispatch runs (message thread only): a
    // callback that calls the pump again must not be taken for a host loop.
    bool dispatching = false;

    constexpr auto lastEngineWorkLimit = std::chrono::milliseconds (500);

    // Deliberately not a smart pointer with static lifetime: a Ref still alive at
    // exit must not unregister from a JUCE event loop that has already gone;
    // leaking the pump then is harmless.
    Pump* pump = nullptr;
}

GLibPump::Ref::Ref()
{
    jassert (juce::MessageManager::getInstanceWithoutCreating() == nullptr
              || juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread());

    std::scoped_lock lock (pumpLock);

    if (pumpReferences++ == 0)
        pump = new Pump();
}

GLibPump::Ref::~Ref()
{
    // The last one: the web engine's work for closed editors, which waits
    // for the pump, gets a moment to end here, and GLib's default context is
    // let go, since nothing of the plug-in's runs the loop from now on (in a
    // host whose loop runs GLib, that loop finishes the work instead, and
    // nothing waits for it here). Without the lock: that work may make or
    // drop references.
    if (getReferenceCount() == 1)
        kit::ui::finishClosedViewsWork (lastEngineWorkLimit);

    std::scoped_lock lock (pumpLock);

    if (--pumpReferences == 0)
    {
        delete pump;
        pump = nullptr;
    }
}

bool GLibPump::isRunning()
{
    std::scoped_lock lock (pumpLock);
    return pump != nullptr;
}

int GLibPump::getReferenceCount()
{
    std::scoped_lock lock (pumpLock);
    return pumpReferences;
}

uint32_t GLibPump::dispatchPending()
{
    {
        std::scoped_lock lock (pumpLock);

        if (pump != nullptr)
        {
            pump->acknowledgeTimer();

            if (dispatching || pump->followsHostLoop())
                return 0;
        }
    }

    if (dispatching)
        return 0;

    const auto start = BurstClock::now();

    if (start - burst.lastWorkEnd > restBetweenBursts)
        burst.spent = {};

    kit::messageloop::WaitState next;
    uint32_t dispatched = 0;

    if (burst.spent >= maxTimePerBurst)
    {
        // This burst's budget is spent: come back once the rest has passed.
        next.known = true;
        next.timeoutMs = 1 + static_cast<int> (std::chrono::duration_cast<std::chrono::milliseconds> (
                                                   burst.lastWorkEnd + restBetweenBursts - start).count());
    }
    else
    {
        // No lock while GLib's callbacks run: they may make or drop references.
        dispatching = true;

        while (dispatched < maxIterationsPerTick)
        {
            const auto n = kit::messageloop::dispatchPending (1, next);
            dispatched += n;

            if (n == 0)
                break;

            if (burst.spent + (BurstClock::now() - start) >= maxTimePerBurst)
            {
                next.timeoutMs = static_cast<int> (restBetweenBursts.count()) + 1;
                break;
            }
        }

        dispatching = false;
        burst.lastWorkEnd = BurstClock::now();
        burst.spent += burst.lastWorkEnd - start;
    }

    if (next.known)
    {
        std::scoped_lock lock (pumpLock);

        if (pump != nullptr)
            pump->waitFor (next);
    }

    return dispatched;
}

} // namespace trel::plugin
