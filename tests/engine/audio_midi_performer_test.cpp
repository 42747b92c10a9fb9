/*
 * Tests AudioMIDIPerformer against a fake engine from the performer fixture, which records every
 * call the bridge makes on its performer (name, handle, number, payload) in FakeState and serves
 * scripted output samples, output events and failures. Each test declares endpoints, builds the
 * bridge through a lambda on the Builder, runs host blocks, and then checks the call log and the
 * host buffer. The call log gives the piece sizes, the order of setBlockSize, setInputFrames,
 * addInputEvent, advance and copyOutputFrames, and which records reached the performer before
 * which advance. Untouched host samples read -7, so a test can tell a cleared channel from one
 * nothing wrote.
 */
#include "engine/support/performer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace fake;
using trel::AudioMIDIPerformer;

namespace
{

// One entry per setBlockSize call, in order; since each piece sets its size once, this is the list
// of piece sizes the bridge cut a block into.
std::vector<uint32_t> blockSizes (const FakeState& s)
{
    std::vector<uint32_t> sizes;

    for (auto* c : s.callsNamed ("setBlockSize"))
        sizes.push_back (c->number);

    return sizes;
}

// The recorded calls of one kind, up to the first advance after `skipAdvances` advances.
std::vector<const Call*> callsBeforeAdvance (const FakeState& s, std::string_view what, int skipAdvances = 0)
{
    // Collects the calls named `what` that lie between the skipAdvances-th advance and the next
    // one. For the log "event A, advance, event B, advance", skip 0 gives A and skip 1 gives B. If
    // there are fewer advances, collection runs to the end of the log.
    std::vector<const Call*> result;
    int advances = 0;

    for (auto& c : s.calls)
    {
        // The post-increment compares the count before this advance, so the advance that closes
        // the wanted stretch breaks the loop, and earlier advances only move the count forward.
        if (c.what == "advance" && advances++ == skipAdvances)
            break;

        if (advances == skipAdvances && c.what == what)
            result.push_back (&c);
    }

    return result;
}

struct MIDIBytes
{
    std::vector<uint8_t> bytes;
    // Returns a non-owning view of `bytes`, so the MIDIBytes must outlive every message array
    // built from it.
    MIDIMessage view() const   { return { bytes.data(), static_cast<uint32_t> (bytes.size()) }; }
};

struct ReceivedMIDI
{
    uint32_t frame;
    std::vector<uint8_t> bytes;
    bool operator== (const ReceivedMIDI&) const = default;
};

std::vector<uint8_t> wordBytes (uint32_t v)
{
    std::vector<uint8_t> b (4);
    // Host byte order, so the fake's payload reads back as the same int32 the performer would have
    // written.
    std::memcpy (b.data(), &v, 4);
    return b;
}

} // namespace

//==============================================================================
// Output wiring: endpoint shapes x host channels -> exact host buffers.

struct OutputWire
{
    // endpointChannels[i] is routed to hostChannels[i]. Repeating an endpoint channel fans it out,
    // and repeating a host channel sums into it.
    std::string endpoint;
    std::vector<uint32_t> endpointChannels, hostChannels;
    bool listener = false;
};

struct ChannelExpectation
{
    // Each term names an endpoint handle and channel whose fake sample is added into this host
    // channel.
    std::vector<std::pair<EndpointHandle, uint32_t>> terms;   // empty: silence
    bool untouched = false;
};

struct OutputCase
{
    const char* name;
    std::vector<EndpointSpec> outputs;
    std::vector<OutputWire> wires;
    uint32_t hostChannels;
    std::vector<ChannelExpectation> expected;
};

class OutputWiring : public PerformerFixture, public ::testing::WithParamInterface<OutputCase> {};

TEST_P (OutputWiring, HostChannelsHoldExactlyWhatTheWiringSays)
{
    auto& c = GetParam();

    for (auto& o : c.outputs)
    {
        state->endpoints.push_back (o);
        auto h = handleOf (o.id);
        // The type JSON alone sets the fake stream's channel count and precision, so the specs in
        // the table decide what the bridge reads.
        bool isDouble = o.typeJSON == float64Type || o.typeJSON == stereoDouble;
        uint32_t channels = (o.typeJSON == stereoFloat || o.typeJSON == stereoDouble) ? 2 : 1;
        state->outputStreams[h] = { channels, isDouble };
    }

    std::vector<std::shared_ptr<RecordingListener>> listeners;

    build ([&] (AudioMIDIPerformer::Builder& b)
    {
        for (auto& w : c.wires)
        {
            auto d = details (b, w.endpoint);
            auto channels = trel::getNumFloatChannelsInStream (d);
            std::shared_ptr<RecordingListener> listener;

            if (w.listener)
                listeners.push_back (listener = std::make_shared<RecordingListener>());

            // The copy's precision follows the endpoint's first data type, as a real host wiring
            // would choose it.
            if (trel::isFloat32 (d.dataTypes.front()))
                b.addOutputCopyFunction<float> (b.getEndpointHandle (d), channels, w.endpointChannels, w.hostChannels, listener);
            else
                b.addOutputCopyFunction<double> (b.getEndpointHandle (d), channels, w.endpointChannels, w.hostChannels, listener);
        }
    });

    constexpr uint32_t numFrames = 64;
    auto buffer = makeBuffer (c.hostChannels, numFrames);
    ASSERT_TRUE (run (buffer));

    // Guards the table itself: a case must describe every host channel, no more and no fewer.
    ASSERT_EQ (c.expected.size(), c.hostChannels);

    for (uint32_t ch = 0; ch < c.hostChannels; ++ch)
    {
        for (uint32_t f = 0; f < numFrames; ++f)
        {
            float expected = 0;

            // Starting from -7 instead of 0 would mean the bridge neither cleared nor wrote the
            // channel.
            if (c.expected[ch].untouched)
                expected = -7.0f;

            // Terms are added in table order and compared with exact float equality, so a summed
            // channel must match the bridge's sum bit for bit.
            for (auto [h, endpointChannel] : c.expected[ch].terms)
                expected += FakeState::outputSample (h, endpointChannel, f);

            ASSERT_EQ (buffer.getSample (ch, f), expected) << "channel " << ch << " frame " << f;
        }
    }

    // One listener callback per wire for one block of 64 frames, whether or not host channels were
    // written.
    for (auto& l : listeners)
        EXPECT_EQ (l->seen.size(), 1u);
}

// The trailing false marks each spec as an output, as addEndpoint's last argument does elsewhere
// in this file.
static const std::vector<EndpointSpec> stereoOut { { "out", "stream", stereoFloat, false } };
static const std::vector<EndpointSpec> monoOut { { "out", "stream", float32Type, false } };
static const std::vector<EndpointSpec> twoMonoOuts { { "a", "stream", float32Type, false }, { "b", "stream", float32Type, false } };

