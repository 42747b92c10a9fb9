// The tape processor and its performer, checked bit for bit against a plain reference written
// directly from the algorithm: one frame at a time, every per-frame quantity recomputed every
// frame, unbounded wrap loops.

#include "engine/processor/generated_engine.h"
#include "engine/processor/veltane_processor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using Veltane = performer::Veltane;
using VeltanePerformer = trel::GeneratedEngine<Veltane>::Performer;

//==============================================================================
struct ReferenceTape
{
    // frequency is the sample rate; every per-frame step uses its reciprocal.
    explicit ReferenceTape (double sampleRate) : frequency (sampleRate) {}

    double frequency;
    float driveGain = 2.0f, outputGain = 1.0f;
    // Two 4096-frame ring buffers, one per channel. Indices are masked with & 4095, so any int
    // maps into them.
    std::vector<float> left = std::vector<float> (4096, 0.0f), right = std::vector<float> (4096, 0.0f);
    // Kept in 0 to 4095 by the explicit wrap after each frame.
    int32_t writeIndex = 0;
    float wowPhase = 0, flutterPhase = 0;
    float wowRate = 2.0f, wowDepth = 0.3f, flutterRate = 15.0f, flutterDepth = 0.15f, noise = 0.2f;
    // Must start from the same seed as the performer (checked in InitialStateMatchesTheDefaults),
    // or the hiss would differ from the first frame.
    uint32_t noiseState = 123456789u;
    float tone = 8000.0f;
    float toneL = 0, toneR = 0;

    // Handles outside 2 to 9 are ignored. Handles 2 and 3 take decibels: 6 gives 10^0.3 ≈ 1.99526,
    // and -24 gives about 0.0631.
    void event (uint32_t handle, float v)
    {
        if (handle == 2) driveGain = powf (10.0f, v * 0.05f);
        if (handle == 3) outputGain = powf (10.0f, v * 0.05f);
        if (handle == 4) wowRate = v;
        if (handle == 5) wowDepth = v;
        if (handle == 6) flutterRate = v;
        if (handle == 7) flutterDepth = v;
        if (handle == 8) noise = v;
        if (handle == 9) tone = v;
    }

    // The order of operations and their grouping are kept exactly, because tests compare bits, and
    // a regrouped float expression can change the last bit.
    void frame (float inL, float inR, float& outL, float& outR)
    {
        // Gains are applied before the delay line, so outputGain scales the delayed signal but
        // never the hiss added later.
        float sL = tanhf (inL * driveGain);
        float sR = tanhf (inR * driveGain);
        float wL = outputGain * sL;
        float wR = outputGain * sR;
        float invFs = (float) (1.0 / frequency);

        // The phase wraps only when strictly above 1, so a phase of exactly 1.0 is kept for that
        // frame.
        wowPhase = wowRate * invFs + wowPhase;
        if (wowPhase > 1.0f) wowPhase -= 1.0f;
        flutterPhase = invFs * flutterRate + flutterPhase;
        if (flutterPhase > 1.0f) flutterPhase -= 1.0f;

        float sw = sinf ((wowPhase + wowPhase) * 3.1415927f);
        float sf = sinf ((flutterPhase + flutterPhase) * 3.1415927f);
        // With the default depths the delay stays between 200 - 30 - 1.5 = 168.5 and 231.5 frames.
        // With both depths zero it is exactly 200.
        float delay = flutterDepth * sf * 10.0f + (wowDepth * sw * 100.0f + 200.0f);

        // The current frame is written before the read.
        left[(size_t) (writeIndex & 4095)] = wL;
        right[(size_t) (writeIndex & 4095)] = wR;

        // readPos can be negative by up to the delay. For example, writeIndex 0 and delay 200 give
        // -200, which wraps to 3896.
        float readPos = (float) writeIndex - delay;
        while (readPos < 0) readPos += 4096.0f;
        while (readPos >= 4096.0f) readPos -= 4096.0f;

        int k = (int) readPos;
        float frac = readPos - (float) k;
        // Linear interpolation between k and k + 1; the mask makes k = 4095 read its neighbour at
        // 0.
        float yL = left[(size_t) ((k + 1) & 4095)] * frac + left[(size_t) (k & 4095)] * (1.0f - frac);
        float yR = right[(size_t) ((k + 1) & 4095)] * frac + right[(size_t) (k & 4095)] * (1.0f - frac);

        writeIndex = writeIndex >= 4095 ? 0 : writeIndex + 1;

        // Two generator steps per frame, the first for left and the second for right. The state
        // keeps the second.
        uint32_t r1 = noiseState * 196314165u + 907633515u;
        uint32_t r2 = r1 * 196314165u + 907633515u;
        noiseState = r2;
        // r >> 8 keeps 24 bits. Times 2^-23 (the same float as noiseSample's 0x1.0p-23f) gives 0
        // to under 2, and minus 1 gives -1 to under 1.
        float nL = (float) (r1 >> 8) * 1.1920929e-07f - 1.0f;
        float nR = (float) (r2 >> 8) * 1.1920929e-07f - 1.0f;

        float zL = (noise * nL) * 0.05f + yL;
        float zR = (noise * nR) * 0.05f + yR;

        // A one-pole low-pass, recomputed every frame. At 44100 Hz with tone 8000, a ≈ 0.320, so
        // each frame moves about 68% of the way toward its input.
        float a = expf (invFs * (tone * -6.2831855f));
        toneL = (1.0f - a) * (zL - toneL) + toneL;
        toneR = (1.0f - a) * (zR - toneR) + toneR;
        outL = toneL;
        outR = toneR;
    }
};

