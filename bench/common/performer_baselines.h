#pragma once

// The baselines the audio-callback benchmarks are measured against: the tape
// performer driven directly, on the same stereo test signal.
//
//   BareAdvance/n   setBlockSize + advance only, input preloaded once
//   DirectCalls/n   setBlockSize, setInputFrames, advance, copyOutputFrames on
//                   already interleaved data: what any caller must do at least

#include "engine/processor/veltane_engine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace bench_common
{

/// The largest host block measured.
inline constexpr uint32_t maxFrames = 512;

inline constexpr double sampleRate = 48000.0;

/// The test signal: a different sine on each of the two channels.
inline float signalSample (uint32_t channel, uint32_t frame)
{
    return channel == 0 ? 0.5f * std::sin (0.02f * float (frame))
                        : 0.4f * std::sin (0.03f * float (frame) + 1.0f);
}

/// maxFrames frames of the test signal, interleaved.
inline std::vector<float> interleavedSignal()
{
    std::vector<float> v (2 * maxFrames);

    for (uint32_t f = 0; f < maxFrames; ++f)
    {
        v[f * 2]     = signalSample (0, f);
        v[f * 2 + 1] = signalSample (1, f);
    }

    return v;
}

/// The tape engine, loaded and linked at sampleRate.
inline trel::Engine makeLinkedEngine()
{
    auto engine = trel::createVeltaneEngine();
    trel::BuildSettings settings;
    settings.setProperty ("frequency", sampleRate);
    engine.setBuildSettings (settings);
    trel::DiagnosticMessageList messages;
    engine.load (messages, {}, {}, {});
    engine.link (messages);
    return engine;
}

/// A performer of a linked engine, with the interleaved test signal beside it.
struct PerformerOnSignal
{
    trel::Engine engine = makeLinkedEngine();
    trel::Performer performer = engine.createPerformer();
    std::vector<float> frames = interleavedSignal();
};

inline void BareAdvance (benchmark::State& state)
{
    const auto n = static_cast<uint32_t> (state.range (0));
    PerformerOnSignal p;
    p.performer.setBlockSize (n);
    p.performer.setInputFrames (1, p.frames.data(), n);

    for (auto _ : state)
    {
        p.performer.setBlockSize (n);
        p.performer.advance();
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

inline void DirectCalls (benchmark::State& state)
{
    const auto n = static_cast<uint32_t> (state.range (0));
    PerformerOnSignal p;
    std::vector<float> out (2 * maxFrames);

    for (auto _ : state)
    {
        p.performer.setBlockSize (n);
        p.performer.setInputFrames (1, p.frames.data(), n);
        p.performer.advance();
        p.performer.copyOutputFrames (10, out.data(), n);
        benchmark::DoNotOptimize (out[2 * n - 1]);
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

} // namespace bench_common
