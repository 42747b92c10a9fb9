/*
 * Tests how renderer data listeners turn blocks of stream frames into level records or full-data
 * records on the patch's client event queue, and how patch subscriptions create and remove those
 * monitors. DataListenerTest feeds a listener directly with interleaved blocks built from
 * rampSample, then drains the queue into a RecordingView and picks out records by reply type.
 * Subscriptions installs a tape renderer and drives its performer as the audio callback does,
 * holding the renderer's processLock around each call. Granularity limits and record sizes are
 * checked against chooseGranularity, getMaxFullDataFrames and the queue capacity.
 */
#include "patch/endpoint_listeners.h"
#include "common/patch_test_access.h"

#include "patch/support/endpoint_test_support.h"
#include "common/allocation_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace endpoint_test;
using trel::RendererAudioLevelMonitor;
using trel::RendererDataListener;
using trel::RendererEndpointListeners;

using Interleaved = std::vector<float>;

/// Interleaved frames: channel c of global frame f holds sample (c, f).
template <typename Sample = float>
std::vector<Sample> makeFrames (uint32_t numChannels, uint32_t firstFrame, uint32_t numFrames,
                                float (*sample) (uint32_t channel, uint32_t frame))
{
    // The size is computed in size_t so that the channel count times the frame count is not
    // multiplied in 32 bits.
    std::vector<Sample> frames (static_cast<size_t> (numChannels) * numFrames);

    for (uint32_t f = 0; f < numFrames; ++f)
        for (uint32_t c = 0; c < numChannels; ++c)
            frames[f * numChannels + c] = static_cast<Sample> (sample (c, firstFrame + f));

    return frames;
}

float rampSample (uint32_t channel, uint32_t frame)
{
    // Channel 0 rises with the frame, and the other channels fall, offset by 1000 per channel
    // after the first. At frame 5, channel 1 is -5 and channel 2 is -1005. Over frames a..b,
    // channel 0 spans a to b and channel 1 spans -b to -a, which is what the level checks rely on.
    return channel == 0 ? static_cast<float> (frame) : -static_cast<float> (frame) - 1000.0f * static_cast<float> (channel - 1);
}

template <typename Sample>
void feed (RendererDataListener& listener, std::vector<Sample>& frames, uint32_t numChannels)
{
    // The channel count and the stride are both numChannels. std::max keeps a zero-channel call
    // from dividing by zero.
    kit::buffer::InterleavedView<Sample> view { frames.data(), numChannels, numChannels,
                                                static_cast<uint32_t> (frames.size() / std::max (1u, numChannels)) };
    listener.process (view);
}

std::vector<float> floatsOf (const kit::value::ValueView& array)
{
    std::vector<float> result;

    // Each element is read as float32, matching how both the level arrays and the per-channel data
    // arrays of the records are read.
    for (uint32_t i = 0; i < array.size(); ++i)
        result.push_back (array[i].getFloat32());

    return result;
}

//==============================================================================
// A data listener fed directly, as the performer's copy functions do, writing
// into the patch's (prepared) client event queue; a view receives the records.
struct DataListenerTest : public ::testing::Test
{
    trel::Patch patch;
    std::mutex processLock;
    // Declared after patch, so the view and the listener's queue refer to a patch that is already
    // constructed. The nullptr means no custom audio source.
    RecordingView view { patch };
    RendererDataListener listener { patch.getClientEventQueue(), nullptr };

    void SetUp() override
    {
        // The queue is prepared before any test feeds the listener, so records can be written from
        // the first block.
        patch.getClientEventQueue().prepare (44100);
    }

    void TearDown() override
    {
        // Dispatch is stopped before the fixture's members are destroyed.
        patch.getClientEventQueue().stopDispatch();
    }

    void subscribe (std::string replyType, uint32_t granularity, bool fullAudioData, uint32_t numChannels = 2)
    {
        // create returns nullptr for subscriptions whose records cannot fit in the queue. The
        // ASSERT then ends the helper before anything is added.
        auto monitor = RendererAudioLevelMonitor::create (view, "stream", std::move (replyType), granularity,
                                                          fullAudioData, numChannels);
        ASSERT_NE (monitor, nullptr);
        // The monitor is added under processLock, the same lock that processing takes.
        RendererEndpointListeners::addLevelMonitor (listener, std::move (monitor), processLock);
    }