//==============================================================================
struct Event
{
    uint32_t frame;
    uint32_t handle;
    float value;
};

// session and frequency go straight to the generated performer's constructor.
std::unique_ptr<VeltanePerformer> makePerformer (double frequency = 44100.0, int32_t session = 1)
{
    return std::make_unique<VeltanePerformer> (session, frequency);
}

/// Runs interleaved stereo input through the performer in the given chunk sizes, applying each
/// event before the chunk that starts at its frame (events must sit on chunk boundaries).
std::vector<float> runPerformer (VeltanePerformer& p, const std::vector<float>& input,
                                 const std::vector<uint32_t>& chunkSizes, const std::vector<Event>& events = {})
{
    auto numFrames = (uint32_t) (input.size() / 2);
    // Prefilled with 12345, so any frame the performer did not write shows up in comparisons.
    std::vector<float> output (input.size(), 12345.0f);
    uint32_t pos = 0;
    size_t chunkIndex = 0, eventIndex = 0;

    while (pos < numFrames)
    {
        // Chunk sizes repeat in a cycle, and the last chunk is cut to the frames that remain.
        auto n = std::min (chunkSizes[chunkIndex++ % chunkSizes.size()], numFrames - pos);

        // Events must be in frame order. An event inside the chunk ends it early: at pos 0 with n
        // = 512, an event at frame 100 makes n = 100, and the next pass starts at 100 and applies
        // it first.
        while (eventIndex < events.size() && events[eventIndex].frame < pos + n)
        {
            if (events[eventIndex].frame > pos)
            {
                n = events[eventIndex].frame - pos;
                break;
            }

            p.addInputEvent (events[eventIndex].handle, 0, &events[eventIndex].value);
            ++eventIndex;
        }

        p.setBlockSize (n);
        // Offsets are pos * 2 because both buffers are interleaved stereo.
        p.setInputFrames (Veltane::handle_audioIn, input.data() + pos * 2, n);
        p.advance();
        p.copyOutputFrames (Veltane::handle_audioOut, output.data() + pos * 2, n);
        pos += n;
    }

    return output;
}

std::vector<float> runReference (ReferenceTape& r, const std::vector<float>& input, const std::vector<Event>& events = {})
{
    std::vector<float> output (input.size());
    size_t eventIndex = 0;

    for (size_t i = 0; i < input.size() / 2; ++i)
    {
        // Applies every event at frame i before computing frame i. The loop stops at the first
        // event not at this frame, so events must be sorted.
        while (eventIndex < events.size() && events[eventIndex].frame == i)
            r.event (events[eventIndex].handle, events[eventIndex].value), ++eventIndex;

        r.frame (input[2 * i], input[2 * i + 1], output[2 * i], output[2 * i + 1]);
    }

    return output;
}

// Two sines of different rates and phases plus uniform noise of ±0.1. The result is the same for
// each seed, and the left channel stays within ±0.8.
std::vector<float> makeTestSignal (size_t numFrames, uint32_t seed = 1)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> noise (-0.1f, 0.1f);
    std::vector<float> s (numFrames * 2);

    for (size_t i = 0; i < numFrames; ++i)
    {
        s[2 * i]     = 0.7f * std::sin ((float) i * 0.031f) + noise (rng);
        s[2 * i + 1] = 0.5f * std::sin ((float) i * 0.047f + 1.0f) + noise (rng);
    }

    return s;
}

