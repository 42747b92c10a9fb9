// The real tape performer driven through AudioMIDIPerformer must give exactly the
// samples it gives when called directly with the same pieces and events.

#include "engine/audio_midi_performer.h"
#include "engine/processor/veltane_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace trel;

namespace
{

// Each call loads and links a fresh engine with the same build settings, so the bridged and the
// reference performer start alike but share no state. A failed load or link is recorded as a test
// failure, and the engine is still returned.
Engine makeLinkedTapeEngine()
{
    auto engine = createVeltaneEngine();
    BuildSettings settings;
    settings.setProperty ("frequency", 48000.0);
    settings.setProperty ("sessionID", int32_t (5));
    engine.setBuildSettings (settings);

    DiagnosticMessageList messages;
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    EXPECT_TRUE (engine.link (messages));
    return engine;
}

// Host channels 0 and 1 feed audioIn channels 0 and 1, and audioOut's two float channels are
// copied back to host channels 0 and 1, with no listeners. createPerformerInstance must run after
// takePerformer, because a bridge without a performer instance refuses to process.
std::unique_ptr<AudioMIDIPerformer> makeWiredPerformer()
{
    AudioMIDIPerformer::Builder builder (makeLinkedTapeEngine());
    auto inputs = builder.getPerformer().engine.getInputEndpoints();
    const std::vector<uint32_t> both { 0, 1 };

    builder.connectAudioInputTo (both, *inputs.findEndpoint ("audioIn"), both, nullptr);
    builder.addOutputCopyFunction<float> (builder.getEndpointHandle (*builder.getPerformer().engine.getOutputEndpoints().findEndpoint ("audioOut")),
                                          2, both, both, nullptr);
    builder.createOutputChannelClearAction();

    auto performer = builder.takePerformer();
    performer->createPerformerInstance();
    return performer;
}

// A stereo test signal: two sines and a little deterministic noise.
kit::buffer::ChannelArrayBuffer<float> makeSignal (uint32_t numFrames)
{
    kit::buffer::ChannelArrayBuffer<float> b (2, numFrames);
    uint32_t seed = 1234567;

    for (uint32_t f = 0; f < numFrames; ++f)
    {
        // A deterministic integer recurrence, so every run and both paths see the same input.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits scaled by 1/2^24 lie in [0, 1), so the noise lies in [-0.5, 0.5) and
        // moves each sample by at most 0.025.
        auto noise = static_cast<float> (seed >> 8) * (1.0f / 16777216.0f) - 0.5f;
        b.getSample (0, f) = 0.6f * std::sin (0.013f * float (f)) + 0.05f * noise;
        // The noise enters with opposite sign, so the two channels differ even where the sines
        // line up.
        b.getSample (1, f) = 0.4f * std::sin (0.021f * float (f) + 1.0f) - 0.05f * noise;
    }

    return b;
}

// One float event for a raw endpoint handle; the same list is posted to the bridge and fed to the
// reference.
struct PendingEvent
{
    EndpointHandle handle;
    float value;
};

// Runs the performer directly over the frames [start, start + n), in the given pieces,
// with `events` applied before the first piece. Output goes to `out` (2 channels).
void runDirect (Performer& p, const kit::buffer::ChannelArrayBuffer<float>& in, kit::buffer::ChannelArrayBuffer<float>& out,
                uint32_t start, const std::vector<uint32_t>& pieces, const std::vector<PendingEvent>& events)
{
    // Room for 512 stereo frames, so no piece may exceed 512; piecesOf keeps to that.
    float interleaved[512 * 2];
    bool first = true;

    for (auto n : pieces)
    {
        for (uint32_t f = 0; f < n; ++f)
        {
            interleaved[f * 2]     = in.getSample (0, start + f);
            interleaved[f * 2 + 1] = in.getSample (1, start + f);
        }

        p.setBlockSize (n);
        p.setInputFrames (1, interleaved, n);

        // Events go in only before the first piece, at frame 0, as the bridge applies queued
        // records before its first advance. For an empty block the pieces are {0}, so they still
        // go in.
        if (first)
            for (auto& e : events)
                p.addInputEvent (e.handle, 0, &e.value);

        first = false;
        p.advance();
        // The output overwrites the same scratch the input was interleaved into.
        p.copyOutputFrames (10, interleaved, n);

        for (uint32_t f = 0; f < n; ++f)
        {
            out.getSample (0, start + f) = interleaved[f * 2];
            out.getSample (1, start + f) = interleaved[f * 2 + 1];
        }

        // `start` is a copy, so the caller has to advance its own position.
        start += n;
    }
}

// Cuts n frames into consecutive pieces of at most 512: 1000 gives {512, 488} and 513 gives {512,
// 1}. For n = 0 the pieces.empty() test still enters once, pushes 0 and breaks, giving {0}, so an
// empty host block still makes one advance on the reference, as it does through the bridge.
std::vector<uint32_t> piecesOf (uint32_t n)
{
    std::vector<uint32_t> pieces;

    for (uint32_t done = 0; done < n || pieces.empty();)
    {
        auto piece = std::min (n - done, 512u);
        pieces.push_back (piece);
        done += piece;

        if (n == 0)
            break;
    }

    return pieces;
}

void expectBitIdentical (const kit::buffer::ChannelArrayBuffer<float>& a, const kit::buffer::ChannelArrayBuffer<float>& b)
{
    // ASSERT_EQ returns from this function on a mismatch, so the reads below stay inside both
    // buffers.
    ASSERT_EQ (a.getNumFrames(), b.getNumFrames());

    for (uint32_t c = 0; c < 2; ++c)
    {
        // memcmp compares bit patterns, so a different sign of zero or a different NaN also fails,
        // which float == would let through.
        auto differs = std::memcmp (a.getChannel (c), b.getChannel (c), a.getNumFrames() * sizeof (float));
        EXPECT_EQ (differs, 0) << "channel " << c;
    }
}

} // namespace