    std::vector<kit::value::Value> received (std::string_view type)
    {
        // Delivers all queued records to the views. A failure to drain fails the test.
        EXPECT_TRUE (drainClientEvents (patch));
        return view.messagesOfType (type);
    }
};

TEST (AudioLevelMonitor, GranularityBounds)
{
    struct Case { uint32_t requested, expected; };
    // Requests from 64 to 8192 are kept. Anything outside that range, including 0 and the largest
    // uint32, falls back to 500.
    const Case cases[] = { { 0, 500 }, { 63, 500 }, { 64, 64 }, { 500, 500 }, { 8192, 8192 }, { 8193, 500 }, { 0xffffffffu, 500 } };

    trel::Patch patch;
    RecordingView view (patch);

    for (auto& c : cases)
    {
        EXPECT_EQ (RendererAudioLevelMonitor::chooseGranularity (c.requested), c.expected) << c.requested;

        auto levels = RendererAudioLevelMonitor::create (view, "s", "r", c.requested, false, 2);
        ASSERT_NE (levels, nullptr);
        EXPECT_EQ (levels->granularity, c.expected);
        EXPECT_EQ (levels->buffer.getNumChannels(), 2u);
        // A levels monitor keeps a two-frame buffer whatever its granularity. A full-data
        // monitor's buffer holds granularity frames.
        EXPECT_EQ (levels->buffer.getNumFrames(), 2u);
        EXPECT_EQ (levels->framesCollected, 0u);

        // Full data of a mono stream: the same, but never more than a record can carry.
        auto full = RendererAudioLevelMonitor::create (view, "s", "r", c.requested, true, 1);
        ASSERT_NE (full, nullptr);
        // Full data is also capped by getMaxFullDataFrames (1, 1), so a large request may come out
        // smaller than chooseGranularity gives.
        auto expectedFull = std::min (c.expected, RendererAudioLevelMonitor::getMaxFullDataFrames (1, 1));
        EXPECT_EQ (full->granularity, expectedFull);
        EXPECT_EQ (full->buffer.getNumFrames(), expectedFull);
    }
}

// Full-data records must fit into the client event queue: a block that can
// never fit would be dropped every time without anyone knowing.
TEST (AudioLevelMonitor, FullDataBlocksAreCutToWhatFits)
{
    trel::Patch patch;
    RecordingView view (patch);
    const std::string reply = "audio_out";

    struct Case { uint32_t channels; uint32_t requested; };
    const Case cases[] = { { 1, 8192 }, { 2, 8192 }, { 2, 4000 }, { 8, 8192 }, { 64, 500 }, { 255, 64 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.channels);
        auto monitor = RendererAudioLevelMonitor::create (view, "s", reply, c.requested, true, c.channels);
        ASSERT_NE (monitor, nullptr);

        // The estimate grows by 4 bytes per channel and frame, plus the reply type's length. It
        // must stay within half the queue's capacity.
        const uint64_t recordBytes = 4 + 6 + reply.size() + 4ull * c.channels * monitor->granularity;
        EXPECT_LE (recordBytes, trel::Patch::ClientEventQueue::capacity / 2);
        EXPECT_LE (monitor->granularity, c.requested);
        EXPECT_GT (monitor->granularity, 0u);
        EXPECT_EQ (monitor->buffer.getNumFrames(), monitor->granularity);

        // Nothing is cut that would have fitted.
        const uint64_t oneMore = recordBytes + 4ull * c.channels;
        // Either the request was kept, or one more frame would have crossed the limit, so the cut
        // keeps the largest block that fits.
        EXPECT_TRUE (monitor->granularity == c.requested || oneMore > trel::Patch::ClientEventQueue::capacity / 2);
    }

    // Mono at 8000 and stereo at 4000 fit uncut, while stereo at 8192 has to be cut.
    EXPECT_EQ (RendererAudioLevelMonitor::create (view, "s", reply, 8000, true, 1)->granularity, 8000u);
    EXPECT_EQ (RendererAudioLevelMonitor::create (view, "s", reply, 4000, true, 2)->granularity, 4000u);
    EXPECT_LT (RendererAudioLevelMonitor::create (view, "s", reply, 8192, true, 2)->granularity, 8192u);

    // A channel count that an audioBlock record cannot carry, or a reply type
    // that leaves no room for one frame: refused.
    EXPECT_EQ (RendererAudioLevelMonitor::create (view, "s", reply, 500, true, 256), nullptr);
    // A 40000-character reply type leaves no room for a frame, and it is refused even for level
    // records.
    EXPECT_EQ (RendererAudioLevelMonitor::create (view, "s", std::string (40000, 'r'), 500, true, 2), nullptr);
    EXPECT_EQ (RendererAudioLevelMonitor::create (view, "s", std::string (40000, 'r'), 500, false, 2), nullptr);

    // Levels of many channels are small records.
    EXPECT_NE (RendererAudioLevelMonitor::create (view, "s", reply, 500, false, 256), nullptr);
}