std::vector<float> silence (size_t numFrames)     { return std::vector<float> (numFrames * 2, 0.0f); }

::testing::AssertionResult bitsEqual (const std::vector<float>& a, const std::vector<float>& b)
{
    // Comparing bit patterns makes +0 and -0 differ and treats identical NaNs as equal. The
    // message reports the first differing sample and its frame.
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();

    for (size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<uint32_t> (a[i]) != std::bit_cast<uint32_t> (b[i]))
            return ::testing::AssertionFailure() << "first difference at sample " << i << " (frame " << i / 2
                                                 << "): " << a[i] << " vs " << b[i];

    return ::testing::AssertionSuccess();
}

// Maps a generator state to a sample the same way ReferenceTape::frame does.
float noiseSample (uint32_t r)     { return (float) (r >> 8) * 0x1.0p-23f - 1.0f; }

} // namespace

//==============================================================================
TEST (TapeProcessor, InitialStateMatchesTheDefaults)
{
    auto p = makePerformer (48000.0, 77);
    auto& v = p->processor;
    EXPECT_EQ (v.sessionID, 77);
    EXPECT_EQ (v.frequency, 48000.0);
    EXPECT_EQ (v.driveGain, 2.0f); // exactly 2, not 10^(6/20)
    EXPECT_EQ (v.outputGain, 1.0f);
    EXPECT_EQ (v.wowRate, 2.0f);
    EXPECT_EQ (v.wowDepth, 0.3f);
    EXPECT_EQ (v.flutterRate, 15.0f);
    EXPECT_EQ (v.flutterDepth, 0.15f);
    EXPECT_EQ (v.noise, 0.2f);
    EXPECT_EQ (v.noiseState, 123456789u);
    EXPECT_EQ (v.tone, 8000.0f);
    // The block size starts at 1, not 0.
    EXPECT_EQ (p->blockSize, 1u);
    EXPECT_EQ (p->getXRuns(), 0u);
    EXPECT_EQ (p->getMaximumBlockSize(), 512u);
    EXPECT_EQ (p->getEventBufferSize(), 32u);
    EXPECT_EQ (p->getLatency(), 0.0);
    EXPECT_EQ (p->getRuntimeError(), nullptr);

    // Set to 99 first, so the test shows the call writes the length rather than leaving it.
    size_t length = 99;
    EXPECT_STREQ (p->getStringForHandle (5, length), "");
    EXPECT_EQ (length, 0u);
}

TEST (TapeProcessor, ParameterEventsSetTheirFields)
{
    auto p = makePerformer();
    // Events are sent with type index 3, and the fields still change, so the type index plays no
    // part in choosing the field.
    auto send = [&] (uint32_t handle, float v) { EXPECT_EQ (p->addInputEvent (handle, 3, &v), trel::Result::ok); };

    send (2, 6.0f);
    EXPECT_EQ (p->processor.driveGain, powf (10.0f, 6.0f * 0.05f));
    EXPECT_NEAR (p->processor.driveGain, 1.99526f, 1e-5f);
    send (3, -24.0f);
    EXPECT_NEAR (p->processor.outputGain, 0.0630957f, 1e-6f);

    send (4, 3.5f);   EXPECT_EQ (p->processor.wowRate, 3.5f);
    send (5, 0.9f);   EXPECT_EQ (p->processor.wowDepth, 0.9f);
    send (6, 40.0f);  EXPECT_EQ (p->processor.flutterRate, 40.0f);
    send (7, 0.25f);  EXPECT_EQ (p->processor.flutterDepth, 0.25f);
    send (8, 1.0f);   EXPECT_EQ (p->processor.noise, 1.0f);
    send (9, 500.0f); EXPECT_EQ (p->processor.tone, 500.0f); // not clamped to anything

    auto before = p->processor.tone;
    // Handles 0, 1, 10 and 11 are ignored as events and leave every field as it was.
    send (0, 1.0f);
    send (1, 1.0f);
    send (10, 1.0f);
    send (11, 1.0f);
    EXPECT_EQ (p->processor.tone, before);
    // setInputValue on a parameter handle is accepted with a ramp of 10 frames.
    EXPECT_EQ (p->setInputValue (2, &before, 10), trel::Result::ok);
}

