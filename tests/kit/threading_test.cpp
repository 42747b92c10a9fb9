/*
 * Tests kit::threading's TaskThread and ThreadSafeFunctor through their public calls only. A
 * TaskThread runs its task on its own thread once per trigger, and also repeatedly without
 * triggers when started with a nonzero interval. The tests check that triggers arriving during a
 * run collapse into one further run, that stop waits for a run in progress, and that a restart
 * drops earlier triggers. The ThreadSafeFunctor tests check that copies share one holder, that
 * calling an empty holder reports false or nullopt, and that reset waits for a call already
 * running. Gate and eventually let a test hold a task mid-run and wait on another thread without
 * relying on fixed sleeps.
 */
#include "kit/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kit::threading::TaskThread;
using kit::threading::ThreadSafeFunctor;

namespace
{
    // Waits (generously) for a condition that another thread makes true. The
    // deadline only stops a broken build from hanging; nothing is timed.
    template <typename Condition>
    bool eventually (Condition&& condition)
    {
        // The steady clock is used so that changes to the wall clock can neither shorten nor
        // stretch the 20 second limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            // The short sleep keeps the loop from spinning a core that the thread being waited for
            // may need.
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }

    // A one-shot latch. Once release sets open, every current waiter returns, and so does every
    // later wait. Nothing closes it again, so each test makes a fresh Gate.
    struct Gate
    {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;

        // The predicate form copes with spurious wake-ups and with a release that happened before
        // wait was called.
        void wait()  { std::unique_lock l (m); cv.wait (l, [this] { return open; }); }
        // The flag is set under the lock so a waiter checking the predicate cannot miss it. The
        // notify happens after the lock is dropped.
        void release()  { { std::lock_guard l (m); open = true; } cv.notify_all(); }
    };
}

//==============================================================================
TEST (TaskThread, IntervalZeroRunsOncePerTrigger)
{
    std::atomic<int> runs { 0 };
    TaskThread thread;
    thread.start (0, [&] { ++runs; });
    EXPECT_TRUE (thread.isRunning());

    // Each pass waits for its own run before the next trigger, so no trigger lands during a run
    // and each one must give exactly one run.
    for (int i = 1; i <= 3; ++i)
    {
        thread.trigger();
        ASSERT_TRUE (eventually ([&] { return runs.load() >= i; }));
    }

    thread.stop();
    EXPECT_FALSE (thread.isRunning());
    // After stop has joined the thread, runs can no longer change. Exact equality therefore shows
    // that interval 0 adds no runs of its own.
    EXPECT_EQ (runs.load(), 3);   // no runs without a trigger
}

TEST (TaskThread, TriggersBeforeARunCoalesce)
{
    std::atomic<int> runs { 0 };
    std::atomic<bool> insideFirstRun { false };
    Gate gate;

    TaskThread thread;
    thread.start (0, [&]
    {
        // Only the first run blocks on the gate. Later runs return at once, so the counts that
        // follow depend only on how triggers were merged.
        if (++runs == 1)
        {
            insideFirstRun = true;
            gate.wait();
        }
    });

    EXPECT_TRUE (thread.isIdle());
    thread.trigger();
    ASSERT_TRUE (eventually ([&] { return insideFirstRun.load(); }));
    // isIdle is false while the task body is executing, not only while a trigger is pending.
    EXPECT_FALSE (thread.isIdle());   // a run under way

    // These five triggers arrive while the first run is held in the gate. The checks below expect
    // them to give exactly one second run.
    for (int i = 0; i < 5; ++i)
        thread.trigger();

    gate.release();
    ASSERT_TRUE (eventually ([&] { return runs.load() >= 2; }));

    // Idle only once the run for the five has finished.
    ASSERT_TRUE (eventually ([&] { return thread.isIdle(); }));
    EXPECT_EQ (runs.load(), 2);

    // One more trigger gives one more run; surplus wake-ups from the five would show up as extra runs.
    thread.trigger();
    ASSERT_TRUE (eventually ([&] { return runs.load() >= 3; }));
    thread.stop();
    EXPECT_EQ (runs.load(), 3);
}

TEST (TaskThread, IntervalRunsWithoutTriggers)
{
    std::atomic<int> runs { 0 };
    TaskThread thread;
    // Started with interval 2 and never triggered, so every run counted here comes from the
    // interval alone.
    thread.start (2, [&] { ++runs; });
    EXPECT_TRUE (eventually ([&] { return runs.load() >= 5; }));
    thread.stop();

    const int afterStop = runs.load();
    thread.trigger();   // a stopped thread runs nothing
    EXPECT_EQ (runs.load(), afterStop);
}

TEST (TaskThread, StopWaitsForARunningTaskAndRestartUsesTheNewTask)
{
    std::atomic<bool> inside { false }, finished { false };
    Gate gate;
    TaskThread thread;

    thread.start (0, [&]
    {
        inside = true;
        gate.wait();
        finished = true;
    });

    thread.trigger();
    ASSERT_TRUE (eventually ([&] { return inside.load(); }));

    // The gate is opened from another thread after a short delay, so stop() is entered while the
    // task is still blocked. finished being true right after stop returns shows that stop waited
    // for the run to end.
    std::thread releaser ([&] { std::this_thread::sleep_for (std::chrono::milliseconds (10)); gate.release(); });
    thread.stop();
    EXPECT_TRUE (finished.load());
    releaser.join();

    std::atomic<int> secondTaskRuns { 0 };
    thread.trigger();   // before the restart: discarded
    thread.start (0, [&] { ++secondTaskRuns; });
    thread.trigger();
    ASSERT_TRUE (eventually ([&] { return secondTaskRuns.load() >= 1; }));
    thread.stop();
    // Exactly one run shows that the trigger sent before start did not carry over into the
    // restarted thread.
    EXPECT_EQ (secondTaskRuns.load(), 1);
}