//==============================================================================
TEST_F (DataListenerTest, LevelsEvery500FramesOver512FrameBlocks)
{
    subscribe ("levels", 500, false);

    for (uint32_t block = 0; block < 4; ++block)
    {
        // Four blocks of 512 give 2048 frames. That completes records at frames 500, 1000, 1500
        // and 2000.
        auto frames = makeFrames (2, block * 512, 512, rampSample);
        feed (listener, frames, 2);
    }

    auto records = received ("levels");
    ASSERT_EQ (records.size(), 4u);   // 2048 frames: at 500, 1000, 1500 and 2000

    for (uint32_t k = 0; k < records.size(); ++k)
    {
        SCOPED_TRACE (k);
        // Record k covers frames 500k to 500k + 499. Channel 0 has min first and max last, and
        // channel 1 has min -last and max -first.
        const float first = static_cast<float> (k * 500), last = first + 499.0f;
        EXPECT_EQ (floatsOf (records[k]["min"]), (std::vector<float> { first, -last }));
        EXPECT_EQ (floatsOf (records[k]["max"]), (std::vector<float> { last, -first }));
    }

    // The 48 frames after the last record are carried into the next period.
    auto more = makeFrames (2, 2048, 452, rampSample);
    feed (listener, more, 2);

    records = received ("levels");
    ASSERT_EQ (records.size(), 5u);
    EXPECT_EQ (floatsOf (records[4]["min"]), (std::vector<float> { 2000.0f, -2499.0f }));
    EXPECT_EQ (floatsOf (records[4]["max"]), (std::vector<float> { 2499.0f, -2000.0f }));
}

TEST_F (DataListenerTest, FullDataInBlocksOfTheGranularity)
{
    subscribe ("wave", 256, true);

    // Calls of 100 frames: blocks are completed across calls, and frames left
    // over in a call start the next block.
    for (uint32_t start = 0; start < 1000; start += 100)
    {
        // Ten calls of 100 frames give 1000 frames. Three blocks of 256 (768 frames) complete, and
        // 232 frames stay pending.
        auto frames = makeFrames (2, start, 100, rampSample);
        feed (listener, frames, 2);
    }

    auto records = received ("wave");
    ASSERT_EQ (records.size(), 3u);   // 768 of 1000 frames

    for (uint32_t k = 0; k < records.size(); ++k)
    {
        auto data = records[k]["data"];
        ASSERT_EQ (data.size(), 2u);

        for (uint32_t c = 0; c < 2; ++c)
        {
            auto samples = floatsOf (data[c]);
            ASSERT_EQ (samples.size(), 256u);

            for (uint32_t i = 0; i < 256; ++i)
                ASSERT_EQ (samples[i], rampSample (c, k * 256 + i)) << "record " << k << " channel " << c << " frame " << i;
        }
    }
}

TEST_F (DataListenerTest, OneCallCompletingSeveralBlocks)
{
    subscribe ("wave", 64, true, 1);

    // 200 frames at a granularity of 64 complete three blocks, 192 frames. The third block starts
    // at frame 128.
    auto frames = makeFrames (1, 0, 200, rampSample);
    feed (listener, frames, 1);

    auto records = received ("wave");
    ASSERT_EQ (records.size(), 3u);
    EXPECT_EQ (floatsOf (records[2]["data"][0]).front(), 128.0f);
}