TEST (TapeProcessor, NoiseZeroWithSilenceGivesExactZeros)
{
    auto p = makePerformer();
    float zero = 0.0f;
    p->addInputEvent (Veltane::handle_noise, 0, &zero);

    // tanh(0) is 0, the delay line stays zero, and the filter starts at 0, so every output bit
    // must stay 0. A -0 would fail.
    auto out = runPerformer (*p, silence (5000), { 512 });

    for (auto s : out)
        ASSERT_EQ (std::bit_cast<uint32_t> (s), 0u);
}

TEST (TapeProcessor, SilenceWithFullNoiseGivesTheGeneratorThroughTheFilter)
{
    auto p = makePerformer();
    float one = 1.0f;
    p->addInputEvent (Veltane::handle_noise, 0, &one);
    auto out = runPerformer (*p, silence (1), { 1 });

    // The first two generator steps from the initial state.
    EXPECT_EQ (p->processor.noiseState, 2055616511u);
    // The same two states the performer must reach after one frame. The left sample comes from the
    // first step, the right from the second.
    auto nL = noiseSample (1586015428u), nR = noiseSample (2055616511u);
    EXPECT_NEAR (nL, -0.261454f, 1e-6f);
    EXPECT_NEAR (nR, -0.042779f, 1e-6f);

    auto a = expf ((float) (1.0 / 44100.0) * (8000.0f * -6.2831855f));
    // Input is silent and the filter starts at 0, so the output is (1 - a) times the scaled hiss:
    // about 0.68 * 0.05 * -0.261 ≈ -0.0089 on the left.
    EXPECT_EQ (out[0], (1.0f - a) * ((1.0f * nL) * 0.05f + 0.0f));
    EXPECT_EQ (out[1], (1.0f - a) * ((1.0f * nR) * 0.05f + 0.0f));

    // And the following frames as the reference has them.
    auto p2 = makePerformer();
    p2->addInputEvent (Veltane::handle_noise, 0, &one);
    ReferenceTape ref (44100.0);
    ref.noise = 1.0f;
    EXPECT_TRUE (bitsEqual (runPerformer (*p2, silence (3000), { 512 }), runReference (ref, silence (3000))));
}

TEST (TapeProcessor, OutputGainDoesNotScaleTheHiss)
{
    float minus24 = -24.0f;

    auto plain = makePerformer();
    auto quiet = makePerformer();
    quiet->addInputEvent (Veltane::handle_outGain, 0, &minus24);

    // Silence: only hiss reaches the output, identical whatever the output gain.
    EXPECT_TRUE (bitsEqual (runPerformer (*plain, silence (2000), { 512 }), runPerformer (*quiet, silence (2000), { 512 })));

    // A delayed signal is scaled by about 0.0631.
    float zero = 0.0f;
    // Hiss and modulation are off in both, so the two outputs differ only by the gain factor
    // 10^(-24/20).
    auto a = makePerformer(), b = makePerformer();

    for (auto* p : { a.get(), b.get() })
    {
        p->addInputEvent (Veltane::handle_noise, 0, &zero);
        p->addInputEvent (Veltane::handle_wowDepth, 0, &zero);
        p->addInputEvent (Veltane::handle_flutterDepth, 0, &zero);
    }

    b->addInputEvent (Veltane::handle_outGain, 0, &minus24);
    auto input = makeTestSignal (1000);
    auto outA = runPerformer (*a, input, { 512 });
    auto outB = runPerformer (*b, input, { 512 });
    EXPECT_NEAR (outB[2 * 600] / outA[2 * 600], 0.0630957f, 1e-4f);
}

