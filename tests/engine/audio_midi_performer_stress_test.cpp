// Several threads post events and values while the audio thread processes blocks
// (and posts on its own), and a consumer drains output events meanwhile. Every
// record must arrive exactly once, whole, and in each writer's order. Meant to be
// run under ThreadSanitizer too; bounded and deterministic in what it checks.

#include "engine/support/performer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

using namespace fake;

namespace
{

// Four ints that belong together: a torn record breaks the relation.
std::array<int32_t, 4> makePayload (int32_t thread, int32_t seq)
{
    return { thread, seq, thread * 7919 + seq, ~seq };
}

bool isWhole (const Call& c)
{
    auto thread = c.get<int32_t> (0), seq = c.get<int32_t> (1);
    return c.get<int32_t> (2) == thread * 7919 + seq && c.get<int32_t> (3) == ~seq;
}

} // namespace

TEST_F (PerformerFixture, ConcurrentWritersLoseDuplicateAndTearNothing)
{
    constexpr int numPosters = 4;
    constexpr int postsPerThread = 3000;

    addEndpoint ("e", "event", int32x4Type);
    addEndpoint ("v", "value", int32x4Type);
    addEndpoint ("t", "event", float32Type);
    addEndpoint ("o", "event", int32Type, false);
    state->inputDataSizes[handleOf ("e")] = 16;
    state->inputDataSizes[handleOf ("v")] = 16;
    state->outputEvents[handleOf ("o")] = { { 0, 0, std::vector<uint8_t> (4) } };
    state->stampOutputEvents = true;

    std::atomic<int> wakeUps { 0 };

    build ([&] (trel::AudioMIDIPerformer::Builder& b)
    {
        b.forwardOutputEvents ([&] { wakeUps.fetch_add (1, std::memory_order_relaxed); });
    });

    std::atomic<int> postersDone { 0 };
    std::atomic<bool> failedPost { false };
    std::vector<std::thread> posters;

    for (int t = 0; t < numPosters; ++t)
    {
        posters.emplace_back ([&, t]
        {
            for (int seq = 0; seq < postsPerThread; ++seq)
            {
                auto p = makePayload (t, seq);
                auto v = kit::value::createVector (p.data(), 4);
                bool ok = (seq % 3 == 0) ? performer->postValue (handleOf ("v"), v, 0, 60000)
                                         : performer->postEvent (handleOf ("e"), v, 60000);
                if (! ok)
                    failedPost = true;
            }

            postersDone.fetch_add (1);
        });
    }

    // The consumer of output events.
    std::atomic<bool> stopConsumer { false };
    std::vector<uint32_t> stamps;
    std::thread consumer ([&]
    {
        auto drainOnce = [&]
        {
            performer->drainOutputEvents ([&] (uint64_t, std::string_view id, const kit::value::ValueView& v)
            {
                EXPECT_EQ (id, "o");
                stamps.push_back (static_cast<uint32_t> (v.getInt32()));
            });
        };

        while (! stopConsumer.load())
        {
            drainOnce();
            std::this_thread::yield();
        }

        drainOnce();
    });

    // The audio thread: blocks until every poster is done and the queue is empty,
    // posting one event of its own per block.
    int timelinePosts = 0;
    auto buffer = makeBuffer (0, 64);

    for (int block = 0;; ++block)
    {
        const bool finished = postersDone.load() == numPosters;

        if (performer->postEventOnce ("t", kit::value::createFloat32 (float (block))))
            ++timelinePosts;

        if (! run (buffer))
        {
            ADD_FAILURE() << "process failed";
            break;
        }

        if (finished && performer->inputEventQueue.isEmpty())
            break;

        if (block % 4 == 0)
            std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    for (auto& t : posters)
        t.join();

    stopConsumer = true;
    consumer.join();

    EXPECT_FALSE (failedPost);

    // Input: per poster thread, every sequence number once, in order, never torn.
    std::vector<int> nextSeq (numPosters, 0);
    std::vector<float> timeline;

    for (auto& c : state->calls)
    {
        if (c.what == "addInputEvent" && c.handle == handleOf ("t"))
        {
            timeline.push_back (c.get<float>());
            continue;
        }

        if (c.what != "addInputEvent" && c.what != "setInputValue")
            continue;

        ASSERT_TRUE (isWhole (c));
        auto thread = c.get<int32_t> (0), seq = c.get<int32_t> (1);
        ASSERT_GE (thread, 0);
        ASSERT_LT (thread, numPosters);
        ASSERT_EQ (seq, nextSeq[thread]) << "thread " << thread;
        EXPECT_EQ (c.what == "setInputValue", seq % 3 == 0);
        EXPECT_EQ (c.handle, seq % 3 == 0 ? handleOf ("v") : handleOf ("e"));
        ++nextSeq[thread];
    }

    for (int t = 0; t < numPosters; ++t)
        EXPECT_EQ (nextSeq[t], postsPerThread);

    // The audio thread's own posts: in order, each once.
    ASSERT_EQ (static_cast<int> (timeline.size()), timelinePosts);

    for (size_t i = 1; i < timeline.size(); ++i)
        EXPECT_LT (timeline[i - 1], timeline[i]);

    // Output: one event per advance, none duplicated or reordered; only refused
    // writes may be missing.
    size_t refused = 0;

    for (bool ok : state->callbackResults[handleOf ("o")])
        if (! ok)
            ++refused;

    EXPECT_EQ (stamps.size() + refused, static_cast<size_t> (state->advanceCount));

    for (size_t i = 1; i < stamps.size(); ++i)
        ASSERT_LT (stamps[i - 1], stamps[i]);

    EXPECT_EQ (wakeUps.load(), state->advanceCount);
    EXPECT_EQ (performer->processingCounter.load(), 2u * static_cast<uint32_t> (state->advanceCount));
}

// Parameter-like endpoints, each with its own writer posting ever larger values
// through postNewestValue while the audio thread processes blocks slowly enough
// for the queue to fill: values may be merged, but what the performer receives
// never goes back, and the newest value always arrives.
TEST_F (PerformerFixture, NewestValuesNeverGoBackAndTheLastOneAlwaysArrives)
{
    constexpr int numValues = 40000;

    addEndpoint ("gain", "event", float32Type);
    addEndpoint ("level", "value", float32Type);
    addEndpoint ("other", "event", float32Type);
    build();

    const EndpointHandle handles[] = { handleOf ("gain"), handleOf ("level"), handleOf ("other") };
    std::atomic<int> writersDone { 0 };
    std::atomic<bool> refused { false };
    std::vector<std::thread> writers;

    for (auto handle : handles)
    {
        writers.emplace_back ([&, handle]
        {
            for (int i = 1; i <= numValues; ++i)
            {
                if (! performer->postNewestValue (handle, kit::value::createFloat32 (float (i)), uint32_t (i % 3)))
                    refused = true;

                if (i % 1000 == 0)
                    std::this_thread::yield();
            }

            writersDone.fetch_add (1);
        });
    }

    auto buffer = makeBuffer (0, 32);

    for (int block = 0; writersDone.load() < 3; ++block)
    {
        ASSERT_TRUE (run (buffer));

        if (block % 2 == 0)
            std::this_thread::sleep_for (std::chrono::microseconds (300));
    }

    for (auto& t : writers)
        t.join();

    // Whatever still waits goes with the next block.
    ASSERT_TRUE (run (buffer));

    EXPECT_FALSE (refused);

    for (auto handle : handles)
    {
        SCOPED_TRACE (handle);
        std::vector<float> received;

        for (auto& c : state->calls)
            if ((c.what == "addInputEvent" || c.what == "setInputValue") && c.handle == handle)
                received.push_back (c.get<float>());

        ASSERT_FALSE (received.empty());
        EXPECT_TRUE (std::is_sorted (received.begin(), received.end()));
        EXPECT_EQ (received.back(), float (numValues));
    }
}

// Each value goes with the ramp it was posted with, also when it waits in its
// endpoint's slot and a newer one replaces it while the audio thread takes it
// out; and setters on several threads may post one endpoint's values at once,
// in any order of their sequence numbers: the newest still ends in the
// performer, and nothing older follows it.
TEST_F (PerformerFixture, EachWaitingValueKeepsItsOwnRampAndTheNewestWinsAcrossWriters)
{
    constexpr uint32_t numValues = 30000;

    addEndpoint ("level", "value", float32Type);
    addEndpoint ("ramped", "value", float32Type);
    build();

    // The ramp of value v is v % 97: a value handed on with another's ramp shows.
    auto rampFor = [] (uint32_t v) { return v % 97; };

    struct Case { const char* endpoint; int numWriters; bool ownSequences; };

    const Case cases[] =
    {
        { "level",  1, false },   // the performer's own counter, one writer
        { "ramped", 3, true },    // three writers sharing one counter, posting in any order
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.endpoint);
        const auto handle = handleOf (c.endpoint);
        std::atomic<uint32_t> counter { 0 };
        std::atomic<int> writersDone { 0 };
        std::atomic<bool> refused { false };
        std::vector<std::thread> writers;

        for (int w = 0; w < c.numWriters; ++w)
        {
            writers.emplace_back ([&]
            {
                for (;;)
                {
                    const auto v = counter.fetch_add (1) + 1;

                    if (v > numValues)
                        break;

                    const auto value = kit::value::createFloat32 (float (v));
                    const bool ok = c.ownSequences ? performer->postNewestValue (handle, value, rampFor (v), v)
                                                   : performer->postNewestValue (handle, value, rampFor (v));

                    if (! ok)
                        refused = true;
                }

                writersDone.fetch_add (1);
            });
        }

        auto buffer = makeBuffer (0, 32);

        for (int block = 0; writersDone.load() < c.numWriters; ++block)
        {
            ASSERT_TRUE (run (buffer));

            if (block % 2 == 0)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        }

        for (auto& t : writers)
            t.join();

        ASSERT_TRUE (run (buffer));
        EXPECT_FALSE (refused);

        std::vector<float> received;
        size_t wrongRamps = 0;

        for (auto& call : state->calls)
        {
            if (call.what != "setInputValue" || call.handle != handle)
                continue;

            const auto v = call.get<float>();
            received.push_back (v);

            if (call.number != rampFor (static_cast<uint32_t> (v)))
                ++wrongRamps;
        }

        ASSERT_FALSE (received.empty());
        EXPECT_EQ (wrongRamps, 0u) << "of " << received.size();
        EXPECT_TRUE (std::is_sorted (received.begin(), received.end()));
        EXPECT_EQ (received.back(), float (numValues));
    }
}