TEST_F (DataListenerTest, DoubleFramesAreConvertedToFloat)
{
    subscribe ("levels", 64, false);
    subscribe ("wave", 64, true);

    auto frames = makeFrames<double> (2, 0, 64, rampSample);
    // With 2 channels, index 2 is channel 0 of frame 1. Its value 0.1 shows up as 0.1f in the full
    // data once the doubles are converted.
    frames[2] = 0.1;   // channel 0 of frame 1
    feed (listener, frames, 2);

    auto levels = received ("levels");
    ASSERT_EQ (levels.size(), 1u);
    // Channel 1's maximum over frames 0 to 63 comes from frame 0, which gives -0.
    EXPECT_EQ (floatsOf (levels[0]["max"]), (std::vector<float> { 63.0f, -0.0f }));

    // received already drained the queue for both subscriptions, so the wave records are read from
    // the view without draining again.
    auto wave = view.messagesOfType ("wave");
    ASSERT_EQ (wave.size(), 1u);
    EXPECT_EQ (floatsOf (wave[0]["data"][0])[1], 0.1f);
}

// The block's channel count and the monitor's may differ: only the channels
// both have are read or written.
TEST_F (DataListenerTest, BlocksWithOtherChannelCounts)
{
    subscribe ("levels", 64, false, 2);
    subscribe ("wave", 64, true, 2);

    auto wide = makeFrames (4, 0, 64, rampSample);
    // Only the first two of the four channels are read, so the first record's minima are 0 and
    // -63.
    feed (listener, wide, 4);

    auto narrow = makeFrames (1, 64, 64, rampSample);
    // The mono block carries frames 64 to 127. Channel 0 has a maximum of 127 and its data starts
    // with 64.
    feed (listener, narrow, 1);

    auto none = std::vector<float>();
    kit::buffer::InterleavedView<float> empty { none.data(), 0, 0, 64 };
    // A zero-channel view of 64 frames still counts toward the period and completes a third record
    // for each subscription.
    listener.process (empty);

    auto levels = received ("levels");
    ASSERT_EQ (levels.size(), 3u);
    EXPECT_EQ (floatsOf (levels[0]["min"]), (std::vector<float> { 0.0f, -63.0f }));
    EXPECT_EQ (floatsOf (levels[1]["max"]).front(), 127.0f);

    auto wave = view.messagesOfType ("wave");
    ASSERT_EQ (wave.size(), 3u);

    for (auto& w : wave)
        EXPECT_EQ (w["data"].size(), 2u);

    EXPECT_EQ (floatsOf (wave[1]["data"][0])[0], 64.0f);
}

TEST_F (DataListenerTest, EachSubscriptionGetsItsOwnRecords)
{
    // Two identical subscriptions are kept apart. Each gets 400 / 100 = 4 records, so 8 have reply
    // type "a", and "b" gets 400 / 200 = 2.
    subscribe ("a", 100, false);
    subscribe ("a", 100, false);
    subscribe ("b", 200, false);

    auto frames = makeFrames (2, 0, 400, rampSample);
    feed (listener, frames, 2);

    EXPECT_EQ (received ("a").size(), 8u);
    EXPECT_EQ (view.messagesOfType ("b").size(), 2u);
}

TEST_F (DataListenerTest, RecordsForAViewThatLeftAreSkipped)
{
    auto other = std::make_unique<RecordingView> (patch);
    RendererEndpointListeners::addLevelMonitor (listener, RendererAudioLevelMonitor::create (*other, "s", "gone", 64, false, 2),
                                                processLock);

    auto frames = makeFrames (2, 0, 64, rampSample);
    feed (listener, frames, 2);

    // Only the view's entry in the patch's view list is removed, not the view itself. This way its
    // messages can still be checked after the queued records are drained.
    trel::PatchTestAccess::viewList (patch).erase (std::find (trel::PatchTestAccess::viewList (patch).begin(), trel::PatchTestAccess::viewList (patch).end(), other.get()));
    EXPECT_TRUE (drainClientEvents (patch));
    // Neither view receives anything: the record addressed to the removed view is dropped, and the
    // fixture view never subscribed.
    EXPECT_TRUE (other->messages.empty());
    EXPECT_TRUE (view.messages.empty());
}

