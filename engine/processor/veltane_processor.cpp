/*
 * Implements performer::Veltane, a stereo effect that saturates its input with tanh, passes it
 * through a delay line whose read point is moved by two sine oscillators, adds noise, and smooths
 * the result with a one-pole low-pass filter. The caller runs initialise first. Then, for each
 * block, it calls setInputFrames, addEvent for any parameter changes, advance, and
 * copyOutputFrames. The input and output buffers, the delay line and the filter, noise and
 * oscillator state all carry over from one block to the next. getEndpointHandleForName maps the
 * IDs in the embedded description to handles. There are no value or event outputs, so their
 * accessors throw.
 */
#include "engine/processor/veltane_processor.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace performer
{

// The endpoint IDs listed here are the names that getEndpointHandleForName accepts. Parameter
// events carry values in the units of these annotations: drive and outGain are in decibels, which
// addEvent converts to linear gain.
const std::string_view Veltane::programDescriptionText = R"DESC({
  "mainProcessor": "Veltane",
  "inputs": [
    {
      "endpointID": "audioIn",
      "endpointType": "stream",
      "dataType": {
        "type": "vector",
        "element": {
          "type": "float32"
        },
        "size": 2
      },
      "purpose": "audio in",
      "numAudioChannels": 2
    },
    {
      "endpointID": "drive",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Drive",
        "min": 0.0,
        "max": 24,
        "init": 6
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "outGain",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Out Gain",
        "min": -24,
        "max": 6,
        "init": 0.0
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "wowRate",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Wow Rate",
        "min": 0.1,
        "max": 5,
        "init": 2
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "wowDepth",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Wow Depth",
        "min": 0.0,
        "max": 1,
        "init": 0.3
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "flutterRate",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Flutter Rate",
        "min": 5,
        "max": 50,
        "init": 15
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "flutterDepth",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Flutter Depth",
        "min": 0.0,
        "max": 1,
        "init": 0.15
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "noise",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Noise",
        "min": 0.0,
        "max": 1,
        "init": 0.2
      },
      "purpose": "parameter"
    },
    {
      "endpointID": "tone",
      "endpointType": "event",
      "dataType": {
        "type": "float32"
      },
      "annotation": {
        "name": "Tone",
        "min": 400,
        "max": 20000,
        "init": 8000,
        "mid": 2000
      },
      "purpose": "parameter"
    }
  ],
  "outputs": [
    {
      "endpointID": "audioOut",
      "endpointType": "stream",
      "dataType": {
        "type": "vector",
        "element": {
          "type": "float32"
        },
        "size": 2
      },
      "purpose": "audio out",
      "numAudioChannels": 2
    }
  ]
})DESC";

// Matching is exact and case-sensitive; any other name gives 0.
Veltane::EndpointHandle Veltane::getEndpointHandleForName (std::string_view name) noexcept
{
    if (name == "audioIn")       return handle_audioIn;
    if (name == "drive")         return handle_drive;
    if (name == "outGain")       return handle_outGain;
    if (name == "wowRate")       return handle_wowRate;
    if (name == "wowDepth")      return handle_wowDepth;
    if (name == "flutterRate")   return handle_flutterRate;
    if (name == "flutterDepth")  return handle_flutterDepth;
    if (name == "noise")         return handle_noise;
    if (name == "tone")          return handle_tone;
    if (name == "audioOut")      return handle_audioOut;
    return 0;
}

