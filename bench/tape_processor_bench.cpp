// Cost of the tape processor's advance() per stereo frame at 512-frame blocks, against a
// baseline measured in the same run: a loop making only the maths calls the algorithm needs
// per frame (2 tanhf, 2 sinf, 1 expf) on the same input. The "ratio" counter of
// BM_AdvanceVsMathsCalls is the figure to watch (goal: at most 1.3).

#include "engine/processor/generated_engine.h"
#include "engine/processor/veltane_processor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using Veltane = performer::Veltane;
constexpr uint32_t blockSize = 512;
constexpr double sampleRate = 48000.0;

std::vector<float> makeInput()
{
    std::vector<float> s (blockSize * 2);

    for (uint32_t i = 0; i < blockSize; ++i)
    {
        s[2 * i]     = 0.6f * std::sin ((float) i * 0.037f);
        s[2 * i + 1] = 0.4f * std::sin ((float) i * 0.051f + 0.5f);
    }

    return s;
}

struct ProcessorRun
{
    ProcessorRun()
    {
        processor->initialise (1, sampleRate);
        processor->setInputFrames (Veltane::handle_audioIn, input.data(), blockSize, blockSize);
    }

    float run()
    {
        // The input buffer is left in place between blocks: the processor reads it, never
        // writes it, so each block sees the same data without a copy being timed.
        processor->advance (blockSize);
        return processor->audioOut[blockSize - 1][0];
    }

    std::vector<float> input = makeInput();
    std::unique_ptr<Veltane> processor = std::make_unique<Veltane>();
};

struct MathsCallsRun
{
    float run()
    {
        const auto invFs = static_cast<float> (1.0 / sampleRate);
        float sum = 0;

        for (uint32_t i = 0; i < blockSize; ++i)
        {
            auto sL = tanhf (input[2 * i] * drive);
            auto sR = tanhf (input[2 * i + 1] * drive);

            wowPhase = wowRate * invFs + wowPhase;
            if (wowPhase > 1.0f) wowPhase = wowPhase - 1.0f;
            flutterPhase = invFs * flutterRate + flutterPhase;
            if (flutterPhase > 1.0f) flutterPhase = flutterPhase - 1.0f;

            auto sw = sinf ((wowPhase + wowPhase) * 3.1415927f);
            auto sf = sinf ((flutterPhase + flutterPhase) * 3.1415927f);
            auto a = expf (invFs * (tone * -6.2831855f));

            output[2 * i] = sL + sw * a;
            output[2 * i + 1] = sR + sf;
            sum = sum + output[2 * i];
        }

        return sum;
    }

    std::vector<float> input = makeInput();
    std::vector<float> output = std::vector<float> (blockSize * 2);
    float drive = 2.0f, wowRate = 2.0f, flutterRate = 15.0f, tone = 8000.0f;
    float wowPhase = 0, flutterPhase = 0;
};

void setPerFrameRate (benchmark::State& state)
{
    state.SetItemsProcessed (static_cast<int64_t> (state.iterations()) * blockSize);
    // Seconds per frame (shown with an SI prefix, e.g. "20n").
    state.counters["time_per_frame"] = benchmark::Counter (blockSize, benchmark::Counter::kIsIterationInvariantRate
                                                                       | benchmark::Counter::kInvert);
}

void BM_Advance512 (benchmark::State& state)
{
    ProcessorRun run;

    for (auto _ : state)
        benchmark::DoNotOptimize (run.run());

    setPerFrameRate (state);
}

void BM_MathsCallsOnly512 (benchmark::State& state)
{
    MathsCallsRun run;

    for (auto _ : state)
        benchmark::DoNotOptimize (run.run());

    setPerFrameRate (state);
}

// Both loops alternately in one benchmark, so the ratio comes from the same conditions.
void BM_AdvanceVsMathsCalls (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    ProcessorRun processor;
    MathsCallsRun maths;
    Clock::duration processorTime {}, mathsTime {};
    int64_t blocks = 0;

    for (auto _ : state)
    {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize (processor.run());
        auto t1 = Clock::now();
        benchmark::DoNotOptimize (maths.run());
        auto t2 = Clock::now();

        processorTime += t1 - t0;
        mathsTime += t2 - t1;
        ++blocks;
    }

    auto perFrame = [&] (Clock::duration d)
    {
        return std::chrono::duration<double, std::nano> (d).count() / (static_cast<double> (blocks) * blockSize);
    };

    state.counters["advance_ns_per_frame"] = perFrame (processorTime);
    state.counters["maths_ns_per_frame"] = perFrame (mathsTime);
    state.counters["ratio"] = perFrame (processorTime) / perFrame (mathsTime);
}
} // namespace

BENCHMARK (BM_Advance512);
BENCHMARK (BM_MathsCallsOnly512);
BENCHMARK (BM_AdvanceVsMathsCalls)->Repetitions (5)->ReportAggregatesOnly (true);

BENCHMARK_MAIN();