// Each case's expected list has one entry per host channel, and an empty entry means the channel
// must read 0. The last four cases wire host channels past the block's width and expect no write
// there and no crash.
INSTANTIATE_TEST_SUITE_P (Table, OutputWiring, ::testing::Values (
    OutputCase { "StereoOnTwoChannels", stereoOut, { { "out", { 0, 1 }, { 0, 1 } } }, 2,
                 { { { { 1, 0 } } }, { { { 1, 1 } } } } },
    OutputCase { "StereoOnFourChannelsClearsTheRest", stereoOut, { { "out", { 0, 1 }, { 0, 1 } } }, 4,
                 { { { { 1, 0 } } }, { { { 1, 1 } } }, {}, {} } },
    OutputCase { "StereoSummedIntoOneChannel", stereoOut, { { "out", { 0, 1 }, { 0, 0 } } }, 1,
                 { { { { 1, 0 }, { 1, 1 } } } } },
    OutputCase { "TwoMonosSummedIntoOneChannel", twoMonoOuts, { { "a", { 0 }, { 0 } }, { "b", { 0 }, { 0 } } }, 1,
                 { { { { 1, 0 }, { 2, 0 } } } } },
    OutputCase { "MonoOneToOne", monoOut, { { "out", { 0 }, { 0 } } }, 1,
                 { { { { 1, 0 } } } } },
    OutputCase { "MonoFanOut", monoOut, { { "out", { 0, 0 }, { 0, 1 } } }, 2,
                 { { { { 1, 0 } } }, { { { 1, 0 } } } } },
    OutputCase { "MonoFanOutOnSixChannels", monoOut, { { "out", { 0, 0 }, { 0, 1 } } }, 6,
                 { { { { 1, 0 } } }, { { { 1, 0 } } }, {}, {}, {}, {} } },
    OutputCase { "DoubleStereoIsConverted", { { "out", "stream", stereoDouble, false } }, { { "out", { 0, 1 }, { 0, 1 } } }, 2,
                 { { { { 1, 0 } } }, { { { 1, 1 } } } } },
    OutputCase { "DoubleMonoUsesTheGeneralCopy", { { "out", "stream", float64Type, false } }, { { "out", { 0 }, { 0 } } }, 1,
                 { { { { 1, 0 } } } } },
    OutputCase { "ListenerOnlyLeavesTheHostSilent", stereoOut, { { "out", {}, {}, true } }, 2,
                 { {}, {} } },
    OutputCase { "NoOutputsMeansSilence", {}, {}, 3,
                 { {}, {}, {} } },
    OutputCase { "GapInTheUsedChannelsIsCleared", twoMonoOuts, { { "a", { 0 }, { 0 } }, { "b", { 0 }, { 2 } } }, 4,
                 { { { { 1, 0 } } }, {}, { { { 2, 0 } } }, {} } },
    // Hosts with fewer channels than the wiring expects: nothing is written past them.
    OutputCase { "StereoWiredToTwoButTheBlockHasOne", stereoOut, { { "out", { 0, 1 }, { 0, 1 } } }, 1,
                 { { { { 1, 0 } } } } },
    OutputCase { "DirectMonoToAMissingChannel", monoOut, { { "out", { 0 }, { 1 }, true } }, 1,
                 { {} } },
    OutputCase { "AddToAMissingChannel", twoMonoOuts, { { "a", { 0 }, { 3 } }, { "b", { 0 }, { 3 } } }, 2,
                 { {}, {} } },
    OutputCase { "NoHostChannelsAtAll", stereoOut, { { "out", { 0, 1 }, { 0, 1 }, true } }, 0,
                 {} }
), [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (PerformerFixture, DirectMonoLetsThePerformerWriteIntoTheHostChannel)
{
    addEndpoint ("out", "stream", float32Type, false);
    state->outputStreams[handleOf ("out")] = { 1, false };
    auto listener = std::make_shared<RecordingListener>();

    build ([&] (AudioMIDIPerformer::Builder& b)
    {
        // Endpoint channel 0 goes to host channel 1, leaving host channel 0 to be cleared.
        b.addOutputCopyFunction<float> (handleOf ("out"), 1, std::vector<uint32_t> { 0 }, std::vector<uint32_t> { 1 }, listener);
    });

    auto buffer = makeBuffer (2, 16);
    ASSERT_TRUE (run (buffer));
    ASSERT_EQ (listener->seen.size(), 1u);
    // The listener's pointer is host channel 1's own memory with stride 1, so the performer wrote
    // straight into the host buffer and no scratch copy happened.
    EXPECT_EQ (listener->seen[0].data, buffer.getChannel (1));
    EXPECT_EQ (listener->seen[0].stride, 1u);
    EXPECT_EQ (listener->seen[0].numChannels, 1u);
    EXPECT_EQ (listener->seen[0].numFrames, 16u);
}

TEST_F (PerformerFixture, ListenersSeeTheEndpointsFramesInterleavedAtItsPrecision)
{
    addEndpoint ("out", "stream", stereoDouble, false);
    state->outputStreams[handleOf ("out")] = { 2, true };
    auto listener = std::make_shared<RecordingListener>();

    build ([&] (AudioMIDIPerformer::Builder& b)
    {
        b.addOutputCopyFunction<double> (handleOf ("out"), 2, std::vector<uint32_t> { 0, 1 }, std::vector<uint32_t> { 0, 1 }, listener);
    });

    auto buffer = makeBuffer (2, 3);
    ASSERT_TRUE (run (buffer));
    ASSERT_EQ (listener->seen.size(), 1u);
    auto& s = listener->seen[0];
    EXPECT_TRUE (s.isDouble);
    EXPECT_EQ (s.stride, 2u);
    EXPECT_EQ (s.numChannels, 2u);
    // Frames are interleaved, channel 0 then channel 1 for each frame, and reported as double.
    EXPECT_EQ (s.samples, (std::vector<float> { 1000, 1100, 1001, 1101, 1002, 1102 }));
}

//==============================================================================
// Input wiring.

struct InputFixture : public PerformerFixture
{
    // Shared by every input test, so each one can check what the listener saw after the single
    // wired input.
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();

    void wireStereoInput (std::vector<uint32_t> host, std::vector<uint32_t> endpoint)
    {
        addEndpoint ("in", "stream", stereoFloat);

        build ([&] (AudioMIDIPerformer::Builder& b)
        {
            // Host channel host[i] feeds endpoint channel endpoint[i] of the stereo "in" stream.
            b.connectAudioInputTo (host, details (b, "in"), endpoint, listener);
        });
    }

    // Each sample encodes its source as (channel + 1) * 1000 + frame: channel 1, frame 2 holds
    // 2002, so any misrouting is visible in the value.
    static HostBuffer rampBuffer (uint32_t channels, uint32_t frames)
    {
        HostBuffer b (channels, frames);

        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t f = 0; f < frames; ++f)
                b.getSample (c, f) = static_cast<float> ((c + 1) * 1000 + f);

        return b;
    }

    std::vector<float> lastInputFrames() const
    {
        auto calls = state->callsNamed ("setInputFrames");
        std::vector<float> result;

        // The payload holds floats of 4 bytes each, so the sample count is the byte count divided
        // by 4.
        if (! calls.empty())
            for (size_t i = 0; i < calls.back()->data.size() / 4; ++i)
                result.push_back (calls.back()->get<float> (i));

        return result;
    }
};

TEST_F (InputFixture, HostChannelsAreInterleavedIntoTheEndpoint)
{
    wireStereoInput ({ 0, 1 }, { 0, 1 });
    auto buffer = rampBuffer (2, 3);
    ASSERT_TRUE (run (buffer));

    // Host channels are interleaved frame by frame into the endpoint, matching the stream's stereo
    // layout.
    auto expected = std::vector<float> { 1000, 2000, 1001, 2001, 1002, 2002 };
    EXPECT_EQ (lastInputFrames(), expected);
    EXPECT_EQ (state->callsNamed ("setInputFrames").back()->handle, handleOf ("in"));
    EXPECT_EQ (state->callsNamed ("setInputFrames").back()->number, 3u);

    ASSERT_EQ (listener->seen.size(), 1u);
    EXPECT_EQ (listener->seen[0].samples, expected);
    EXPECT_EQ (listener->seen[0].stride, 2u);
}

TEST_F (InputFixture, OneHostChannelCanFeedBothEndpointChannels)
{
    // Host channel 0 is listed twice, so each of its samples appears in both endpoint channels.
    wireStereoInput ({ 0, 0 }, { 0, 1 });
    auto buffer = rampBuffer (1, 2);
    ASSERT_TRUE (run (buffer));
    EXPECT_EQ (lastInputFrames(), (std::vector<float> { 1000, 1000, 1001, 1001 }));
}

TEST_F (InputFixture, AHostBlockWithFewerChannelsFeedsSilenceNotStaleOrForeignData)
{
    wireStereoInput ({ 0, 1 }, { 0, 1 });

    auto wide = rampBuffer (2, 4);
    // The first block leaves host channel 1's ramp in the bridge's interleave scratch.
    ASSERT_TRUE (run (wide));   // leaves 2000... in the scratch's second channel

    auto narrow = rampBuffer (1, 4);
    ASSERT_TRUE (run (narrow));
    // The narrow block has no channel 1, so the second endpoint channel must read 0 and not the
    // 2000s left over from the wide block.
    EXPECT_EQ (lastInputFrames(), (std::vector<float> { 1000, 0, 1001, 0, 1002, 0, 1003, 0 }));
}

TEST_F (InputFixture, AnEndpointChannelThatNoHostChannelFeedsIsSilent)
{
    // Only endpoint channel 1 is fed, from host channel 0; channel 0 must be zero even though the
    // host block has a second channel.
    wireStereoInput ({ 0 }, { 1 });
    auto buffer = rampBuffer (2, 2);
    ASSERT_TRUE (run (buffer));
    EXPECT_EQ (lastInputFrames(), (std::vector<float> { 0, 1000, 0, 1001 }));
}

TEST_F (PerformerFixture, EndpointsWithoutFloatChannelsGetNoCopyFunction)
{
    // An int32 vector carries no float channels.
    addEndpoint ("in", "stream", R"({"type": "vector", "element": {"type": "int32"}, "size": 2})");

    build ([&] (AudioMIDIPerformer::Builder& b)
    {
        b.connectAudioInputTo (std::vector<uint32_t> { 0 }, details (b, "in"), std::vector<uint32_t> { 0 }, nullptr);
    });

    // With no float channels, no pre-render copy is installed at all.
    EXPECT_TRUE (performer->preRenderFunctions.empty());
}

TEST_F (PerformerFixture, EachPieceCallsThePerformerInTheAgreedOrder)
{
    addEndpoint ("in", "stream", stereoFloat);
    addEndpoint ("gain", "event", float32Type);
    addEndpoint ("out", "stream", stereoFloat, false);
    state->outputStreams[handleOf ("out")] = { 2, false };

    build ([&] (AudioMIDIPerformer::Builder& b)
    {
        b.connectAudioInputTo (std::vector<uint32_t> { 0, 1 }, details (b, "in"), std::vector<uint32_t> { 0, 1 }, nullptr);
        b.addOutputCopyFunction<float> (handleOf ("out"), 2, std::vector<uint32_t> { 0, 1 }, std::vector<uint32_t> { 0, 1 }, nullptr);
    });

    // Posted before the block, so it must appear between the input frames and the advance.
    ASSERT_TRUE (performer->postEvent (handleOf ("gain"), kit::value::createFloat32 (0.5f), 0));
    auto buffer = makeBuffer (2, 100);
    ASSERT_TRUE (run (buffer));

    // For one 100-frame block the log holds exactly these five calls: the block size first, then
    // input frames and queued events, the advance, and finally the output copy.
    EXPECT_EQ (state->callNames(), (std::vector<std::string> { "setBlockSize", "setInputFrames", "addInputEvent",
                                                               "advance", "copyOutputFrames" }));
    EXPECT_EQ (performer->totalFramesProcessed, 100u);
}

//==============================================================================
// Chunking and MIDI.

struct MIDIFixture : public PerformerFixture
{
    std::vector<ReceivedMIDI> received;
    // Records each message with the frame the bridge reports it at, copying the bytes because the
    // message view is only valid during the call.
    MIDIOutputHandler handler = [this] (uint32_t frame, kit::midi::Message m)
    {
        received.push_back ({ frame, std::vector<uint8_t> (m.data, m.data + m.length) });
    };

    // One MIDI input plus numMIDIOutputs output endpoints named midiOut0, midiOut1 and so on.
    void buildWithMIDI (int numMIDIOutputs = 1)
    {
        addEndpoint ("midiIn", "event", midiType);

        for (int i = 0; i < numMIDIOutputs; ++i)
            addEndpoint ("midiOut" + std::to_string (i), "event", midiType, false);

        build ([&] (AudioMIDIPerformer::Builder& b)
        {
            b.registerMIDIInput (details (b, "midiIn"));

            for (int i = 0; i < numMIDIOutputs; ++i)
                b.registerMIDIOutput (details (b, "midiOut" + std::to_string (i)));
        });
    }

    void emit (int output, uint32_t frame, uint32_t word)
    {
        // Queued in the fake under type index 0; the fake hands it out on every iteration of that
        // endpoint's output events.
        state->outputEvents[handleOf ("midiOut" + std::to_string (output))].push_back ({ 0, frame, wordBytes (word) });
    }

    std::vector<int32_t> midiInputsBeforeAdvance (int advance) const
    {
        std::vector<int32_t> result;

        // Only midiIn events count, and each is read back as the int32 packed word.
        for (auto* c : callsBeforeAdvance (*state, "addInputEvent", advance))
            if (c->handle == handleOf ("midiIn"))
                result.push_back (c->get<int32_t>());

        return result;
    }
};

TEST_F (MIDIFixture, ABlockOfExactlyTheMaximumIsOnePiece)
{
    buildWithMIDI();
    auto buffer = makeBuffer (0, 512);
    ASSERT_TRUE (run (buffer));
    // 512 equals the cap, so the block is not cut.
    EXPECT_EQ (blockSizes (*state), (std::vector<uint32_t> { 512 }));
}

TEST_F (MIDIFixture, LongBlocksAreSplitAndMIDIGoesWithTheFirstPiece)
{
    buildWithMIDI();
    emit (0, 3, 0x903c64);

    MIDIBytes a { { 0x90, 0x3c, 0x64 } }, b { { 0x80, 0x3c, 0x00 } };
    MIDIMessage messages[] = { a.view(), b.view() };

    auto buffer = makeBuffer (0, 513);
    auto view = buffer.getView();
    ASSERT_TRUE (performer->process (Block { view, view, messages, handler }));

    EXPECT_EQ (blockSizes (*state), (std::vector<uint32_t> { 512, 1 }));
    // Both host messages go with the first piece, before its advance, and none go with the second
    // piece.
    EXPECT_EQ (midiInputsBeforeAdvance (0), (std::vector<int32_t> { 0x903c64, 0x803c00 }));
    EXPECT_TRUE (midiInputsBeforeAdvance (1).empty());

    // Each piece produced one message at its own frame 3; the second is reported
    // relative to the whole block.
    EXPECT_EQ (received, (std::vector<ReceivedMIDI> { { 3, { 0x90, 0x3c, 0x64 } }, { 515, { 0x90, 0x3c, 0x64 } } }));
    EXPECT_EQ (performer->totalFramesProcessed, 513u);
    // Two pieces give 4, two increments per piece, matching the 2 that a single empty piece gives
    // below.
    EXPECT_EQ (performer->processingCounter.load(), 4u);
}

TEST_F (MIDIFixture, TimeStampedMIDICutsTheBlockAtEachMessage)
{
    buildWithMIDI();
    emit (0, 1, 0xb00740);

    MIDIBytes m0 { { 0x90, 1, 1 } }, m1 { { 0x90, 2, 2 } }, m2 { { 0x90, 3, 3 } }, m3 { { 0x90, 4, 4 } };
    MIDIMessage messages[] = { m0.view(), m1.view(), m2.view(), m3.view() };
    // Time stamps 0, 0, 100 and 300 make cuts at 100 and 300, so 512 frames become pieces of 100,
    // 200 and 212; the first two messages share the first piece.
    int32_t frames[] = { 0, 0, 100, 300 };

    auto buffer = makeBuffer (2, 512);
    auto view = buffer.getView();
    ASSERT_TRUE (performer->processWithTimeStampedMIDI (view, view, messages, frames, 4, handler));

    EXPECT_EQ (blockSizes (*state), (std::vector<uint32_t> { 100, 200, 212 }));
    EXPECT_EQ (midiInputsBeforeAdvance (0), (std::vector<int32_t> { 0x900101, 0x900202 }));
    EXPECT_EQ (midiInputsBeforeAdvance (1), (std::vector<int32_t> { 0x900303 }));
    EXPECT_EQ (midiInputsBeforeAdvance (2), (std::vector<int32_t> { 0x900404 }));

    std::vector<uint8_t> cc { 0xb0, 0x07, 0x40 };
    // The fake's message at piece frame 1 is reported at 1, 101 and 301, shifted by each piece's
    // start in the block.
    EXPECT_EQ (received, (std::vector<ReceivedMIDI> { { 1, cc }, { 101, cc }, { 301, cc } }));
}

TEST_F (MIDIFixture, TimeStampsBeforeTheBlockJoinTheFirstPieceAndThoseAfterItAreDropped)
{
    buildWithMIDI();

    MIDIBytes m0 { { 0x90, 1, 1 } }, m1 { { 0x90, 2, 2 } }, m2 { { 0x90, 3, 3 } };
    MIDIMessage messages[] = { m0.view(), m1.view(), m2.view() };
    // Frame -5 is treated as the block's first frame, and frame 64 equals the block length and so
    // lies outside the block.
    int32_t frames[] = { -5, 10, 64 };

    auto buffer = makeBuffer (2, 64);
    auto view = buffer.getView();
    ASSERT_TRUE (performer->processWithTimeStampedMIDI (view, view, messages, frames, 3, noMIDIOutput));

    // Only the stamp at 10 cuts the block, giving 10 and 54. The message at 64 reaches no piece:
    // the second piece gets only the one at 10.
    EXPECT_EQ (blockSizes (*state), (std::vector<uint32_t> { 10, 54 }));
    EXPECT_EQ (midiInputsBeforeAdvance (0), (std::vector<int32_t> { 0x900101 }));
    EXPECT_EQ (midiInputsBeforeAdvance (1), (std::vector<int32_t> { 0x900202 }));
}

TEST_F (MIDIFixture, TimeStampedMIDIWithoutMessagesIsOneBlock)
{
    buildWithMIDI();
    auto buffer = makeBuffer (2, 40);
    auto view = buffer.getView();
    // Null arrays with a count of zero are accepted and give one uncut piece.
    ASSERT_TRUE (performer->processWithTimeStampedMIDI (view, view, nullptr, nullptr, 0, noMIDIOutput));
    EXPECT_EQ (blockSizes (*state), (std::vector<uint32_t> { 40 }));
}

TEST_F (MIDIFixture, ShortMessagesArePackedWithTheFirstByteOnTop)
{
    buildWithMIDI();

    MIDIBytes clock { { 0xf8 } }, note { { 0x90, 0x3c, 0x64 } }, program { { 0xc0, 0x05 } },
              sysex { { 0xf0, 1, 2, 0xf7 } }, empty {};
    MIDIMessage messages[] = { clock.view(), sysex.view(), note.view(), empty.view(), program.view() };

    auto buffer = makeBuffer (0, 8);
    ASSERT_TRUE (run (buffer, messages));
    // Bytes are packed into bits 23..16, 15..8 and 7..0, with missing bytes left as zero: the
    // 1-byte clock gives 0xf80000 and the 2-byte program gives 0xc00500. The 4-byte message and
    // the empty one are not delivered.
    EXPECT_EQ (midiInputsBeforeAdvance (0), (std::vector<int32_t> { 0xf80000, 0x903c64, 0xc00500 }));

    // Every MIDI input event is sent with type index 0.
    for (auto* c : state->callsNamed ("addInputEvent"))
        EXPECT_EQ (c->number, 0u);   // type index 0
}

TEST_F (MIDIFixture, OutputMessagesAreSortedByFrameKeepingTheEndpointsOrder)
{
    buildWithMIDI (2);
    emit (0, 20, 0x00b00740);
    emit (0, 5, 0x00c00500);
    emit (1, 20, 0x00903c64);
    // Endpoint 0's records are emitted out of frame order, and both endpoints have a record at
    // frame 20.
    emit (1, 0, 0x00f80000);

    auto buffer = makeBuffer (0, 32);
    ASSERT_TRUE (run (buffer, {}, handler));

    // Messages arrive sorted by frame; at frame 20, endpoint 0's message comes before endpoint
    // 1's, so equal frames keep the endpoints' order.
    EXPECT_EQ (received, (std::vector<ReceivedMIDI> { { 0, { 0xf8 } },
                                                      { 5, { 0xc0, 0x05 } },
                                                      { 20, { 0xb0, 0x07, 0x40 } },
                                                      { 20, { 0x90, 0x3c, 0x64 } } }));
    // The buffer of collected messages is emptied once they are delivered.
    EXPECT_TRUE (performer->midiOutputMessages.empty());
}

TEST_F (MIDIFixture, WithoutAHandlerMIDIOutputIsNotRead)
{
    buildWithMIDI();
    emit (0, 0, 0x903c64);
    auto buffer = makeBuffer (0, 32);
    ASSERT_TRUE (run (buffer));
    // Without a handler the bridge never asks the performer for output events, even though one is
    // waiting.
    EXPECT_TRUE (state->callsNamed ("iterateOutputEvents").empty());
}

//==============================================================================
// Queues.

struct QueueFixture : public PerformerFixture
{
    void SetUp() override
    {
        addEndpoint ("gain", "event", float32Type);
        addEndpoint ("level", "value", float32Type);
        addEndpoint ("multi", "event", int32Type);
        addEndpoint ("in", "stream", stereoFloat);
        // Built without wiring, so only queued records and the advance reach the performer.
        build();
    }

    /// Fills the input queue with float events until it refuses one; returns how many fit.
    int fillQueue()
    {
        int n = 0;

        // A timeout of 0 makes each post either fit at once or be refused, so the loop ends at the
        // first refusal.
        while (performer->postEvent (handleOf ("gain"), kit::value::createFloat32 (float (n)), 0))
            ++n;

        return n;
    }
};

TEST_F (QueueFixture, RecordsAreAppliedInPostingOrderBeforeTheNextAdvance)
{
    auto gain = handleOf ("gain"), level = handleOf ("level");

    // Events and values share one queue and reach the performer in posting order. An event carries
    // type index 0 as its number; a value carries its ramp length, here 100 frames.
    ASSERT_TRUE (performer->postEvent (gain, kit::value::createFloat32 (1.0f), 0));
    ASSERT_TRUE (performer->postValue (level, kit::value::createFloat32 (0.5f), 100, 0));
    ASSERT_TRUE (performer->postEvent (gain, kit::value::createFloat32 (2.0f), 0));

    auto buffer = makeBuffer (0, 16);
    ASSERT_TRUE (run (buffer));

    std::vector<std::string> names;

    for (auto& c : state->calls)
        names.push_back (c.what + " " + std::to_string (c.handle) + " " + std::to_string (c.number));

    EXPECT_EQ (names, (std::vector<std::string> { "setBlockSize 0 16",
                                                  "addInputEvent " + std::to_string (gain) + " 0",
                                                  "setInputValue " + std::to_string (level) + " 100",
                                                  "addInputEvent " + std::to_string (gain) + " 0",
                                                  "advance 0 16" }));
    // The events carry their own payloads, in order.
    EXPECT_EQ (eventFloats (gain), (std::vector<float> { 1.0f, 2.0f }));
    EXPECT_EQ (state->callsNamed ("setInputValue")[0]->get<float>(), 0.5f);

    // Nothing is applied twice.
    state->calls.clear();
    // The drain consumed every record, so a second block sends nothing.
    ASSERT_TRUE (run (buffer));
    EXPECT_TRUE (state->callsNamed ("addInputEvent").empty());
}

TEST_F (QueueFixture, ValuesAreConvertedToTheEndpointType)
{
    ASSERT_TRUE (performer->postEvent (handleOf ("gain"), kit::value::createFloat64 (0.25), 0));
    // The 0x80000005 ramp has its top bit set; 0x80000005 with that bit cleared is 5.
    ASSERT_TRUE (performer->postValue (handleOf ("level"), kit::value::createInt32 (3), 0x80000005u, 0));

    auto buffer = makeBuffer (0, 4);
    ASSERT_TRUE (run (buffer));
    // Float64 0.25 and int32 3 are converted to the endpoints' float32 before they are queued.
    EXPECT_EQ (eventFloats (handleOf ("gain")), (std::vector<float> { 0.25f }));
    auto values = state->callsNamed ("setInputValue");
    ASSERT_EQ (values.size(), 1u);
    EXPECT_EQ (values[0]->get<float>(), 3.0f);
    EXPECT_EQ (values[0]->number, 5u);   // the flag bit of the record never reaches the performer
}

TEST_F (QueueFixture, PostsThatDoNotFitTheEndpointAreRefused)
{
    auto v = kit::value::createFloat32 (1.0f);
    // Handle 999 names no endpoint, so the post is refused.
    EXPECT_FALSE (performer->postEvent (999, v, 0));
    EXPECT_FALSE (performer->postEvent (handleOf ("level"), v, 0));   // a value endpoint
    EXPECT_FALSE (performer->postEvent (handleOf ("in"), v, 0));      // a stream
    EXPECT_FALSE (performer->postValue (handleOf ("gain"), v, 0, 0)); // an event endpoint
    EXPECT_FALSE (performer->postValue (999, v, 0, 0));
    // Every refusal happens before anything is queued, as the final check shows.
    EXPECT_FALSE (performer->postEvent (handleOf ("gain"), kit::value::Value(), 0));                // void converts to nothing
    EXPECT_TRUE (performer->inputEventQueue.isEmpty());
}

TEST_F (QueueFixture, PostEventOnceLooksTheEndpointUpByID)
{
    // Looks "gain" up among the input handles; an unknown ID is refused.
    EXPECT_TRUE (performer->postEventOnce ("gain", kit::value::createFloat32 (4.0f)));
    EXPECT_FALSE (performer->postEventOnce ("nope", kit::value::createFloat32 (4.0f)));
    auto buffer = makeBuffer (0, 4);
    ASSERT_TRUE (run (buffer));
    EXPECT_EQ (eventFloats (handleOf ("gain")), (std::vector<float> { 4.0f }));
}

TEST_F (QueueFixture, AFullQueueRefusesAtOnceWithoutATimeoutAndAfterItWithOne)
{
    // 16-byte records in a 65536-byte ring: the write position may never catch up
    // with the read position, so one record's worth stays free.
    EXPECT_EQ (fillQueue(), 4095);

    auto v = kit::value::createFloat32 (1.0f);
    // With a timeout of 0, a full queue refuses at once.
    EXPECT_FALSE (performer->postEvent (handleOf ("gain"), v, 0));

    auto start = std::chrono::steady_clock::now();
    // With a 10 ms timeout the post keeps trying for at least that long before it gives up.
    EXPECT_FALSE (performer->postValue (handleOf ("level"), v, 0, 10));
    EXPECT_GE (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (10));
}

TEST_F (QueueFixture, AWaitingPosterGetsInOnceTheAudioThreadDrains)
{
    const int numQueued = fillQueue();

    std::atomic<bool> posted { false };
    std::thread poster ([&]
    {
        // The poster waits up to 60 s, so it can only succeed once a block drains the queue.
        posted = performer->postEvent (handleOf ("gain"), kit::value::createFloat32 (-1.0f), 60000);
    });

    // Gives the poster time to start waiting on the full queue before the drain.
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
    auto buffer = makeBuffer (0, 4);
    ASSERT_TRUE (run (buffer));
    poster.join();
    EXPECT_TRUE (posted);

    ASSERT_TRUE (run (buffer));
    auto values = eventFloats (handleOf ("gain"));
    // Every filled record plus the waiting one arrives, with the waiting one last, delivered by
    // the second block.
    ASSERT_EQ (values.size(), size_t (numQueued) + 1);
    EXPECT_EQ (values.back(), -1.0f);
}

//==============================================================================
// The newest values of parameter-like endpoints: never refused for a full
// queue, merged while they wait, never overtaken by older records.

TEST_F (QueueFixture, NewestValuesOutlastAFullQueueAndArriveAfterTheOlderRecords)
{
    auto gain = handleOf ("gain"), level = handleOf ("level"), multi = handleOf ("multi");

    // Far more than the queue holds, as a host sends them while nothing is processed.
    for (int i = 1; i <= 6000; ++i)
    {
        // Every post succeeds even after the queue fills; the ones that do not fit are kept per
        // endpoint as the newest value.
        ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (float (i)), 0)) << i;
        ASSERT_TRUE (performer->postNewestValue (level, kit::value::createFloat32 (float (-i)), uint32_t (i % 50))) << i;
        ASSERT_TRUE (performer->postNewestValue (multi, kit::value::createFloat32 (float (i % 7)), 0)) << i;
    }

    auto buffer = makeBuffer (0, 16);
    ASSERT_TRUE (run (buffer));

    // What was queued arrives in order, then the newest of each endpoint, all
    // before the advance.
    auto names = state->callNames();
    // Everything is delivered within one block, ahead of its single advance.
    ASSERT_EQ (names.back(), "advance");
    EXPECT_EQ (std::count (names.begin(), names.end(), "advance"), 1);

    auto gains = eventFloats (gain);
    ASSERT_FALSE (gains.empty());
    EXPECT_EQ (gains.back(), 6000.0f);
    // Whatever was merged, the gains stay in posting order and end with the last one posted.
    EXPECT_TRUE (std::is_sorted (gains.begin(), gains.end()));
    EXPECT_LT (gains.size(), 6000u);   // merged while waiting

    auto values = state->callsNamed ("setInputValue");
    ASSERT_FALSE (values.empty());
    EXPECT_EQ (values.back()->get<float>(), -6000.0f);
    EXPECT_EQ (values.back()->number, 0u);   // 6000 % 50: the newest value's ramp

    const Call* lastMulti = nullptr;

    for (auto& c : state->calls)
        if (c.handle == multi)
            lastMulti = &c;

    ASSERT_NE (lastMulti, nullptr);
    // 6000 % 7 is 1, posted as float and delivered as the endpoint's int32.
    EXPECT_EQ (lastMulti->get<int32_t>(), 6000 % 7);   // converted to the endpoint's int32

    // Delivered once: the next block brings nothing, and the next value takes
    // the queue again.
    state->calls.clear();
    ASSERT_TRUE (run (buffer));
    EXPECT_TRUE (state->callsNamed ("addInputEvent").empty());
    EXPECT_TRUE (state->callsNamed ("setInputValue").empty());

    // With its slot cleared, a newest value goes straight into the queue again.
    ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (7.0f), 0));
    EXPECT_FALSE (performer->inputEventQueue.isEmpty());
}