void Veltane::initialise (int32_t newSessionID, double newFrequency)
{
    // The frequency is checked before anything is assigned, so a refused value leaves the
    // processor exactly as it was. No lower bound is checked here.
    if (newFrequency > maxFrequency)
        throw std::runtime_error ("frequency out of range");

    sessionID = newSessionID;
    frequency = newFrequency;

    frameInBlock = 0;
    // Clears the delay line so that audio from before the reset cannot be read back through the
    // delay.
    std::memset (delayLine, 0, sizeof (delayLine));
    writeIndex = 0;
    wowPhase = 0;
    flutterPhase = 0;
    toneState[0] = 0;
    toneState[1] = 0;

    // These defaults are stored in linear form, as addEvent would leave them. A drive of 2.0 is
    // about 6 dB, and an output gain of 1.0 is 0 dB.
    driveGain = 2.0f;
    outputGain = 1.0f;
    wowRate = 2.0f;
    wowDepth = 0.3f;
    flutterRate = 15.0f;
    flutterDepth = 0.15f;
    noise = 0.2f;
    // The fixed seed makes the noise sequence repeat from the same point after every initialise.
    noiseState = 123456789u;
    tone = 8000.0f;
}

void Veltane::setInputFrames (EndpointHandle handle, const float* frames, uint32_t numFrames, uint32_t blockSize) noexcept
{
    if (handle != handle_audioIn)
        return;

    assert (numFrames <= maxFramesPerBlock);

    if (numFrames > maxFramesPerBlock)
        numFrames = maxFramesPerBlock;

    if (blockSize > maxFramesPerBlock)
        blockSize = maxFramesPerBlock;

    // audioIn is laid out frame by frame, two floats per frame, so numFrames frames are numFrames
    // * 2 floats.
    if (numFrames != 0)
        std::memcpy (audioIn, frames, numFrames * numChannels * sizeof (float));

    // With numFrames 100 and blockSize 128, frames 100 to 127 are zeroed, so advance never renders
    // leftover input from an earlier block.
    if (numFrames < blockSize)
        std::memset (audioIn[numFrames], 0, (blockSize - numFrames) * numChannels * sizeof (float));
}

void Veltane::addEvent (EndpointHandle handle, float value) noexcept
{
    switch (handle)
    {
        // Converts decibels to amplitude as 10^(dB/20): 6 gives about 1.995 and -24 about 0.063.
        // All other parameters are stored as given.
        case handle_drive:          driveGain    = powf (10.0f, value * 0.05f); break;
        case handle_outGain:        outputGain   = powf (10.0f, value * 0.05f); break;
        case handle_wowRate:        wowRate      = value; break;
        case handle_wowDepth:       wowDepth     = value; break;
        case handle_flutterRate:    flutterRate  = value; break;
        case handle_flutterDepth:   flutterDepth = value; break;
        case handle_noise:          noise        = value; break;
        case handle_tone:           tone         = value; break;
        default: break;
    }
}

// Copies the rendered frames, then zeroes the copied part of audioOut, so a second copy of the
// same block gives silence. Any requested frames past maxFramesPerBlock are filled with zeros.
void Veltane::copyOutputFrames (EndpointHandle handle, float* dest, uint32_t numFrames)
{
    if (handle != handle_audioOut)
        throw std::runtime_error ("Unknown stream endpointHandle:" + std::to_string (handle));

    assert (numFrames <= maxFramesPerBlock);

    auto framesFromBuffer = numFrames < maxFramesPerBlock ? numFrames : maxFramesPerBlock;

    if (framesFromBuffer != 0)
    {
        std::memcpy (dest, audioOut, framesFromBuffer * numChannels * sizeof (float));
        std::memset (audioOut, 0, framesFromBuffer * numChannels * sizeof (float));
    }

    if (numFrames > framesFromBuffer)
        std::memset (dest + framesFromBuffer * numChannels, 0, (numFrames - framesFromBuffer) * numChannels * sizeof (float));
}

void Veltane::copyOutputValue (EndpointHandle handle, void*)
{
    throw std::runtime_error ("Unknown value endpointHandle:" + std::to_string (handle));
}

uint32_t Veltane::getNumOutputEvents (EndpointHandle handle)
{
    throw std::runtime_error ("Unknown event endpointHandle:" + std::to_string (handle));
}