TEST (TapeProcessor, ImpulseWithNoModulationComesOutTwoHundredFramesLater)
{
    auto p = makePerformer();
    float zero = 0.0f;
    p->addInputEvent (Veltane::handle_noise, 0, &zero);
    p->addInputEvent (Veltane::handle_wowDepth, 0, &zero);
    p->addInputEvent (Veltane::handle_flutterDepth, 0, &zero);

    auto input = silence (400);
    // Frame 0 is the only non-zero frame of input.
    input[0] = 0.5f;
    input[1] = -0.25f;
    auto out = runPerformer (*p, input, { 512 });

    // Frames 0 to 199 read positions 3896 onward, still silent, so the first 400 samples are exact
    // zeros.
    for (size_t i = 0; i < 200 * 2; ++i)
        ASSERT_EQ (std::bit_cast<uint32_t> (out[i]), 0u) << "sample " << i;

    auto a = expf ((float) (1.0 / 44100.0) * (8000.0f * -6.2831855f));
    // At frame 200, readPos = 200 - 200 = 0 exactly, so frac is 0, the read is left[0], and the
    // saturated impulse enters the filter from 0.
    auto yL = tanhf (0.5f * 2.0f), yR = tanhf (-0.25f * 2.0f);
    auto expectedL = (1.0f - a) * (yL - 0.0f) + 0.0f;
    auto expectedR = (1.0f - a) * (yR - 0.0f) + 0.0f;
    EXPECT_EQ (out[400], expectedL);
    EXPECT_EQ (out[401], expectedR);

    // Then the one-pole filter decays on its own.
    EXPECT_EQ (out[402], (1.0f - a) * (0.0f - expectedL) + expectedL);
    EXPECT_EQ (out[403], (1.0f - a) * (0.0f - expectedR) + expectedR);
}

TEST (TapeProcessor, MatchesTheReferenceForEveryChunking)
{
    // 20000 frames make the write index wrap almost five times around the 4096-frame ring.
    auto input = makeTestSignal (20000);
    ReferenceTape ref (48000.0);
    auto expected = runReference (ref, input);

    std::mt19937 rng (42);
    std::vector<uint32_t> randomSizes;

    for (int i = 0; i < 200; ++i)
        randomSizes.push_back (std::uniform_int_distribution<uint32_t> (1, 512) (rng));

    // Chunks of 1, fixed, random and mixed sizes. Bitwise equality shows that no state depends on
    // where blocks begin or end.
    const std::vector<std::vector<uint32_t>> chunkings { { 512 }, { 1 }, randomSizes, { 7, 512, 300, 1, 64 } };

    for (auto& chunks : chunkings)
    {
        auto p = makePerformer (48000.0);
        EXPECT_TRUE (bitsEqual (runPerformer (*p, input, chunks), expected)) << "first chunk size " << chunks.front();
    }
}

TEST (TapeProcessor, RandomParameterEventsMatchTheReference)
{
    std::mt19937 rng (1234);
    auto input = makeTestSignal (30000, 7);

    struct Range { uint32_t handle; float low, high; };
    const Range ranges[] = { { 2, 0, 24 }, { 3, -24, 6 }, { 4, 0.1f, 5 }, { 5, 0, 1 },
                             { 6, 5, 50 }, { 7, 0, 1 }, { 8, 0, 1 }, { 9, 400, 20000 } };

    std::vector<Event> events;

    // Frames step forward by 1 to 700, so events are in ascending order, as both runners need, and
    // often fall inside chunks.
    for (uint32_t frame = 0; frame < 30000; frame += std::uniform_int_distribution<uint32_t> (1, 700) (rng))
    {
        auto numEvents = std::uniform_int_distribution<int> (1, 3) (rng);

        for (int i = 0; i < numEvents; ++i)
        {
            auto& r = ranges[std::uniform_int_distribution<size_t> (0, 7) (rng)];
            // Several events at one frame can target the same handle. Both runners apply them in
            // list order, so the last one wins.
            events.push_back ({ frame, r.handle, std::uniform_real_distribution<float> (r.low, r.high) (rng) });
        }
    }

    // The same input and events at three rates, up to the 192 kHz limit.
    for (double rate : { 44100.0, 96000.0, 192000.0 })
    {
        ReferenceTape ref (rate);
        auto expected = runReference (ref, input, events);
        auto p = makePerformer (rate);
        EXPECT_TRUE (bitsEqual (runPerformer (*p, input, { 512, 33, 100 }, events), expected)) << rate;
    }
}

TEST (TapeProcessor, PhaseOfExactlyOneIsNotWrapped)
{
    // At 4 Hz one frame is a quarter second, so 2 Hz steps the wow phase by exactly 0.5.
    auto p = makePerformer (4.0);
    auto input = silence (1);
    std::vector<float> expectedPhases { 0.5f, 1.0f, 0.5f, 1.0f };

    for (auto expected : expectedPhases)
    {
        runPerformer (*p, input, { 1 });
        // Steps of 0.5 give 0.5, then 1.0 (kept, because wrapping needs > 1), then 1.5 wrapped
        // back to 0.5.
        EXPECT_EQ (p->processor.wowPhase, expected);
    }
}