TEST_F (DataListenerTest, CustomSourceSeesTheFramesFirst)
{
    struct Source : trel::Patch::CustomAudioSource
    {
        std::vector<float> seen;
        void prepare (double) override {}
        void process (const kit::buffer::InterleavedView<float>& v) override
        {
            // The source copies numFrames * stride samples before it writes 42 into the first
            // sample. The write goes through the view's data pointer, which the const view leaves
            // writable.
            seen.assign (v.data, v.data + v.numFrames * v.stride);
            v.data[0] = 42.0f;
        }
        void process (const kit::buffer::InterleavedView<double>&) override {}
    };

    auto source = std::make_shared<Source>();
    RendererDataListener withSource (patch.getClientEventQueue(), source);
    RendererEndpointListeners::addLevelMonitor (withSource, RendererAudioLevelMonitor::create (view, "s", "lv", 64, false, 1),
                                                processLock);

    auto frames = makeFrames (1, 0, 64, rampSample);
    feed (withSource, frames, 1);

    EXPECT_EQ (source->seen.size(), 64u);
    // The copy shows the original value, 0, so the source runs before anything changed the block.
    EXPECT_EQ (source->seen[0], 0.0f);

    auto levels = received ("lv");
    ASSERT_EQ (levels.size(), 1u);
    EXPECT_EQ (floatsOf (levels[0]["max"]), std::vector<float> { 63.0f });
    // The level monitor sees 42 at frame 0, so the minimum over frames 0 to 63 becomes 1 and the
    // maximum stays 63.
    EXPECT_EQ (floatsOf (levels[0]["min"]), std::vector<float> { 1.0f });   // the source's change is seen
}

TEST_F (DataListenerTest, ProcessAllocatesNothing)
{
    subscribe ("levels", 64, false);
    subscribe ("wave", 100, true);
    subscribe ("big", 4000, true);

    auto floats = makeFrames (2, 0, 512, rampSample);
    auto doubles = makeFrames<double> (2, 0, 512, rampSample);
    auto wide = makeFrames (6, 0, 512, rampSample);

    // The counter starts after the frames are built, so only allocations made while processing are
    // counted.
    allocation_test::AllocationCounter counter;

    // Enough blocks to fill the queue, so dropped records are covered as well.
    for (int i = 0; i < 200; ++i)
    {
        feed (listener, floats, 2);
        feed (listener, doubles, 2);
        feed (listener, wide, 6);
    }

    counter.stop();
    EXPECT_EQ (counter.count(), 0u);
}

//==============================================================================
// Subscriptions through the patch, on the installed tape renderer.
struct Subscriptions : public ::testing::Test
{
    trel::Patch patch;
    std::shared_ptr<trel::Patch::PatchRenderer> renderer;
    std::unique_ptr<RecordingView> view;

    void SetUp() override
    {
        // Installs a renderer with the tape engine, which must leave the patch playable before any
        // subscription is made.
        renderer = installRenderer (patch, makeTapeEngine());
        ASSERT_TRUE (patch.canPlay());
        view = std::make_unique<RecordingView> (patch);
    }

    void TearDown() override
    {
        // The view is released before the patch is unloaded.
        view.reset();
        patch.unload();
    }

    std::vector<std::unique_ptr<RendererAudioLevelMonitor>>& monitorsOf (const char* id)
    {
        // at throws for an endpoint that has no data listener.
        return renderer->endpointListeners.dataListeners.at (id)->levelMonitors;
    }

    /// Runs blocks of the host's audio through the performer as the audio callback does.
    void process (uint32_t numBlocks, uint32_t blockSize = 512)
    {
        kit::buffer::ChannelArrayBuffer<float> buffer (2, blockSize);
        trel::AudioMIDIPerformer::MIDIOutputHandler noMIDI;

        for (uint32_t b = 0; b < numBlocks; ++b)
        {
            for (uint32_t f = 0; f < blockSize; ++f)
            {
                // Channel 0 is a half-amplitude sine over the global frame number, and channel 1
                // is its negation. The same view serves as input and output.
                buffer.getSample (0, f) = 0.5f * std::sin (0.01f * static_cast<float> (b * blockSize + f));
                buffer.getSample (1, f) = -buffer.getSample (0, f);
            }

            auto v = buffer.getView();
            // Processing holds processLock as the audio callback does, the lock that subscription
            // changes also take.
            std::lock_guard<std::mutex> lock (renderer->processLock);
            ASSERT_TRUE (renderer->performer->process ({ v, v, {}, noMIDI }));
        }
    }
};