TEST_F (QueueFixture, AnOlderValueThatWaitsNeverFollowsANewerOne)
{
    auto gain = handleOf ("gain");

    fillQueue();
    // The queue is full, so 1 waits in the endpoint's slot.
    ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (1.0f), 0));   // waits

    // The queue empties without the waiting value being delivered (as when a
    // drain runs while the value starts waiting); a later value takes the free
    // queue, and the older one that waits must not follow it.
    performer->inputEventQueue.popAllAvailable ([] (const void*, uint32_t) {});
    // Goes into the emptied queue, so it is newer than the 1 still waiting in the slot.
    ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (2.0f), 0));

    auto buffer = makeBuffer (0, 4);
    ASSERT_TRUE (run (buffer));
    ASSERT_TRUE (run (buffer));
    // Across two blocks only 2 arrives: the 1 that waited is dropped as older.
    EXPECT_EQ (eventFloats (gain), (std::vector<float> { 2.0f }));
}

// Sequence numbers are compared across their wrap, so only numbers less than
// half the range apart compare right. A slot that kept a value it delivered
// long ago would hold a number the endpoint's sequence has since gone more
// than half the range past, and a newer value that has to wait would be taken
// for an older one and dropped.
TEST_F (QueueFixture, AValueWaitsAndArrivesHoweverFarTheSequenceWentSinceTheLastOneWaited)
{
    auto gain = handleOf ("gain");
    auto buffer = makeBuffer (0, 4);

    fillQueue();
    // The last argument sets the value's sequence number explicitly.
    ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (1.0f), 0, 1u));   // waits
    ASSERT_TRUE (run (buffer));
    ASSERT_EQ (eventFloats (gain).back(), 1.0f);

    // Values through the queue, far along the sequence.
    ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (2.0f), 0, 0x80000000u));
    // Goes through the queue at 0x80000000, more than half the range past 1.
    ASSERT_TRUE (run (buffer));
    ASSERT_EQ (eventFloats (gain).back(), 2.0f);

    fillQueue();
    // 0x80000002 - 1 = 0x80000001, which is more than 2^31, so a slot still holding 1 would judge
    // this waiting value older.
    ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (3.0f), 0, 0x80000002u));   // waits
    ASSERT_TRUE (run (buffer));
    EXPECT_EQ (eventFloats (gain).back(), 3.0f);
}