namespace
{
constexpr float delayLineLength = static_cast<float> (Veltane::delayLineSize);

// Within a few turns of the buffer the wrap loops take at most a handful of steps and give
// exactly the bits of the unbounded loops; far outside (only reachable with absurd depth
// values) repeated adds would lose precision or never finish.
constexpr float loopLimit = 16.0f * delayLineLength;

/// A position far outside the buffer brought within one turn of it; NaN or infinity reads
/// from 0. Kept out of line so that the wrap in the per-frame loop stays small.
[[gnu::cold, gnu::noinline]] float reduceFarReadPosition (float readPos) noexcept
{
    // fmod keeps the sign of its input, so a negative position ends up less than one turn below 0,
    // and the wrap loops then add a single turn.
    return std::isfinite (readPos) ? std::fmod (readPos, delayLineLength) : 0.0f;
}

// The body of wrapReadPosition, here so that the per-frame loop gets it inline (a call
// would cost every vector register the loop keeps).
inline float wrapIntoDelayLine (float readPos) noexcept
{
    // The test is written negated so that NaN, which fails every comparison, also takes the
    // reduction path. A normal value such as -3 skips it and leaves the first loop as
    // delayLineLength - 3.
    if (! (readPos > -loopLimit && readPos < loopLimit)) [[unlikely]]
        readPos = reduceFarReadPosition (readPos);

    while (readPos < 0.0f)
        readPos += delayLineLength;

    while (readPos >= delayLineLength)
        readPos -= delayLineLength;

    return readPos;
}
} // namespace

float Veltane::wrapReadPosition (float readPos) noexcept
{
    return wrapIntoDelayLine (readPos);
}