TEST_F (Subscriptions, DataListenersForEveryStream)
{
    auto& listeners = renderer->endpointListeners.dataListeners;
    // The tape engine has exactly the two stream endpoints audioIn and audioOut, each with a data
    // listener, and nothing watches events yet.
    EXPECT_EQ (listeners.size(), 2u);
    EXPECT_TRUE (listeners.contains ("audioIn"));
    EXPECT_TRUE (listeners.contains ("audioOut"));
    EXPECT_TRUE (renderer->endpointListeners.eventMonitors.empty());
}

TEST_F (Subscriptions, KindsOfSubscription)
{
    // A granularity of 0 becomes 500. The event endpoint "drive" gets an event monitor, and the
    // unknown endpoint "nothing" gets nothing.
    patch.startEndpointData (*view, "audioOut", "out_levels", 0, false);
    patch.startEndpointData (*view, "audioIn", "in_wave", 256, true);
    patch.startEndpointData (*view, "drive", "drive_events", 500, false);
    patch.startEndpointData (*view, "nothing", "x", 500, false);

    ASSERT_EQ (monitorsOf ("audioOut").size(), 1u);
    auto& levels = *monitorsOf ("audioOut").front();
    EXPECT_EQ (levels.view, view.get());
    EXPECT_EQ (levels.viewNumber, view->viewNumber);
    EXPECT_EQ (levels.endpointID, "audioOut");
    EXPECT_EQ (levels.replyType, "out_levels");
    EXPECT_FALSE (levels.fullAudioData);
    EXPECT_EQ (levels.granularity, 500u);
    EXPECT_EQ (levels.buffer.getNumChannels(), 2u);

    ASSERT_EQ (monitorsOf ("audioIn").size(), 1u);
    EXPECT_TRUE (monitorsOf ("audioIn").front()->fullAudioData);
    EXPECT_EQ (monitorsOf ("audioIn").front()->buffer.getNumFrames(), 256u);

    auto& events = renderer->endpointListeners.eventMonitors;
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0]->view, view.get());
    EXPECT_EQ (events[0]->endpointID, "drive");
    EXPECT_EQ (events[0]->replyType, "drive_events");
    EXPECT_FALSE (events[0]->isMIDI);
}

TEST_F (Subscriptions, LevelsOfTheTapeOutput)
{
    patch.startEndpointData (*view, "audioOut", "levels", 500, false);
    // Four blocks of 512 frames complete four 500-frame level periods.
    process (4);

    EXPECT_TRUE (drainClientEvents (patch));
    auto records = view->messagesOfType ("levels");
    ASSERT_EQ (records.size(), 4u);

    for (auto& r : records)
    {
        auto minimum = floatsOf (r["min"]), maximum = floatsOf (r["max"]);
        ASSERT_EQ (minimum.size(), 2u);
        ASSERT_EQ (maximum.size(), 2u);

        for (int c = 0; c < 2; ++c)
            EXPECT_LE (minimum[c], maximum[c]);
    }
}

TEST_F (Subscriptions, FullDataOfTheTapeInput)
{
    patch.startEndpointData (*view, "audioIn", "wave", 256, true);
    // Two blocks of 512 frames give 1024 frames, which is four full blocks of 256.
    process (2);

    EXPECT_TRUE (drainClientEvents (patch));
    auto records = view->messagesOfType ("wave");
    ASSERT_EQ (records.size(), 4u);

    for (auto& r : records)
    {
        ASSERT_EQ (r["data"].size(), 2u);
        EXPECT_EQ (r["data"][0].size(), 256u);
        EXPECT_EQ (r["data"][1].size(), 256u);
    }

    // The host's input as the performer saw it.
    EXPECT_FLOAT_EQ (records[0]["data"][0][1].getFloat32(), 0.5f * std::sin (0.01f));
    EXPECT_FLOAT_EQ (records[0]["data"][1][1].getFloat32(), -0.5f * std::sin (0.01f));
}