TEST (TapeProcessor, ResetRestoresInitialStateButKeepsBuffersAndBlockSize)
{
    auto p = makePerformer (48000.0, 5);
    float v = 12.0f;

    // Every parameter is set to 12, so the checks below show that reset undoes each change.
    for (uint32_t h = 2; h <= 9; ++h)
        p->addInputEvent (h, 0, &v);

    runPerformer (*p, makeTestSignal (1500), { 512 });

    p->setBlockSize (100);
    std::vector<float> in (200, 0.25f);
    p->setInputFrames (Veltane::handle_audioIn, in.data(), 100);
    p->advance();

    EXPECT_EQ (p->reset(), trel::Result::ok);

    EXPECT_EQ (p->processor.driveGain, 2.0f);
    EXPECT_EQ (p->processor.outputGain, 1.0f);
    EXPECT_EQ (p->processor.tone, 8000.0f);
    EXPECT_EQ (p->processor.noise, 0.2f);
    EXPECT_EQ (p->processor.wowPhase, 0.0f);
    EXPECT_EQ (p->processor.writeIndex, 0);
    EXPECT_EQ (p->processor.noiseState, 123456789u);
    EXPECT_EQ (p->processor.toneState[0], 0.0f);
    EXPECT_EQ (p->processor.sessionID, 5);
    EXPECT_EQ (p->processor.frequency, 48000.0);

    // Reset clears the delay line.
    for (auto& frame : p->processor.delayLine)
        ASSERT_TRUE (frame[0] == 0.0f && frame[1] == 0.0f);

    // The block size and the contents of the I/O buffers are kept. The non-zero audioOut frame
    // shows the output buffer is not cleared.
    EXPECT_EQ (p->blockSize, 100u);
    EXPECT_EQ (p->processor.audioIn[99][1], 0.25f);
    EXPECT_NE (p->processor.audioOut[50][0], 0.0f);

    // After a reset the output is that of a fresh performer.
    auto fresh = makePerformer (48000.0, 5);
    auto input = makeTestSignal (3000);
    // Bitwise equality with a fresh performer shows that no state is left over from before the
    // reset.
    EXPECT_TRUE (bitsEqual (runPerformer (*p, input, { 512 }), runPerformer (*fresh, input, { 512 })));
}

TEST (TapeProcessor, BlockSizeZeroChangesNothing)
{
    auto p = makePerformer();
    runPerformer (*p, makeTestSignal (300), { 128 });
    // Written after the run, so advance with block size 0 must leave even this value in audioOut.
    p->processor.audioOut[0][0] = 3.0f; // a marker that advance(0) must not clear

    // A copy of the whole processor to compare against after the empty advance.
    auto before = std::make_unique<Veltane> (p->processor);
    p->setBlockSize (0);
    p->advance();

    auto& after = p->processor;
    EXPECT_EQ (std::memcmp (before->delayLine, after.delayLine, sizeof (after.delayLine)), 0);
    EXPECT_EQ (std::memcmp (before->audioIn, after.audioIn, sizeof (after.audioIn)), 0);
    EXPECT_EQ (std::memcmp (before->audioOut, after.audioOut, sizeof (after.audioOut)), 0);
    EXPECT_EQ (before->writeIndex, after.writeIndex);
    EXPECT_EQ (before->wowPhase, after.wowPhase);
    EXPECT_EQ (before->flutterPhase, after.flutterPhase);
    EXPECT_EQ (before->noiseState, after.noiseState);
    EXPECT_EQ (before->toneState[0], after.toneState[0]);
    EXPECT_EQ (before->toneState[1], after.toneState[1]);
    EXPECT_EQ (after.frameInBlock, 0);
}

TEST (TapeProcessor, ShortInputIsPaddedWithSilenceUpToTheBlockSize)
{
    auto p = makePerformer();
    std::vector<float> full (2 * 128, 1.0f);
    p->setBlockSize (128);
    p->setInputFrames (Veltane::handle_audioIn, full.data(), 128);
    // The second, shorter call must zero frames 100 to 127, which the first call had filled with
    // 1.0.
    p->setInputFrames (Veltane::handle_audioIn, full.data(), 100);

    EXPECT_EQ (p->processor.audioIn[99][1], 1.0f);

    for (int i = 100; i < 128; ++i)
        ASSERT_TRUE (p->processor.audioIn[i][0] == 0.0f && p->processor.audioIn[i][1] == 0.0f) << i;

    // Other handles are ignored.
    p->setInputFrames (Veltane::handle_drive, full.data(), 128);
    // Frame 110 stays zero, so frames sent to a parameter handle never reach the audio input.
    EXPECT_EQ (p->processor.audioIn[110][0], 0.0f);
}