TEST_F (QueueFixture, AValueThatStartsWaitingDuringADrainIsNeverFollowedByAnOlderRecord)
{
    auto gain = handleOf ("gain");

    // While the block applies its queued records, another thread posts 5 (the
    // queue takes it, after the drain's snapshot), fills the queue, and posts
    // 6, which waits: it may go in this block, but then 5, queued before it and
    // older, must never follow it.
    bool posted = false;

    // Runs when the fake receives an input event; the flag makes it fire only once, on the first
    // gain event, which is 4. An ASSERT failing in here returns only from the lambda.
    state->onInputEvent = [&] (const Call& c)
    {
        if (posted || c.handle != gain)
            return;

        posted = true;
        ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (5.0f), 0));

        // Fills what is left of the queue with multi events, so 6 cannot be queued and must wait.
        while (performer->postEvent (handleOf ("multi"), kit::value::createInt32 (0), 0)) {}

        ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (6.0f), 0));
    };

    ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (4.0f), 0));

    auto buffer = makeBuffer (0, 4);
    ASSERT_TRUE (run (buffer));
    // A second block gives whatever was queued or waiting after the first one's drain its turn.
    ASSERT_TRUE (run (buffer));

    const auto received = eventFloats (gain);
    ASSERT_GE (received.size(), 2u);
    EXPECT_EQ (received.front(), 4.0f);
    EXPECT_EQ (received.back(), 6.0f);
    // 4 comes first and 6 last, with any 5 in between, so no older value followed a newer one.
    EXPECT_TRUE (std::is_sorted (received.begin(), received.end()));
}

