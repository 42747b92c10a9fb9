#include "kit/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ml = kit::messageloop;
using kit::threading::ThreadSafeFunctor;

namespace
{
    constexpr auto generous = std::chrono::seconds (20);

    // Runs whatever earlier tests left queued, so each test sees only its own calls.
    void drainLeftovers()
    {
        while (ml::dispatchPending (100) != 0)
        {}
    }
}

TEST (MessageLoop, PostFromAnotherThreadRunsOnThePumpingThread)
{
    drainLeftovers();
    std::atomic<bool> ran { false };
    std::thread::id ranOn;
    const auto pumpThread = std::this_thread::get_id();

    std::thread poster ([&] { ml::postMessage ([&] { ranOn = std::this_thread::get_id(); ran = true; }); });
    poster.join();

    EXPECT_FALSE (ran.load());   // nothing runs until the context is dispatched
    EXPECT_TRUE (ml::pumpUntil ([&] { return ran.load(); }, generous));
    EXPECT_EQ (ranOn, pumpThread);
}

TEST (MessageLoop, PostsRunInOrderAndAreDeferredOnTheMessageThread)
{
    drainLeftovers();
    std::vector<int> order;

    ml::postMessage ([&]
    {
        order.push_back (1);
        ml::postMessage ([&] { order.push_back (4); });   // posted from a call: runs later, not inside it
        order.push_back (2);
    });
    ml::postMessage ([&] { order.push_back (3); });

    EXPECT_TRUE (ml::pumpUntil ([&] { return order.size() == 4; }, generous));
    EXPECT_EQ (order, (std::vector<int> { 1, 2, 3, 4 }));
}

TEST (MessageLoop, ManyThreadsPosting)
{
    drainLeftovers();
    constexpr int threads = 4, postsEach = 200;
    std::vector<std::vector<int>> received (threads);
    std::vector<std::thread> posters;

    for (int t = 0; t < threads; ++t)
        posters.emplace_back ([&, t]
        {
            for (int i = 0; i < postsEach; ++i)
                ml::postMessage ([&, t, i] { received[size_t (t)].push_back (i); });
        });

    auto total = [&] { size_t n = 0; for (auto& r : received) n += r.size(); return n; };
    EXPECT_TRUE (ml::pumpUntil ([&] { return total() == size_t (threads * postsEach); }, generous));

    for (auto& t : posters)
        t.join();

    for (auto& r : received)
    {
        ASSERT_EQ (r.size(), size_t (postsEach));

        for (int i = 0; i < postsEach; ++i)
            EXPECT_EQ (r[size_t (i)], i);   // each thread's posts keep their order
    }
}

TEST (MessageLoop, PostedHolderCallsDoNothingOnceTheOwnerHasGone)
{
    drainLeftovers();
    std::vector<std::string> delivered;

    struct Owner
    {
        ThreadSafeFunctor<void (const std::string&)> send;
        explicit Owner (std::vector<std::string>& out) : send ([&out] (const std::string& s) { out.push_back (s); }) {}
        ~Owner()  { send.reset(); }
    };

    auto owner = std::make_unique<Owner> (delivered);
    ml::postCall (owner->send, std::string ("first"));
    ml::postCall (owner->send, "second");
    EXPECT_TRUE (ml::pumpUntil ([&] { return delivered.size() == 2; }, generous));

    bool marker = false;
    ml::postCall (owner->send, std::string ("late"));
    owner.reset();                                   // destroyed before the call runs
    ml::postMessage ([&] { marker = true; });        // posted after it, so it runs after it
    EXPECT_TRUE (ml::pumpUntil ([&] { return marker; }, generous));
    EXPECT_EQ (delivered, (std::vector<std::string> { "first", "second" }));
}