TEST (TapeProcessor, CopyingOutputClearsIt)
{
    auto p = makePerformer();
    p->setBlockSize (64);
    auto in = makeTestSignal (64);
    p->setInputFrames (1, in.data(), 64);
    p->advance();

    std::vector<float> first (128), second (128, 1.0f);
    p->copyOutputFrames (Veltane::handle_audioOut, first.data(), 64);
    // The first copy takes the block and clears it, so the second copy gives zeros and overwrites
    // the 1.0 fill.
    p->copyOutputFrames (Veltane::handle_audioOut, second.data(), 64);

    EXPECT_NE (first[127], 0.0f);

    for (auto s : second)
        ASSERT_EQ (s, 0.0f);
}

TEST (TapeProcessor, ErrorTextsNameTheHandle)
{
    auto p = makePerformer();
    float dest[8] = {};
    bool called = false;
    // The unary + turns the capture-free lambda into a plain function pointer of the callback's
    // type.
    auto callback = +[] (void* context, trel::EndpointHandle, uint32_t, uint32_t, const void*, uint32_t)
    {
        *static_cast<bool*> (context) = true;
        return true;
    };

    struct Case { std::function<void()> call; std::string text; };
    // Handle 10 is a valid stream but neither a value nor an event endpoint, and handle 1 is not
    // an output stream. The largest handle prints as unsigned decimal.
    const Case cases[] = {
        { [&] { p->copyOutputFrames (7, dest, 1); },                         "Unknown stream endpointHandle:7" },
        { [&] { p->copyOutputFrames (1, dest, 1); },                         "Unknown stream endpointHandle:1" },
        { [&] { p->copyOutputFrames (4294967295u, dest, 1); },               "Unknown stream endpointHandle:4294967295" },
        { [&] { p->copyOutputValue (7, dest); },                             "Unknown value endpointHandle:7" },
        { [&] { p->copyOutputValue (10, dest); },                            "Unknown value endpointHandle:10" },
        { [&] { p->copyOutputValue (0, dest); },                             "Unknown value endpointHandle:0" },
        { [&] { p->iterateOutputEvents (10, &called, callback); },           "Unknown event endpointHandle:10" },
        { [&] { p->iterateOutputEvents (123, &called, callback); },          "Unknown event endpointHandle:123" },
    };

    for (auto& c : cases)
    {
        try
        {
            c.call();
            ADD_FAILURE() << "no exception, expected " << c.text;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), c.text);
        }
    }

    // No case reached the callback, so the error is raised before any event is delivered.
    EXPECT_FALSE (called);
}

TEST (TapeProcessor, FrequencyAbove192kIsRefusedWithoutChangingAnything)
{
    // 192000 is the highest rate accepted; half a hertz more is refused.
    EXPECT_NO_THROW (makePerformer (192000.0));

    try
    {
        makePerformer (192000.5);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "frequency out of range");
    }

    Veltane v;
    v.initialise (3, 48000.0);
    v.addEvent (Veltane::handle_tone, 100.0f);
    // The failed initialise must leave the session, the rate and the earlier tone event as they
    // were, so the range check comes before any change.
    EXPECT_THROW (v.initialise (4, 1.0e6), std::runtime_error);
    EXPECT_EQ (v.sessionID, 3);
    EXPECT_EQ (v.frequency, 48000.0);
    EXPECT_EQ (v.tone, 100.0f);
}

//==============================================================================
// Limits that protect the fixed buffers and the wrap loops.

// Callers split blocks at 512 frames. Larger counts are a caller bug: debug builds stop at an
// assertion, release builds clamp so that nothing is written past the buffers.
#ifdef NDEBUG
TEST (TapeProcessorLimits, OversizedFrameCountsNeverWritePastTheBuffers)
{
    auto p = makePerformer();
    std::vector<float> in (2 * 1000, 0.5f);
    std::vector<float> out (2 * 1000, 7.0f);

    // Even with 1000 frames offered, only frames up to 511 are filled.
    p->processor.setInputFrames (Veltane::handle_audioIn, in.data(), 1000, 1000);
    EXPECT_EQ (p->processor.audioIn[511][1], 0.5f);

    p->processor.advance (512);
    p->processor.copyOutputFrames (Veltane::handle_audioOut, out.data(), 1000);

    EXPECT_NE (out[2 * 511], 7.0f);

    // Output frames past 512 come back as silence, not as memory beyond the buffer.
    for (size_t i = 2 * 512; i < out.size(); ++i)
        ASSERT_EQ (out[i], 0.0f) << "frames beyond the buffer are silence";
}