TEST_F (QueueFixture, AWaitingValueOutlastsABlockThatFailsBeforeDeliveringIt)
{
    auto gain = handleOf ("gain");

    // 5000 posts overflow the queue, so the newest value waits in the slot behind the queued
    // records.
    for (int i = 1; i <= 5000; ++i)
        ASSERT_TRUE (performer->postNewestValue (gain, kit::value::createFloat32 (float (i)), 0));

    // The performer throws while the queued records are applied, before the
    // waiting value's turn.
    state->onInputEvent = [] (const Call&) { throw std::runtime_error ("refused"); };
    auto buffer = makeBuffer (0, 4);
    EXPECT_FALSE (run (buffer));

    state->onInputEvent = nullptr;
    ASSERT_TRUE (run (buffer));
    ASSERT_FALSE (eventFloats (gain).empty());
    // Once the hook is removed, the next block still brings the newest value, so the failure did
    // not discard the slot.
    EXPECT_EQ (eventFloats (gain).back(), 5000.0f);
}

TEST_F (QueueFixture, NewestValuesThatDoNotFitTheEndpointAreRefused)
{
    auto v = kit::value::createFloat32 (1.0f);
    // The same endpoint-kind and conversion checks as postEvent apply, so unknown handles, streams
    // and void values are refused.
    EXPECT_FALSE (performer->postNewestValue (999, v, 0));
    EXPECT_FALSE (performer->postNewestValue (handleOf ("in"), v, 0));
    EXPECT_FALSE (performer->postNewestValue (handleOf ("gain"), kit::value::Value(), 0));
    EXPECT_TRUE (performer->inputEventQueue.isEmpty());
}