TEST (TapePerformerThroughTheBridge, MatchesDirectCallsBitForBitAcrossBlockSizesAndEvents)
{
    // 3628 frames in all: a single frame, exactly 512, one frame over, a block of two pieces (1000
    // gives 512 and 488), an empty block, and odd remainders.
    const std::vector<uint32_t> hostBlocks { 1, 64, 511, 512, 513, 1000, 0, 899, 128 };
    uint32_t total = 0;

    for (auto n : hostBlocks)
        total += n;

    auto signal = makeSignal (total);
    auto bridged = signal;   // processed in place, as a host does
    kit::buffer::ChannelArrayBuffer<float> direct (2, total);

    auto performer = makeWiredPerformer();
    auto engine = makeLinkedTapeEngine();
    auto reference = engine.createPerformer();
    ASSERT_TRUE (reference);

    // Events posted before some of the blocks: drive, tone, wow depth, noise, out gain.
    std::vector<std::vector<PendingEvent>> eventsPerBlock (hostBlocks.size());
    // Each list is posted to the bridge just before its block and passed to runDirect for the same
    // block, so both apply it at that block's first frame; the repeated handle in block 5 goes in
    // posting order on both sides.
    eventsPerBlock[1] = { { 2, 12.0f }, { 9, 2000.0f } };
    eventsPerBlock[3] = { { 5, 0.0f }, { 8, 0.5f } };
    eventsPerBlock[5] = { { 3, -6.0f }, { 2, 3.0f }, { 2, 18.0f } };
    eventsPerBlock[6] = { { 7, 0.9f } };   // applied by the empty block

    uint32_t start = 0;

    for (size_t i = 0; i < hostBlocks.size(); ++i)
    {
        const auto n = hostBlocks[i];

        for (auto& e : eventsPerBlock[i])
            ASSERT_TRUE (performer->postEvent (e.handle, kit::value::createFloat32 (e.value), 0));

        // The same view is input and output, so `bridged` is overwritten while `signal` keeps the
        // input for the reference.
        auto view = bridged.getView().getFrameRange (start, start + n);
        ASSERT_TRUE (performer->process ({ view, view, {}, {} }));

        runDirect (reference, signal, direct, start, piecesOf (n), eventsPerBlock[i]);
        start += n;
    }

    expectBitIdentical (bridged, direct);
    // Every host frame was counted, including the empty block's zero.
    EXPECT_EQ (performer->totalFramesProcessed, total);

    // The comparison means something only if sound came out.
    double energy = 0;

    // Two silent outputs would also compare equal, so channel 0 must carry a summed magnitude
    // above 10.
    for (uint32_t f = 0; f < total; ++f)
        energy += std::abs (bridged.getSample (0, f));

    EXPECT_GT (energy, 10.0);
}

TEST (TapePerformerThroughTheBridge, TimeStampedPiecesMatchDirectCallsWithTheSameCuts)
{
    auto signal = makeSignal (512);
    auto bridged = signal;
    kit::buffer::ChannelArrayBuffer<float> direct (2, 512);

    auto performer = makeWiredPerformer();
    auto engine = makeLinkedTapeEngine();
    auto reference = engine.createPerformer();

    const uint8_t note[] = { 0x90, 0x3c, 0x64 };
    AudioMIDIPerformer::MIDIMessage messages[] = { { note, 3 }, { note, 3 }, { note, 3 } };
    // The stamps cut 512 frames at 100 and 300, giving pieces of 100, 200 and 212.
    int32_t frames[] = { 0, 100, 300 };

    auto view = bridged.getView();
    ASSERT_TRUE (performer->processWithTimeStampedMIDI (view, view, messages, frames, 3, {}));

    // The reference runs the same three cuts and is given no events.
    runDirect (reference, signal, direct, 0, { 100 }, {});
    runDirect (reference, signal, direct, 100, { 200 }, {});
    runDirect (reference, signal, direct, 300, { 212 }, {});
    expectBitIdentical (bridged, direct);
}