TEST (TaskThread, ConcurrentTriggersAndDestructionWhileRunning)
{
    std::atomic<int> runs { 0 };
    std::atomic<bool> stopTriggering { false };
    std::vector<std::thread> triggerers;

    {
        TaskThread thread;
        thread.start (0, [&] { ++runs; });

        // Four threads call trigger concurrently with the running task, up to 2000 times each.
        // They stop early once stopTriggering is set.
        for (int t = 0; t < 4; ++t)
            triggerers.emplace_back ([&]
            {
                for (int i = 0; i < 2000 && ! stopTriggering; ++i)
                    thread.trigger();
            });

        ASSERT_TRUE (eventually ([&] { return runs.load() >= 1; }));
        stopTriggering = true;

        // The triggerers hold a reference to thread, so they are joined before the scope ends and
        // the destructor runs.
        for (auto& t : triggerers)
            t.join();

        // the destructor stops and joins the thread
    }

    // Only a lower bound is checked, because merging of triggers makes the exact count depend on
    // timing.
    EXPECT_GE (runs.load(), 1);
}

//==============================================================================
TEST (ThreadSafeFunctor, CallsOnlyWhileSet)
{
    ThreadSafeFunctor<void (int)> holder;
    EXPECT_FALSE (holder.isSet());
    // With no function set, the call returns false instead of invoking anything.
    EXPECT_FALSE (holder (1));

    int total = 0;
    holder.set ([&] (int x) { total += x; });
    // The holder converts to bool the same way isSet reports.
    EXPECT_TRUE (holder);
    EXPECT_TRUE (holder (5));
    EXPECT_EQ (total, 5);

    holder.reset();
    EXPECT_FALSE (holder (7));
    EXPECT_EQ (total, 5);

    // For a non-void signature, the call returns std::optional: the result when a function is set,
    // and nullopt after reset.
    ThreadSafeFunctor<std::string (const std::string&)> withResult ([] (const std::string& s) { return s + "!"; });
    EXPECT_EQ (withResult ("hi"), std::optional<std::string> ("hi!"));
    withResult.reset();
    EXPECT_EQ (withResult ("hi"), std::nullopt);
}

TEST (ThreadSafeFunctor, CopiesShareOneHolder)
{
    int calls = 0;
    ThreadSafeFunctor<void()> owner ([&] { ++calls; });
    auto posted = owner;                       // what a posted call would keep
    // A copy refers to the same holder as the object it was copied from, not to a separate one.
    EXPECT_TRUE (posted.sharesHolderWith (owner));
    EXPECT_TRUE (posted());

    owner.reset();                             // the owner goes away
    EXPECT_FALSE (posted());
    EXPECT_EQ (calls, 1);

    owner.set ([&] { calls += 10; });          // and a new function reaches every copy
    EXPECT_TRUE (posted());
    EXPECT_EQ (calls, 11);

    ThreadSafeFunctor<void()> other;
    // A holder constructed separately does not share, even when both are in use.
    EXPECT_FALSE (other.sharesHolderWith (owner));
}

TEST (ThreadSafeFunctor, CallbackMayEmptyItsOwnHolder)
{
    // The callback's captures must stay alive until it returns, even though it
    // empties the holder that owns it (ASan would catch a use after free).
    ThreadSafeFunctor<void()> holder;
    auto text = std::make_shared<std::string> ("still here");
    std::string seenAfterReset;

    // The lambda captures a copy of holder, which shares the holder that stores this very lambda,
    // so its reset empties its own owner mid-call. text is held through a shared_ptr, so its
    // use_count shows when the stored lambda has been destroyed.
    holder.set ([holder, text, &seenAfterReset]() mutable
    {
        holder.reset();
        seenAfterReset = *text;
    });

    EXPECT_TRUE (holder());
    EXPECT_EQ (seenAfterReset, "still here");
    EXPECT_FALSE (holder.isSet());
    // A use_count of 1 means the lambda and its captured copy of text were destroyed once the call
    // returned.
    EXPECT_EQ (text.use_count(), 1);   // the function was released afterwards
}

TEST (ThreadSafeFunctor, ResetWaitsForACallOnAnotherThread)
{
    ThreadSafeFunctor<void()> holder;
    std::atomic<bool> inside { false }, finished { false };
    Gate gate;

    holder.set ([&]
    {
        inside = true;
        gate.wait();
        finished = true;
    });

    std::thread caller ([&] { holder(); });
    ASSERT_TRUE (eventually ([&] { return inside.load(); }));

    bool finishedWhenResetReturned = false;
    // reset starts while caller is still inside the function, blocked on the gate.
    std::thread resetter ([&] { holder.reset(); finishedWhenResetReturned = finished.load(); });

    // The sleep gives reset time to start and block before the gate opens. If reset did not wait
    // for the running call, finished would still be false when it returned.
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
    gate.release();
    caller.join();
    resetter.join();

    EXPECT_TRUE (finishedWhenResetReturned);
    EXPECT_FALSE (holder());
}