//==============================================================================
// Failures, counters and block sizes.

struct FailureFixture : public PerformerFixture
{
    void SetUp() override
    {
        addEndpoint ("gain", "event", float32Type);
        addEndpoint ("out", "stream", float32Type, false);
        // A single mono output copied to host channel 0, so tests can see whether the copy ran.
        state->outputStreams[handleOf ("out")] = { 1, false };

        build ([&] (AudioMIDIPerformer::Builder& b)
        {
            b.addOutputCopyFunction<float> (handleOf ("out"), 1, std::vector<uint32_t> { 0 }, std::vector<uint32_t> { 0 }, nullptr);
        });
    }
};

TEST_F (FailureFixture, AnExceptionIsReportedAndTheCounterStillEndsEven)
{
    // Index of the advance that throws: 0 makes the first advance fail.
    state->throwOnAdvance = 0;
    auto buffer = makeBuffer (1, 32);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE (run (buffer));
    // The bridge prints the std::exception's message and returns false instead of letting it
    // escape.
    EXPECT_EQ (::testing::internal::GetCapturedStderr(), "Exception thrown in audio process callback: boom\n");

    // The counter still ends even after the throw, and no frames are counted for the failed block.
    EXPECT_EQ (performer->processingCounter.load() % 2, 0u);
    EXPECT_EQ (performer->totalFramesProcessed, 0u);
    EXPECT_TRUE (state->callsNamed ("copyOutputFrames").empty());   // the rest of the piece is skipped
    // The output copy never ran, so the host sample still holds -7.
    EXPECT_EQ (buffer.getSample (0, 0), -7.0f);

    // The next block runs normally.
    EXPECT_TRUE (run (buffer));
    EXPECT_EQ (performer->processingCounter.load() % 2, 0u);
    // The failure leaves nothing behind; the next block counts its 32 frames.
    EXPECT_EQ (performer->totalFramesProcessed, 32u);
}

