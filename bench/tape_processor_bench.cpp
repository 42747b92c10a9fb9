// Cost of the tape performer's advance() against its floor: a loop making only the maths
// calls no bit-exact kernel can avoid per stereo frame, 2 tanhf and 2 sinf, on the same
// input with arguments in the processor's own ranges (drive-scaled input samples, phases in
// [0, 1) doubled and scaled by pi). The tone coefficient's expf is per block, so it is not
// part of the floor.
//
//   Advance/n         setBlockSize + advance through the engine interface, input preloaded
//   Floor/n           the four calls per frame, n frames a block
//   AdvanceVsFloor/n  both alternately in one benchmark, a batch of blocks of each in turn,
//                     so the ratio comes from the same conditions; its "ratio" counter is
//                     the figure to watch (goal: at most 1.10 at 512 frames). Repeated, so
//                     the report gives the median ratio over the repetitions.

#include "bench/common/performer_baselines.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

using namespace bench_common;

namespace
{

/// The processor's drive gain, wow rate and flutter rate before any event.
constexpr float drive = 2.0f, wowRate = 2.0f, flutterRate = 15.0f;

struct AdvanceRun
{
    explicit AdvanceRun (uint32_t n) : numFrames (n)
    {
        p.performer.setBlockSize (n);
        p.performer.setInputFrames (1, p.frames.data(), n);
    }

    // The input buffer stays in place between blocks: advance reads it and never writes it.
    void block()
    {
        p.performer.setBlockSize (numFrames);
        p.performer.advance();
    }

    uint32_t numFrames;
    PerformerOnSignal p;
};

struct FloorRun
{
    explicit FloorRun (uint32_t n) : numFrames (n) {}

    void block()
    {
        const auto invFs = static_cast<float> (1.0 / sampleRate);
        const auto wowIncrement = wowRate * invFs;
        const auto flutterIncrement = invFs * flutterRate;

        for (uint32_t i = 0; i < numFrames; ++i)
        {
            wowPhase = wowIncrement + wowPhase;
            if (wowPhase > 1.0f) wowPhase = wowPhase - 1.0f;
            flutterPhase = flutterIncrement + flutterPhase;
            if (flutterPhase > 1.0f) flutterPhase = flutterPhase - 1.0f;

            output[4 * i]     = tanhf (input[2 * i] * drive);
            output[4 * i + 1] = tanhf (input[2 * i + 1] * drive);
            output[4 * i + 2] = sinf ((wowPhase + wowPhase) * 3.1415927f);
            output[4 * i + 3] = sinf ((flutterPhase + flutterPhase) * 3.1415927f);
        }

        benchmark::DoNotOptimize (output.data());
        benchmark::ClobberMemory();
    }

    uint32_t numFrames;
    std::vector<float> input = interleavedSignal();
    std::vector<float> output = std::vector<float> (4 * maxFrames);
    float wowPhase = 0, flutterPhase = 0;
};

void setPerFrameRate (benchmark::State& state)
{
    state.SetItemsProcessed (int64_t (state.iterations()) * state.range (0));
}

void Advance (benchmark::State& state)
{
    AdvanceRun run (static_cast<uint32_t> (state.range (0)));

    for (auto _ : state)
        run.block();

    setPerFrameRate (state);
}

void Floor (benchmark::State& state)
{
    FloorRun run (static_cast<uint32_t> (state.range (0)));

    for (auto _ : state)
        run.block();

    setPerFrameRate (state);
}

void AdvanceVsFloor (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const auto n = static_cast<uint32_t> (state.range (0));

    // Batches of about 4096 frames, so the clock reads cost nothing next to the work even
    // at 16-frame blocks.
    const auto blocksPerBatch = maxFrames * 8 / n;

    AdvanceRun advance (n);
    FloorRun floor (n);
    Clock::duration advanceTime {}, floorTime {};

    for (auto _ : state)
    {
        const auto t0 = Clock::now();

        for (uint32_t b = 0; b < blocksPerBatch; ++b)
            advance.block();

        const auto t1 = Clock::now();

        for (uint32_t b = 0; b < blocksPerBatch; ++b)
            floor.block();

        const auto t2 = Clock::now();
        advanceTime += t1 - t0;
        floorTime += t2 - t1;
    }

    const auto frames = static_cast<double> (state.iterations()) * blocksPerBatch * n;
    const auto nsPerFrame = [&] (Clock::duration d) { return std::chrono::duration<double, std::nano> (d).count() / frames; };

    state.counters["advance_ns_per_frame"] = nsPerFrame (advanceTime);
    state.counters["floor_ns_per_frame"] = nsPerFrame (floorTime);
    state.counters["ratio"] = nsPerFrame (advanceTime) / nsPerFrame (floorTime);
}

} // namespace

BENCHMARK (Advance)->Arg (512)->Arg (128)->Arg (16);
BENCHMARK (Floor)->Arg (512)->Arg (128)->Arg (16);
BENCHMARK (AdvanceVsFloor)->Arg (512)->Arg (128)->Arg (16)->Repetitions (9)->ReportAggregatesOnly (true);

BENCHMARK_MAIN();
