// The process-wide GLib pump: GLib's default main context is dispatched while
// only JUCE's message loop runs, exactly while a reference exists, never for
// unbounded stretches, and it survives its last reference going away inside a
// callback it dispatched.

#include "plugin/glib_pump.h"
#include "plugin/support/plugin_fixture.h"

#include <juce_events/juce_events.h>

#include <glib.h>
#include <gtest/gtest.h>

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