TEST_F (FailureFixture, ANonStandardExceptionHasItsOwnText)
{
    state->throwOnAdvance = 0;
    state->throwNonStandard = true;
    auto buffer = makeBuffer (1, 8);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE (run (buffer));
    // A throw not derived from std::exception gets this fixed text.
    EXPECT_EQ (::testing::internal::GetCapturedStderr(), "Unknown exception thrown in audio process callback\n");
}

TEST_F (FailureFixture, ASplitBlockStopsAtTheFailingPiece)
{
    // The second advance throws, so the failure hits the second piece.
    state->throwOnAdvance = 1;
    auto buffer = makeBuffer (1, 1200);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE (run (buffer));
    ::testing::internal::GetCapturedStderr();

    // 1200 frames would be cut 512, 512, 176; the third piece never starts.
    EXPECT_EQ (blockSizes (*state), (std::vector<uint32_t> { 512, 512 }));
    EXPECT_EQ (performer->totalFramesProcessed, 512u);
    EXPECT_EQ (buffer.getSample (0, 511), FakeState::outputSample (handleOf ("out"), 0, 511));
    // The first piece's output reached the host up to frame 511; from 512 on the host buffer is
    // untouched.
    EXPECT_EQ (buffer.getSample (0, 512), -7.0f);
}

TEST_F (FailureFixture, WithoutAPerformerNothingHappens)
{
    addEndpoint ("x", "event", float32Type);
    // The second argument skips making the performer instance.
    build ({}, false);
    // Posting does not need a performer; the record simply stays queued.
    ASSERT_TRUE (performer->postEvent (handleOf ("gain"), kit::value::createFloat32 (1.0f), 0));

    auto buffer = makeBuffer (2, 16);
    EXPECT_FALSE (run (buffer));
    EXPECT_EQ (buffer.getSample (1, 15), -7.0f);
    EXPECT_FALSE (performer->inputEventQueue.isEmpty());
    // run returns false at once: the host buffer, the queue and the counter are all left as they
    // were.
    EXPECT_EQ (performer->processingCounter.load(), 0u);
}

TEST_F (FailureFixture, AnEngineThatIsNotLinkedGivesNoPerformer)
{
    // The last two arguments give an engine that is loaded but not linked.
    trel::AudioMIDIPerformer::Builder builder (makeEngine (state, true, false));
    auto p = builder.takePerformer();
    p->createPerformerInstance();
    EXPECT_FALSE (p->performer);
    // Without a performer there is no limit to read, so maxBlockSize stays 0.
    EXPECT_EQ (p->maxBlockSize, 0u);
}

TEST_F (FailureFixture, AnEmptyBlockStillAppliesQueuedRecords)
{
    ASSERT_TRUE (performer->postEvent (handleOf ("gain"), kit::value::createFloat32 (3.0f), 0));
    auto buffer = makeBuffer (1, 0);
    ASSERT_TRUE (run (buffer));

    EXPECT_EQ (performer->processingCounter.load(), 2u);
    EXPECT_EQ (blockSizes (*state), (std::vector<uint32_t> { 0 }));
    EXPECT_EQ (eventFloats (handleOf ("gain")), (std::vector<float> { 3.0f }));
    // A block of 0 frames is still one piece: the block size is set to 0, the queued event is
    // applied, and one advance runs.
    EXPECT_EQ (state->callsNamed ("advance").size(), 1u);
}

struct MaxBlockCase { uint32_t reported, expected; };

class MaximumBlockSize : public PerformerFixture, public ::testing::WithParamInterface<MaxBlockCase> {};

// The reported limit is capped at 512 and raised to at least 1, and blocks are cut to fit it.
TEST_P (MaximumBlockSize, IsThePerformersLimitCappedAt512AndAtLeastOne)
{
    state->maximumBlockSize = GetParam().reported;
    build();
    EXPECT_EQ (performer->maxBlockSize, GetParam().expected);

    // A block still goes through in pieces of that size, however small.
    auto buffer = makeBuffer (0, 3);
    // With a limit of 2, 3 frames become pieces of at most 2; with 1, three pieces of 1.
    ASSERT_TRUE (run (buffer));
    auto sizes = blockSizes (*state);
    uint32_t total = 0;

    for (auto s : sizes)
    {
        EXPECT_LE (s, GetParam().expected);
        total += s;
    }

    EXPECT_EQ (total, 3u);
}

// 2048 checks the cap, 0 checks the floor of 1, and the others pass through unchanged.
INSTANTIATE_TEST_SUITE_P (Table, MaximumBlockSize, ::testing::Values (
    MaxBlockCase { 2048, 512 }, MaxBlockCase { 512, 512 }, MaxBlockCase { 256, 256 },
    MaxBlockCase { 2, 2 }, MaxBlockCase { 0, 1 }));

TEST_F (MIDIFixture, MIDIOutputRoomIsReservedForEveryOutputEndpoint)
{
    state->eventBufferSize = 40;
    buildWithMIDI (3);
    // The fake's buffer size of 40 events times 3 outputs gives 120 slots reserved when the bridge
    // is built.
    EXPECT_GE (performer->midiOutputMessages.capacity(), 120u);
}

//==============================================================================
// Output events.

struct OutputEventFixture : public PerformerFixture
{
    // Counts the wake-ups the bridge sends to the consumer.
    int readyCalls = 0;

    void buildWithOutputs (bool forward = true)
    {
        addEndpoint ("gain", "event", float32Type);
        addEndpoint ("notes", "event", int32Type, false);
        addEndpoint ("levels", "event", float32Type, false);
        addEndpoint ("out", "stream", float32Type, false);
        state->outputStreams[handleOf ("out")] = { 1, false };

        build ([&] (AudioMIDIPerformer::Builder& b)
        {
            // Only with a callback do output event endpoints get listed and read.
            if (forward)
                b.forwardOutputEvents ([this] { ++readyCalls; });
        });
    }