TEST (TapeProcessorLimits, BlockSizeAboveTheBufferIsClampedInRelease)
{
    auto p = makePerformer();
    p->setBlockSize (4096);
    // A block size of 4096 is clamped to the 512-frame buffers.
    EXPECT_EQ (p->blockSize, 512u);

    std::vector<float> in (2 * 4096, 0.5f), out (2 * 4096, 7.0f);
    p->setInputFrames (1, in.data(), 4096);
    p->advance();
    p->copyOutputFrames (10, out.data(), 4096);
    // An advance far past the buffer must finish without writing out of range.
    p->processor.advance (100000);
    EXPECT_EQ (out[2 * 600], 0.0f);
}
#else
TEST (TapeProcessorLimitsDeathTest, OversizedCountsAssertInDebug)
{
    auto p = makePerformer();
    std::vector<float> buffer (2 * 1000);
    // 513 is one past the 512-frame limit. Each call must hit its assertion.
    EXPECT_DEATH (p->setBlockSize (513), "");
    EXPECT_DEATH (p->setInputFrames (Veltane::handle_audioIn, buffer.data(), 513), "");
    EXPECT_DEATH (p->copyOutputFrames (Veltane::handle_audioOut, buffer.data(), 513), "");
    EXPECT_DEATH (p->processor.advance (513), "");
}
#endif

TEST (TapeProcessorLimits, WrapOfOrdinaryReadPositionsIsThePlainLoop)
{
    auto plainLoop = [] (float r)
    {
        while (r < 0) r += 4096.0f;
        while (r >= 4096.0f) r -= 4096.0f;
        return r;
    };

    std::mt19937 rng (9);
    std::uniform_real_distribution<float> dist (-65000.0f, 65000.0f);
    // Edge cases for the plain loop: -0 comes back as -0. -1e-10 + 4096 rounds to 4096, which the
    // second loop turns into +0, and the fast wrap must give the same bits.
    std::vector<float> values { 0.0f, -0.0f, -1.0e-10f, 4096.0f, 4095.9998f, -310.0f, 4095.0f, -4096.0f, -65535.0f, 65535.0f };

    for (int i = 0; i < 100000; ++i)
        values.push_back (dist (rng));

    for (auto v : values)
        ASSERT_EQ (std::bit_cast<uint32_t> (Veltane::wrapReadPosition (v)), std::bit_cast<uint32_t> (plainLoop (v))) << v;
}

TEST (TapeProcessorLimits, AbsurdOrNonFiniteReadPositionsStillWrap)
{
    // Adding 4096 cannot change ±1e30 or ±infinity, and the plain loop passes NaN through
    // unchanged. wrapReadPosition must still land each of these in 0 to under 4096.
    const float cases[] = { 1.0e30f, -1.0e30f, 3.0e8f, -3.0e8f, 70000.5f, -70000.5f,
                            INFINITY, -INFINITY, NAN, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max() };

    for (auto v : cases)
    {
        auto r = Veltane::wrapReadPosition (v);
        EXPECT_TRUE (r >= 0.0f && r < 4096.0f) << v << " -> " << r;
    }
}

TEST (TapeProcessorLimits, ExtremeDepthEventsFinishEveryBlock)
{
    const float extremes[] = { 1.0e30f, -1.0e30f, INFINITY, -INFINITY, NAN, 1.0e9f };

    for (auto depth : extremes)
    {
        // Extreme depths and an extreme wow rate push the delay or the phase far out of range.
        // Each run must still finish with the write index inside the ring.
        for (uint32_t handle : { Veltane::handle_wowDepth, Veltane::handle_flutterDepth, Veltane::handle_wowRate })
        {
            auto p = makePerformer();
            p->addInputEvent (handle, 0, &depth);
            runPerformer (*p, makeTestSignal (2048), { 512 });
            EXPECT_TRUE (p->processor.writeIndex >= 0 && p->processor.writeIndex < 4096);
        }
    }
}