TEST_F (Subscriptions, LargestFullDataBlocksAreDelivered)
{
    patch.startEndpointData (*view, "audioOut", "wave", 8192, true);
    ASSERT_EQ (monitorsOf ("audioOut").size(), 1u);
    // The granularity is read from the monitor, since a stereo request for 8192 is cut to what
    // fits.
    const auto frames = monitorsOf ("audioOut").front()->granularity;

    // Each block's records are drained before the next, as the message thread
    // keeps up with the audio.
    for (int i = 0; i < 40; ++i)   // 20480 frames
    {
        process (1);
        EXPECT_TRUE (drainClientEvents (patch));
    }

    auto records = view->messagesOfType ("wave");
    // 40 blocks of 512 give 20480 frames, and only whole blocks are sent, so the count is 20480
    // divided by the granularity, rounded down.
    EXPECT_EQ (records.size(), 20480u / frames);

    for (auto& r : records)
        EXPECT_EQ (r["data"][0].size(), frames);
}

TEST_F (Subscriptions, StopRemovesEveryMatchingSubscription)
{
    patch.startEndpointData (*view, "audioOut", "a", 500, false);
    patch.startEndpointData (*view, "audioOut", "a", 500, false);
    patch.startEndpointData (*view, "audioOut", "b", 500, false);
    patch.startEndpointData (*view, "drive", "a", 500, false);
    patch.startEndpointData (*view, "drive", "a", 500, false);

    auto other = std::make_unique<RecordingView> (patch);
    patch.startEndpointData (*other, "audioOut", "a", 500, false);

    // Every subscription of this view with this endpoint and reply type is removed. Other reply
    // types and other views' subscriptions stay, in their order.
    patch.stopEndpointData (*view, "audioOut", "a");
    ASSERT_EQ (monitorsOf ("audioOut").size(), 2u);
    EXPECT_EQ (monitorsOf ("audioOut")[0]->replyType, "b");
    EXPECT_EQ (monitorsOf ("audioOut")[1]->view, other.get());
    EXPECT_EQ (renderer->endpointListeners.eventMonitors.size(), 2u);

    patch.stopEndpointData (*view, "drive", "a");
    EXPECT_TRUE (renderer->endpointListeners.eventMonitors.empty());

    // Unknown endpoints and reply types are ignored.
    patch.stopEndpointData (*view, "unknown", "a");   // nothing to do
    patch.stopEndpointData (*view, "audioOut", "zzz");
    EXPECT_EQ (monitorsOf ("audioOut").size(), 2u);

    // A view that leaves takes all its subscriptions with it.
    patch.startEndpointData (*other, "drive", "e", 500, false);
    // Destroying a view removes its stream and event subscriptions.
    other.reset();
    ASSERT_EQ (monitorsOf ("audioOut").size(), 1u);
    EXPECT_EQ (monitorsOf ("audioOut")[0]->view, view.get());
    EXPECT_TRUE (renderer->endpointListeners.eventMonitors.empty());
}

TEST (SubscriptionKinds, MIDIValueAndUnconnectedEndpoints)
{
    trel::Patch patch;
    auto recording = std::make_shared<Recording>();
    auto renderer = installRenderer (patch, makeRecordingEngine ({
        { "midiIn",   "event",  midiType,    true },
        { "level",    "value",  float32Type, true },
        { "note",     "event",  R"({"type": "object", "class": "Note", "members": {"pitch": {"type": "int32"}}})", true },
        { "midiOut",  "event",  midiType,    false },
        { "audioOut", "stream", stereoFloat, false },
    }, recording));
    RecordingView view (patch);

    patch.startEndpointData (view, "midiIn", "m", 500, false);
    patch.startEndpointData (view, "note", "n", 500, false);
    patch.startEndpointData (view, "midiOut", "o", 500, false);
    // Event endpoints get event monitors, flagged as MIDI when their type is midiType. The value
    // endpoint gets no monitor.
    patch.startEndpointData (view, "level", "v", 500, false);   // a value endpoint: nothing

    auto& events = renderer->endpointListeners.eventMonitors;
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (events[0]->endpointID, "midiIn");
    EXPECT_TRUE (events[0]->isMIDI);
    EXPECT_EQ (events[1]->endpointID, "note");
    EXPECT_FALSE (events[1]->isMIDI);
    EXPECT_EQ (events[2]->endpointID, "midiOut");
    EXPECT_TRUE (events[2]->isMIDI);

    // A stream endpoint without a data listener takes no subscription.
    renderer->endpointListeners.dataListeners.erase ("audioOut");
    patch.startEndpointData (view, "audioOut", "a", 500, false);
    EXPECT_EQ (events.size(), 3u);
}