    // A drained event copied into a Value, so it outlives the drain callback.
    struct Drained
    {
        uint64_t frame;
        std::string id;
        kit::value::Value value;
    };

    std::vector<Drained> drain()
    {
        std::vector<Drained> result;
        performer->drainOutputEvents ([&] (uint64_t frame, std::string_view id, const kit::value::ValueView& v)
        {
            result.push_back ({ frame, std::string (id), kit::value::Value (v) });
        });
        return result;
    }

    static std::vector<uint8_t> floatBytes (float f)
    {
        std::vector<uint8_t> b (4);
        std::memcpy (b.data(), &f, 4);
        return b;
    }
};

TEST_F (OutputEventFixture, EventsReachTheConsumerWithAbsoluteFrames)
{
    buildWithOutputs();
    // "notes" and "levels" are the event outputs; "out" is a stream.
    EXPECT_EQ (performer->outputEventEndpoints.size(), 2u);   // the stream is not an event endpoint

    state->outputEvents[handleOf ("notes")] = { { 0, 7, wordBytes (60) } };
    state->outputEvents[handleOf ("levels")] = { { 0, 2, floatBytes (0.5f) } };

    auto buffer = makeBuffer (0, 100);
    ASSERT_TRUE (run (buffer));
    // The fake returns the same records in each block, so two blocks give four events.
    ASSERT_TRUE (run (buffer));
    // One wake-up per block that produced events.
    EXPECT_EQ (readyCalls, 2);

    auto events = drain();
    ASSERT_EQ (events.size(), 4u);
    EXPECT_EQ (events[0].frame, 7u);
    EXPECT_EQ (events[0].id, "notes");
    EXPECT_EQ (events[0].value, kit::value::createInt32 (60));
    // Order follows the endpoints, then the blocks, not the frame: "levels" at 2 comes after
    // "notes" at 7.
    EXPECT_EQ (events[1].frame, 2u);
    EXPECT_EQ (events[1].id, "levels");
    EXPECT_EQ (events[1].value, kit::value::createFloat32 (0.5f));
    // Frames are absolute: block two starts at 100, so 7 becomes 107 and 2 becomes 102.
    EXPECT_EQ (events[2].frame, 107u);
    EXPECT_EQ (events[3].frame, 102u);

    // Draining removes what it hands out, so a second drain finds nothing.
    EXPECT_TRUE (drain().empty());
}

TEST_F (OutputEventFixture, WithoutACallbackNoOutputEventIsRead)
{
    buildWithOutputs (false);
    state->outputEvents[handleOf ("notes")] = { { 0, 7, wordBytes (60) } };

    auto buffer = makeBuffer (0, 10);
    ASSERT_TRUE (run (buffer));
    EXPECT_TRUE (state->callsNamed ("iterateOutputEvents").empty());
    EXPECT_TRUE (performer->outputEventQueue.isEmpty());
    // Without a callback the bridge neither reads events nor lists event endpoints.
    EXPECT_TRUE (performer->outputEventEndpoints.empty());
}

TEST_F (OutputEventFixture, ABlockWithoutEventsDoesNotWakeTheConsumer)
{
    buildWithOutputs();
    auto buffer = makeBuffer (0, 10);
    // No events, so the consumer is not woken.
    ASSERT_TRUE (run (buffer));
    EXPECT_EQ (readyCalls, 0);
}

TEST_F (OutputEventFixture, AFullOutputQueueDropsEventsButStillWakesTheConsumer)
{
    buildWithOutputs();
    // Records of 4 + 16 + 40000 bytes: one fits, the second does not.
    state->outputEvents[handleOf ("notes")] = { { 0, 1, std::vector<uint8_t> (40000, 1) },
                                                { 0, 2, std::vector<uint8_t> (40000, 2) },
                                                { 0, 3, std::vector<uint8_t> (40000, 3) } };

    auto buffer = makeBuffer (0, 10);
    ASSERT_TRUE (run (buffer));
    // The consumer is woken once because one event got through.
    EXPECT_EQ (readyCalls, 1);
    // The second push is refused and the third is never tried, so the fake sees only two results.
    EXPECT_EQ (state->callbackResults[handleOf ("notes")], (std::vector<bool> { true, false }));
    EXPECT_EQ (drain().size(), 1u);
}

TEST_F (OutputEventFixture, RecordsShorterThanTheirTypeOrOfUnknownTypeAreSkipped)
{
    buildWithOutputs();
    // Records of 2 bytes are shorter than an int32, and type index 5 is unknown; only the last
    // record, 9, is valid.
    state->outputEvents[handleOf ("notes")] = { { 0, 1, { 1, 2 } }, { 5, 1, wordBytes (1) }, { 0, 1, wordBytes (9) } };

    auto buffer = makeBuffer (0, 10);
    ASSERT_TRUE (run (buffer));
    auto events = drain();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].value, kit::value::createInt32 (9));
}

TEST_F (PerformerFixture, ThePerformerIsReleasedBeforeTheEngine)
{
    std::vector<std::string> lifeLog;
    state->lifeLog = &lifeLog;
    build();
    performer.reset();
    // Destroying the bridge releases the performer before the engine it came from.
    EXPECT_EQ (lifeLog, (std::vector<std::string> { "performer destroyed", "engine destroyed" }));
}

TEST_F (PerformerFixture, ABuilderThatStillOwnsItsObjectDeletesIt)
{
    std::vector<std::string> lifeLog;
    state->lifeLog = &lifeLog;

    {
        trel::AudioMIDIPerformer::Builder builder (makeEngine (state));
        builder.getPerformer().createPerformerInstance();
    }

    // A builder that never handed its bridge over destroys it in the same order.
    EXPECT_EQ (lifeLog, (std::vector<std::string> { "performer destroyed", "engine destroyed" }));
}

TEST_F (PerformerFixture, InputHandlesAndUsedOutputBitsComeFromTheEngine)
{
    addEndpoint ("in", "stream", stereoFloat);
    addEndpoint ("gain", "event", float32Type);
    addEndpoint ("a", "stream", stereoFloat, false);
    addEndpoint ("b", "stream", float64Type, false);

    trel::AudioMIDIPerformer::Builder builder (makeEngine (state));
    // One used-channel entry per output channel: two for stereo "a" and one for mono "b".
    EXPECT_EQ (builder.usedOutputChannels.size(), 3u);

    auto& p = builder.getPerformer();
    // The stream and the event input each get a handle.
    EXPECT_EQ (p.inputEndpointHandles.size(), 2u);
    EXPECT_EQ (p.inputEndpointHandles.at ("gain"), handleOf ("gain"));
    // Stereo float and mono double both need 8 bytes per frame, so 8 * 512 = 4096 bytes.
    EXPECT_EQ (p.outputScratch.size(), 2u * 512 * 4);   // the widest: 2 floats vs 1 double
}

TEST_F (PerformerFixture, AnEngineThatIsNotLoadedMapsEverythingToHandleZero)
{
    addEndpoint ("gain", "event", float32Type);
    // Neither loaded nor linked, so the engine describes no endpoints.
    trel::AudioMIDIPerformer::Builder builder (makeEngine (state, false, false));
    auto& p = builder.getPerformer();
    EXPECT_TRUE (p.inputEndpointHandles.empty());   // not loaded: no program description either
    trel::EndpointDetails gain;
    gain.endpointID = "gain";
    // Any endpoint lookup on such an engine yields handle 0.
    EXPECT_EQ (builder.getEndpointHandle (gain), 0u);
}
