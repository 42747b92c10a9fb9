// The process-wide GLib pump: GLib's default main context is dispatched while
// only JUCE's message loop runs, exactly while a reference exists, never for
// unbounded stretches, and it survives its last reference going away inside a
// callback it dispatched. It iterates GLib only when something is due: a post,
// a timeout, a descriptor a GLib source watches.

#include "plugin/glib_pump.h"
#include "plugin/support/plugin_fixture.h"

#include "kit/message_loop.h"

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <glib.h>
#include <glib-unix.h>
#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace
{
    using trel::plugin::GLibPump;
    using namespace std::chrono_literals;

    // Runs JUCE's message loop only, never GLib's directly: whatever GLib work
    // gets done while it runs was dispatched by the pump.
    using plugin_test::runMessagesUntil;

    // Adds a GLib idle source running fn; fn returns whether to keep the source.
    guint addIdle (std::function<bool()>& fn)
    {
        return g_idle_add ([] (gpointer data) -> gboolean
                           { return (*static_cast<std::function<bool()>*> (data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
                           &fn);
    }

    /// The descriptor JUCE's loop gained since `before` was taken: the pump's.
    int newDescriptorSince (const std::vector<int>& before)
    {
        for (int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
            if (std::find (before.begin(), before.end(), fd) == before.end())
                return fd;

        return -1;
    }

    /// A thread of a host's (or of another plug-in's) that runs GLib's default
    /// context as g_main_loop_run does: it blocks in an iteration until
    /// something is due. With `timeoutsOfItsOwn` it works a little and adds a
    /// short timeout before each iteration; without, it waits in its first
    /// iteration until it is woken. Counts the
    /// iterations that returned.
    class ForeignGLibThread
    {
    public:
        explicit ForeignGLibThread (bool timeoutsOfItsOwn)
            : thread ([this, timeoutsOfItsOwn]
              {
                  while (! stop)
                  {
                      if (timeoutsOfItsOwn)
                      {
                          // Some work of its own between iterations, while it
                          // does not own the context.
                          std::this_thread::sleep_for (2ms);
                          g_timeout_add (2, [] (gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
                      }

                      g_main_context_iteration (nullptr, TRUE);
                      ++iterations;
                  }

                  exited = true;
              })
        {
        }

        ~ForeignGLibThread()
        {
            stop = true;

            // Its last iteration may wait in poll for something to be due.
            while (! exited)
            {
                g_main_context_wakeup (nullptr);
                std::this_thread::sleep_for (5ms);
            }

            thread.join();
        }

        /// True when the thread's iterations go on: `count` more of them
        /// return within the limit (each poke wakes an iteration that waits
        /// in poll, as a post or a host's event would; one that waits for the
        /// context's owner does not wake).
        bool keepsRunning (int count, const std::function<void()>& meanwhile, std::chrono::seconds limit = 20s)
        {
            const int target = iterations + count;
            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (iterations < target && std::chrono::steady_clock::now() < deadline)
            {
                g_main_context_wakeup (nullptr);
                meanwhile();
            }

            return iterations >= target;
        }

        std::atomic<int> iterations { 0 };

    private:
        std::atomic<bool> stop { false }, exited { false };
        std::thread thread;
    };

    struct GLibPumpTest : testing::Test
    {
        // The message manager of this thread; JUCE's timers post to it.
        juce::ScopedJuceInitialiser_GUI juceInitialiser;

        // Lets JUCE's loop run for a while, for checks that something does NOT happen.
        static void runJuceFor (std::chrono::milliseconds span)
        {
            runMessagesUntil ([] { return false; }, span);
        }

        void TearDown() override
        {
            EXPECT_FALSE (GLibPump::isRunning());

            // Leave no pending GLib work behind for the next test.
            while (g_main_context_iteration (nullptr, FALSE)) {}
        }
    };
}

TEST_F (GLibPumpTest, DispatchesGLibExactlyWhileAReferenceExists)
{
    bool ranBefore = false;
    std::function<bool()> before = [&] { ranBefore = true; return false; };
    addIdle (before);

    EXPECT_FALSE (GLibPump::isRunning());
    runJuceFor (50ms);
    EXPECT_FALSE (ranBefore) << "GLib was dispatched with no pump running";

    {
        GLibPump::Ref first;
        {
            GLibPump::Ref second;
            EXPECT_EQ (GLibPump::getReferenceCount(), 2);
        }
        EXPECT_TRUE (GLibPump::isRunning());
        EXPECT_EQ (GLibPump::getReferenceCount(), 1);
        EXPECT_TRUE (runMessagesUntil ([&] { return ranBefore; }));
    }

    EXPECT_FALSE (GLibPump::isRunning());
    EXPECT_EQ (GLibPump::getReferenceCount(), 0);

    bool ranAfter = false;
    std::function<bool()> after = [&] { ranAfter = true; return false; };
    addIdle (after);
    runJuceFor (50ms);
    EXPECT_FALSE (ranAfter) << "GLib was still dispatched after the last reference went";

    // Started again by a new first reference.
    GLibPump::Ref again;
    EXPECT_TRUE (runMessagesUntil ([&] { return ranAfter; }));
}

TEST_F (GLibPumpTest, AnAlwaysReadyGLibSourceDoesNotStarveJuceMessages)
{
    GLibPump::Ref pump;

    // Gives up after far more calls than any bounded tick makes, so that an
    // unbounded pump fails the test instead of hanging it.
    int idleCalls = 0;
    bool starved = false;
    std::function<bool()> busy = [&]
    {
        if (++idleCalls > 100000)
        {
            starved = true;
            return false;
        }
        return true;
    };
    const auto busyId = addIdle (busy);

    ASSERT_TRUE (runMessagesUntil ([&] { return idleCalls > 0; }));

    bool juceMessageRan = false;
    int idleCallsSeenByJuce = 0;
    juce::MessageManager::callAsync ([&] { juceMessageRan = true; idleCallsSeenByJuce = idleCalls; });

    EXPECT_TRUE (runMessagesUntil ([&] { return juceMessageRan; }));
    EXPECT_FALSE (starved);
    EXPECT_GT (idleCallsSeenByJuce, 0);
    EXPECT_LT (idleCallsSeenByJuce, 100000);

    if (! starved)
        g_source_remove (busyId);
}

TEST_F (GLibPumpTest, DoesNotReenterGLibFromInsideADispatchedCallback)
{
    GLibPump::Ref pump;

    bool outerRan = false, innerRan = false, innerRanInsideOuter = false;
    uint32_t nestedDispatches = 99;
    std::function<bool()> inner = [&] { innerRan = true; return false; };
    std::function<bool()> outer = [&]
    {
        outerRan = true;
        addIdle (inner);
        nestedDispatches = GLibPump::dispatchPending();
        innerRanInsideOuter = innerRan;
        return false;
    };
    addIdle (outer);

    ASSERT_TRUE (runMessagesUntil ([&] { return innerRan; }));
    EXPECT_TRUE (outerRan);
    EXPECT_EQ (nestedDispatches, 0u);
    EXPECT_FALSE (innerRanInsideOuter);
}

TEST_F (GLibPumpTest, LastReferenceMayGoInsideACallbackThePumpDispatched)
{
    // As when a posted call deletes the last processor.
    std::optional<GLibPump::Ref> pump;
    pump.emplace();

    bool released = false;
    std::function<bool()> release = [&] { pump.reset(); released = true; return false; };
    addIdle (release);

    ASSERT_TRUE (runMessagesUntil ([&] { return released; }));
    EXPECT_FALSE (GLibPump::isRunning());

    // JUCE's loop and timers carry on normally afterwards.
    bool juceMessageRan = false;
    juce::Timer::callAfterDelay (10, [&] { juceMessageRan = true; });
    EXPECT_TRUE (runMessagesUntil ([&] { return juceMessageRan; }));
}

TEST_F (GLibPumpTest, IteratesGLibOnlyWhenSomethingIsDue)
{
    // A source that counts the iterations of the default context (each one
    // prepares every source) and is never ready itself.
    static std::atomic<int> iterations;
    static GSourceFuncs countingFuncs {
        [] (GSource*, gint* timeout) -> gboolean { ++iterations; *timeout = -1; return FALSE; },
        [] (GSource*) -> gboolean { return FALSE; },
        [] (GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
        nullptr, nullptr, nullptr };

    auto* counter = g_source_new (&countingFuncs, sizeof (GSource));
    g_source_attach (counter, nullptr);

    GLibPump::Ref pump;
    runJuceFor (100ms);

    // Idle: the old pump iterated every 5 ms, i.e. 100 times here.
    const int before = iterations.load();
    runJuceFor (500ms);
    EXPECT_LE (iterations.load() - before, 3) << "GLib iterated while nothing was due";

    // A post from another thread wakes the loop.
    std::atomic<bool> postRan { false };
    std::thread ([&] { kit::messageloop::postMessage ([&] { postRan = true; }); }).join();
    EXPECT_TRUE (runMessagesUntil ([&] { return postRan.load(); }));

    // A timer on the GLib loop fires without anything else happening.
    bool timeoutRan = false;
    kit::messageloop::Timer timer (40, [&] { timeoutRan = true; return false; });
    EXPECT_TRUE (runMessagesUntil ([&] { return timeoutRan; }));

    // A descriptor watched by a GLib source: its source runs when another thread
    // makes it readable, and not before.
    int fds[2];
    ASSERT_EQ (pipe (fds), 0);
    int readableCalls = 0;
    const auto watch = g_unix_fd_add (fds[0], G_IO_IN, [] (gint fd, GIOCondition, gpointer calls) -> gboolean
    {
        char c;
        [[maybe_unused]] auto n = read (fd, &c, 1);
        ++*static_cast<int*> (calls);
        return G_SOURCE_CONTINUE;
    }, &readableCalls);
    kit::messageloop::wakeUp();   // attached on this thread outside a dispatch: nobody else signals it

    runJuceFor (100ms);
    EXPECT_EQ (readableCalls, 0);

    std::thread ([&] { [[maybe_unused]] auto n = write (fds[1], "x", 1); }).join();
    EXPECT_TRUE (runMessagesUntil ([&] { return readableCalls == 1; }));

    g_source_remove (watch);
    close (fds[0]);
    close (fds[1]);
    g_source_destroy (counter);
    g_source_unref (counter);
}

TEST_F (GLibPumpTest, ASourceAttachedFromAnotherThreadWakesThePump)
{
    // Between wake-ups no thread owns the context, so GLib signals no one of
    // a source attached elsewhere (a plain g_idle_add, as GLib's and WebKit's
    // own threads make), and no timeout of GLib's is due to wake the pump.
    GLibPump::Ref pump;
    runJuceFor (50ms);

    std::atomic<bool> ran { false };
    std::thread ([&]
    {
        g_idle_add ([] (gpointer flag) -> gboolean { *static_cast<std::atomic<bool>*> (flag) = true; return G_SOURCE_REMOVE; }, &ran);
    }).join();

    EXPECT_TRUE (runMessagesUntil ([&] { return ran.load(); }, 30s));
}

TEST_F (GLibPumpTest, LeavesGLibToAHostLoopThatRunsIt)
{
    // The pump's descriptor is the one JUCE's loop gained with the pump.
    const auto before = juce::LinuxEventLoopInternal::getRegisteredFds();
    GLibPump::Ref pump;
    int pumpFd = -1;

    for (int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
        if (std::find (before.begin(), before.end(), fd) == before.end())
            pumpFd = fd;

    ASSERT_GE (pumpFd, 0);

    auto pumpIsWoken = [pumpFd] (int withinMs)
    {
        pollfd p { pumpFd, POLLIN, 0 };
        return poll (&p, 1, withinMs) > 0;
    };

    // Where only JUCE's loop runs, a post wakes the pump.
    runJuceFor (50ms);
    kit::messageloop::postMessage ([] {});
    EXPECT_TRUE (pumpIsWoken (2000));
    EXPECT_TRUE (runMessagesUntil ([&] { return ! pumpIsWoken (0); }));

    // A host's GLib loop calls the plug-in from inside its dispatch of the
    // default context (a descriptor watch of the host's, as here an idle).
    bool innerRan = false, innerRanNested = false;
    uint32_t nestedDispatches = 99;
    std::function<bool()> inner = [&] { innerRan = true; return false; };
    std::function<bool()> hostWatch = [&]
    {
        addIdle (inner);
        nestedDispatches = GLibPump::dispatchPending();
        innerRanNested = innerRan;
        return false;
    };
    addIdle (hostWatch);

    const auto deadline = std::chrono::steady_clock::now() + 10s;

    while (! innerRan && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration (nullptr, FALSE);

    EXPECT_TRUE (innerRan);
    EXPECT_EQ (nestedDispatches, 0u) << "GLib was iterated inside the host's dispatch";
    EXPECT_FALSE (innerRanNested);

    // From then on GLib's descriptors are the host loop's alone: a post no
    // longer wakes the pump (which would call it for ever while the host
    // dispatches), and the host's loop runs it.
    bool postRan = false;
    kit::messageloop::postMessage ([&] { postRan = true; });
    EXPECT_FALSE (pumpIsWoken (200)) << "the pump still watches GLib's descriptors";
    EXPECT_TRUE (kit::messageloop::pumpUntil ([&] { return postRan; }));

    // A host that stops running GLib gets the pump back on its next look.
    bool laterPostRan = false;
    kit::messageloop::postMessage ([&] { laterPostRan = true; });
    EXPECT_TRUE (runMessagesUntil ([&] { return laterPostRan; }));
}

TEST_F (GLibPumpTest, AnotherThreadThatRunsTheDefaultContextKeepsRunning)
{
    // It runs before any reference, with two (two instances) while JUCE's loop
    // drives the pump, and after the last one went.
    const auto runJuceAWhile = [] { runJuceFor (5ms); };
    ForeignGLibThread foreign (true);
    EXPECT_TRUE (foreign.keepsRunning (20, runJuceAWhile)) << "before any reference";

    {
        GLibPump::Ref first, second;
        runJuceFor (100ms);
        EXPECT_TRUE (foreign.keepsRunning (20, runJuceAWhile)) << "while references exist";

        // A call posted meanwhile runs, on whichever thread runs the context.
        std::atomic<bool> postRan { false };
        kit::messageloop::postMessage ([&] { postRan = true; });
        EXPECT_TRUE (runMessagesUntil ([&] { return postRan.load(); }));
    }

    EXPECT_TRUE (foreign.keepsRunning (20, runJuceAWhile)) << "after the last reference";
}

TEST_F (GLibPumpTest, LeavesTheContextToAnotherThreadThatRunsItWithoutSpinning)
{
    const auto before = juce::LinuxEventLoopInternal::getRegisteredFds();
    std::optional<ForeignGLibThread> foreign;
    foreign.emplace (false);

    // The other thread owns the context while it waits in its iteration.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool ownedElsewhere = false;

    while (! ownedElsewhere && std::chrono::steady_clock::now() < deadline)
    {
        if (g_main_context_acquire (nullptr))
        {
            g_main_context_release (nullptr);
            std::this_thread::sleep_for (1ms);
        }
        else
        {
            ownedElsewhere = true;
        }
    }

    ASSERT_TRUE (ownedElsewhere);

    GLibPump::Ref pump;
    const int pumpFd = newDescriptorSince (before);
    ASSERT_GE (pumpFd, 0);

    // Run as a host's loop runs the pump: call it whenever its descriptor is
    // readable. Looking again with a doubling wait, it is called about ten
    // times a second; watching GLib's descriptors or retrying at once, it
    // would be called thousands of times.
    int calls = 0;
    const auto span = std::chrono::steady_clock::now() + 1s;

    while (std::chrono::steady_clock::now() < span)
    {
        pollfd p { pumpFd, POLLIN, 0 };

        if (poll (&p, 1, 10) > 0)
        {
            ++calls;
            GLibPump::dispatchPending();
        }
    }

    EXPECT_LE (calls, 40) << "the pump spun while another thread ran the context";

    // Once the other thread stops running it, the pump takes over again.
    foreign.reset();
    std::atomic<bool> postRan { false };
    kit::messageloop::postMessage ([&] { postRan = true; });
    EXPECT_TRUE (runMessagesUntil ([&] { return postRan.load(); }));
}

TEST_F (GLibPumpTest, AViewsSoleOwnershipIsRefusedWhileAnotherThreadRunsTheContext)
{
    // A thread that works between iterations (the context is free now and
    // then: the pump's watch sees it iterate) and one that waits in its
    // iteration (it owns the context all along).
    for (const bool timeoutsOfItsOwn : { true, false })
    {
        SCOPED_TRACE (timeoutsOfItsOwn ? "free between iterations" : "waiting in its iteration");
        GLibPump::Ref pump;
        std::optional<ForeignGLibThread> foreign;
        foreign.emplace (timeoutsOfItsOwn);
        const auto runJuceAWhile = [] { runJuceFor (5ms); };
        EXPECT_TRUE (foreign->keepsRunning (5, runJuceAWhile)) << "before";

        {
            const kit::messageloop::SoleOwnership ownership;
            EXPECT_FALSE (ownership.isHeld());
            EXPECT_FALSE (kit::messageloop::isSolelyOwnedHere());
            EXPECT_TRUE (foreign->keepsRunning (5, runJuceAWhile)) << "after the refusal";
        }

        // Once that thread has stopped (and a while has passed), a view gets it.
        foreign.reset();
        runJuceFor (kit::messageloop::SoleOwnership::otherThreadMemory + 100ms);
        const kit::messageloop::SoleOwnership ownership;
        EXPECT_TRUE (ownership.isHeld());
        EXPECT_TRUE (kit::messageloop::isSolelyOwnedHere());
    }
}

TEST_F (GLibPumpTest, WhileAViewOwnsTheContextThePumpRunsItAndAnotherThreadWaits)
{
    GLibPump::Ref pump;
    std::optional<kit::messageloop::SoleOwnership> ownership;
    ownership.emplace();
    ASSERT_TRUE (ownership->isHeld());

    // A thread that starts running the context now waits for it; the pump
    // does not take the view's ownership for a host's loop and runs the
    // context itself, posts from other threads included.
    ForeignGLibThread foreign (true);
    std::atomic<bool> postRan { false }, ranHere { false };
    const auto here = std::this_thread::get_id();
    std::thread ([&] { kit::messageloop::postMessage ([&] { ranHere = std::this_thread::get_id() == here; postRan = true; }); }).join();
    EXPECT_TRUE (runMessagesUntil ([&] { return postRan.load(); }));
    EXPECT_TRUE (ranHere.load());

    bool timerRan = false;
    kit::messageloop::Timer timer (10, [&] { timerRan = true; return false; });
    EXPECT_TRUE (runMessagesUntil ([&] { return timerRan; }));
    runJuceFor (200ms);
    EXPECT_EQ (foreign.iterations.load(), 0) << "another thread ran the context while a view owned it";

    // When the view goes, that thread runs.
    ownership.reset();
    EXPECT_FALSE (kit::messageloop::isSolelyOwnedHere());
    EXPECT_TRUE (foreign.keepsRunning (20, [] { runJuceFor (5ms); }));
}