void Veltane::advance (uint32_t numFrames) noexcept
{
    assert (numFrames <= maxFramesPerBlock);

    if (numFrames > maxFramesPerBlock)
        numFrames = maxFramesPerBlock;

    auto n = static_cast<int32_t> (numFrames);

    // The output is cleared for the whole block first, so frames before start and any early return
    // leave silence.
    if (n > 0)
        std::memset (audioOut, 0, numFrames * numChannels * sizeof (float));

    // When there is nothing to render, for example numFrames 0 with frameInBlock 0, no oscillator,
    // noise or filter state moves.
    if (frameInBlock == n)
    {
        frameInBlock = 0;
        return;
    }

    // Events only arrive between blocks, so everything that depends on the sample rate and the
    // parameters alone is the same for every frame of the block: computing it here gives the
    // same bits as computing it per frame.
    const auto invFs = static_cast<float> (1.0 / frequency);
    const auto wowIncrement = wowRate * invFs;
    const auto flutterIncrement = invFs * flutterRate;
    // The one-pole coefficient is a = exp(-2π·tone/fs). With tone 8000 at 44100 Hz, a is about
    // 0.320 and oneMinusA about 0.680. A higher tone gives a smaller a and a brighter output.
    const auto a = expf (invFs * (tone * -6.2831855f));
    const auto oneMinusA = 1.0f - a;
    const auto drive = driveGain;
    const auto outGain = outputGain;
    const auto noiseLevel = noise;
    const auto wowDepthNow = wowDepth;
    const auto flutterDepthNow = flutterDepth;

    const auto start = frameInBlock;

    // Three passes over the block. The maths library calls run back to back in the first two,
    // where little else is live across them (every vector register is lost across a call), and
    // the delay line, hiss and tone filter get a pass of their own. Each value is still made by
    // the same operations in the same order as in one frame-by-frame loop.
    for (int32_t i = start; i < n; ++i)
    {
        // drive scales the signal before tanh, so it sets how hard it saturates. outGain scales
        // the result after tanh.
        blockSaturated[i][0] = outGain * tanhf (audioIn[i][0] * drive);
        blockSaturated[i][1] = outGain * tanhf (audioIn[i][1] * drive);
    }

    auto wp = wowPhase;
    auto fp = flutterPhase;

    for (int32_t i = start; i < n; ++i)
    {
        // The phases are in cycles, kept between 0 and 1, and each frame adds rate / fs. For
        // example, wowRate 2 at 44100 Hz adds about 0.0000454 per frame.
        wp = wowIncrement + wp;
        if (wp > 1.0f) wp = wp - 1.0f;

        fp = flutterIncrement + fp;
        if (fp > 1.0f) fp = fp - 1.0f;

        const auto sw = sinf ((wp + wp) * 3.1415927f);
        const auto sf = sinf ((fp + fp) * 3.1415927f);

        // The delay is in frames: 200 in the centre, moved by up to ±100·wowDepth and
        // ±10·flutterDepth. With the default depths of 0.3 and 0.15, it stays between 168.5 and
        // 231.5 frames.
        blockDelay[i] = flutterDepthNow * sf * 10.0f + (wowDepthNow * sw * 100.0f + 200.0f);
    }

    auto wi = writeIndex;
    auto rng = noiseState;
    auto toneL = toneState[0];
    auto toneR = toneState[1];

    for (int32_t i = start; i < n; ++i)
    {
        // The current frame is written before the read, so a delay below one frame would still
        // read this frame's sample.
        auto* slot = delayLine[wi & delayLineMask];
        slot[0] = blockSaturated[i][0];
        slot[1] = blockSaturated[i][1];

        // The read point is the write index minus the delay, wrapped into the buffer. For example,
        // wi 10 with a delay of 200.5 gives -190.5, which wraps to delayLineLength - 190.5.
        const auto readPos = wrapIntoDelayLine (static_cast<float> (wi) - blockDelay[i]);
        const auto k = static_cast<int32_t> (readPos);
        const auto frac = readPos - static_cast<float> (k);
        const auto oneMinusFrac = 1.0f - frac;
        // The output is a linear mix of slots k and k + 1, weighted by frac. The mask on k + 1
        // makes a read from the last slot take its second point from slot 0.
        const auto* next = delayLine[(k + 1) & delayLineMask];
        const auto* here = delayLine[k & delayLineMask];
        const auto yL = next[0] * frac + here[0] * oneMinusFrac;
        const auto yR = next[1] * frac + here[1] * oneMinusFrac;

        // The write index wraps to 0 after slot delayLineMask.
        wi = wi >= delayLineMask ? 0 : wi + 1;

        // Two linear congruential steps are taken per frame, one for each channel, so the two
        // channels get different noise. Unsigned arithmetic makes each step wrap modulo 2^32.
        const uint32_t r1 = rng * 196314165u + 907633515u;
        const uint32_t r2 = r1 * 196314165u + 907633515u;
        rng = r2;

        // The top 24 bits, times 2^-23, lie in [0, 2), so after subtracting 1 the noise lies in
        // [-1, 1). Any 24-bit integer converts to float exactly.
        const auto nL = static_cast<float> (r1 >> 8) * 0x1.0p-23f - 1.0f;
        const auto nR = static_cast<float> (r2 >> 8) * 0x1.0p-23f - 1.0f;

        // Noise is added at 5% of the noise setting, before the filter, so the tone control shapes
        // the noise as well.
        const auto zL = (noiseLevel * nL) * 0.05f + yL;
        const auto zR = (noiseLevel * nR) * 0.05f + yR;

        // One-pole low-pass filter: each output moves a fraction oneMinusA of the way from the
        // previous output toward the new input.
        toneL = oneMinusA * (zL - toneL) + toneL;
        toneR = oneMinusA * (zR - toneR) + toneR;

        audioOut[i][0] = toneL;
        audioOut[i][1] = toneR;
    }

    // All running state is stored back, so the next block carries on from exactly where this one
    // stopped.
    wowPhase = wp;
    flutterPhase = fp;
    writeIndex = wi;
    noiseState = rng;
    toneState[0] = toneL;
    toneState[1] = toneR;
    frameInBlock = 0;
}

} // namespace performer