TEST (MessageLoop, CancelledPostsAreFreedAtOnceAndNeverRun)
{
    drainLeftovers();

    // The calls' captures tell when they are freed.
    auto token = std::make_shared<int> (0);
    std::atomic<int> ran { 0 };

    {
        ml::CancellablePost post;

        // Posted from another thread too, as a dispatch thread does.
        post.post ([token, &ran] { ++ran; });
        std::thread ([&] { post.post ([token, &ran] { ++ran; }); }).join();
        EXPECT_EQ (token.use_count(), 3);

        post.cancel();
        EXPECT_EQ (token.use_count(), 1) << "cancelled calls are freed without the loop running";
        EXPECT_EQ (ml::dispatchPending (100), 0u);

        // Usable again after a cancel; a call that has run is not run twice, and
        // the destructor takes back what is still queued.
        post.post ([token, &ran] { ++ran; });
        EXPECT_TRUE (ml::pumpUntil ([&] { return ran.load() == 1; }, generous));
        post.post ([token, &ran] { ++ran; });
    }

    EXPECT_EQ (token.use_count(), 1);
    EXPECT_EQ (ml::dispatchPending (100), 0u);
    EXPECT_EQ (ran.load(), 1);
}

TEST (MessageLoop, ExceptionInAPostedCallIsContained)
{
    drainLeftovers();
    bool after = false;
    ml::postMessage ([] { throw std::runtime_error ("posted failure"); });
    ml::postMessage ([&] { after = true; });

    testing::internal::CaptureStderr();
    const bool ran = ml::pumpUntil ([&] { return after; }, generous);
    const auto err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE (ran);
    EXPECT_NE (err.find ("posted failure"), std::string::npos);
}

TEST (MessageLoop, TimerRepeatsUntilDestroyedOrItStopsItself)
{
    drainLeftovers();
    int ticks = 0;

    {
        ml::Timer timer (1, [&] { ++ticks; return true; });
        EXPECT_TRUE (timer.isActive());
        EXPECT_TRUE (ml::pumpUntil ([&] { return ticks >= 3; }, generous));
    }

    // Destroyed: no further ticks, however long the loop runs.
    const int ticksAtDestruction = ticks;
    bool marker = false;
    ml::Timer later (5, [&] { marker = true; return false; });
    EXPECT_TRUE (ml::pumpUntil ([&] { return marker; }, generous));
    EXPECT_EQ (ticks, ticksAtDestruction);
    EXPECT_FALSE (later.isActive());   // stopped itself by returning false

    // Moving keeps one live timer; clearing from inside its own callback is allowed.
    int moved = 0;
    ml::Timer a (1, [&] { return ++moved < 100; });
    ml::Timer b = std::move (a);
    EXPECT_FALSE (a.isActive());
    EXPECT_TRUE (ml::pumpUntil ([&] { return moved >= 2; }, generous));
    b.clear();
    EXPECT_FALSE (b.isActive());

    int selfClearing = 0;
    ml::Timer self;
    self = ml::Timer (1, [&] { ++selfClearing; self.clear(); return true; });
    EXPECT_TRUE (ml::pumpUntil ([&] { return ! self.isActive(); }, generous));
    EXPECT_EQ (selfClearing, 1);
}

TEST (MessageLoop, DispatchPendingIsBoundedAndIgnoresReentry)
{
    drainLeftovers();
    int calls = 0;
    uint32_t nested = 99;

    ml::postMessage ([&] { ++calls; nested = ml::dispatchPending (10); });
    ml::postMessage ([&] { ++calls; });
    ml::postMessage ([&] { ++calls; });

    // Each iteration dispatches every ready source of the top priority, so
    // bound the count by iterations rather than by calls.
    EXPECT_GE (ml::dispatchPending (1), 1u);
    EXPECT_GE (calls, 1);
    EXPECT_EQ (nested, 0u);   // the call from inside did nothing

    EXPECT_TRUE (ml::pumpUntil ([&] { return calls == 3; }, generous));
    EXPECT_EQ (ml::dispatchPending (10), 0u);
}