TEST_F (Subscriptions, NothingWithoutARenderer)
{
    // The fixture still holds the renderer, so its monitor list can be checked after the patch
    // lets it go.
    patch.unload();
    ASSERT_EQ (patch.getRenderer(), nullptr);

    patch.startEndpointData (*view, "audioOut", "a", 500, false);
    patch.stopEndpointData (*view, "audioOut", "a");
    patch.removeViewFromRenderer (*view);
    EXPECT_TRUE (monitorsOf ("audioOut").empty());
}

// The audio thread processes (and so reads the monitor lists under the
// renderer's lock) while the message thread adds and removes subscriptions and
// drains the records to the views. Meant for the thread sanitizer build.
TEST_F (Subscriptions, ProcessingWhileSubscriptionsChange)
{
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    // The audio thread plays at most two blocks per step of the message thread,
    // so a slow (sanitized) message thread meets the same amount of work as a
    // fast one instead of an ever fuller queue to drain at every step.
    std::atomic<int> allowedBlocks { 1 };

    std::thread audio ([&]
    {
        kit::buffer::ChannelArrayBuffer<float> buffer (2, 256);
        trel::AudioMIDIPerformer::MIDIOutputHandler noMIDI;

        while (! stop)
        {
            // The audio thread waits while it has played every block allowed so far, which ties
            // its pace to the message thread's steps.
            if (blocks.load() >= allowedBlocks.load())
            {
                std::this_thread::sleep_for (std::chrono::microseconds (100));
                continue;
            }

            auto v = buffer.getView();
            {
                std::lock_guard<std::mutex> lock (renderer->processLock);
                renderer->performer->process ({ v, v, {}, noMIDI });
            }
            // Dispatch is triggered after each block so that queued records reach the message
            // thread while subscriptions change.
            patch.getClientEventQueue().triggerDispatchIfRecordsPending();
            ++blocks;
        }
    });

    std::mt19937 random (1234);
    std::vector<std::unique_ptr<RecordingView>> views;
    patch.startEndpointData (*view, "audioOut", "levels", 64, false);
    // The test waits for the first block, so the audio thread is running before subscriptions
    // start changing.
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return blocks.load() > 0; }));

    for (int i = 0; i < 2000; ++i)
    {
        auto choice = random() % 6;
        const char* endpoint = (random() % 2) ? "audioOut" : "audioIn";
        auto reply = "r" + std::to_string (random() % 3);

        // One random draw picks the action. At most four extra views exist, choice 3 subscribes
        // the event endpoint "drive", and choices 4 and 5 subscribe a stream with a granularity
        // from 64 to 575 and random full data.
        if (choice == 0 && views.size() < 4)
            views.push_back (std::make_unique<RecordingView> (patch));
        else if (choice == 1 && ! views.empty())
            views.erase (views.begin() + static_cast<long> (random() % views.size()));
        else if (choice == 2)
            patch.stopEndpointData (*view, endpoint, reply);
        else if (choice == 3)
            patch.startEndpointData (*view, "drive", reply, 0, false);
        else
        {
            auto* v = views.empty() ? view.get() : views[random() % views.size()].get();
            patch.startEndpointData (*v, endpoint, reply, 64 + random() % 512, random() % 2 == 0);
        }

        // Two more blocks are allowed for each step, then pending messages are dispatched.
        allowedBlocks += 2;
        kit::messageloop::dispatchPending (10);
    }

    // More than 100 blocks are played before the audio thread is stopped and joined.
    kit::messageloop::pumpUntil ([&] { return blocks.load() > 100; });
    stop = true;
    audio.join();

    views.clear();
    EXPECT_TRUE (drainClientEvents (patch));
    // Stops only use reply types r0 to r2, so the first "levels" subscription survives and the
    // fixture view must have received records.
    EXPECT_FALSE (view->messages.empty());
}

} // namespace
