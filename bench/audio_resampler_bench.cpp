// Cost of resampling an audio file's channels, against a plain copy of the
// same data measured alternately in the same run: 10 s of stereo from 48 to
// 44.1 kHz, and the worst case the file limits allow (16 channels of 4.8 M
// frames shrunk to 1/64). The counter "ratio" is the median resampling time
// over the median copy time; "seconds" is the median resampling time.

#include "patch/audio_resampler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

std::vector<std::vector<float>> makeChannels (size_t numChannels, size_t numFrames)
{
    std::vector<std::vector<float>> channels (numChannels, std::vector<float> (numFrames));

    for (size_t c = 0; c < numChannels; ++c)
        for (size_t i = 0; i < numFrames; ++i)
            channels[c][i] = 0.5f * std::sin (0.001f * static_cast<float> (i * (c + 1)));

    return channels;
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

void runAgainstCopy (benchmark::State& state, size_t numChannels, size_t numFrames, size_t outputLength)
{
    const auto channels = makeChannels (numChannels, numFrames);
    std::vector<double> resampleTimes, copyTimes;

    for (auto _ : state)
    {
        auto start = Clock::now();
        auto copy = channels;
        benchmark::DoNotOptimize (copy.back().data());
        copyTimes.push_back (std::chrono::duration<double> (Clock::now() - start).count());

        start = Clock::now();
        auto result = trel::resampling::resampleChannels (channels, outputLength);
        benchmark::DoNotOptimize (result.back().data());
        resampleTimes.push_back (std::chrono::duration<double> (Clock::now() - start).count());
    }

    state.counters["seconds"] = median (resampleTimes);
    state.counters["ratio"] = median (resampleTimes) / median (copyTimes);
}

void BM_Stereo10sFrom48To44k (benchmark::State& state)
{
    runAgainstCopy (state, 2, 480'000, 441'000);
}

void BM_WorstCase16x4800000ToOne64th (benchmark::State& state)
{
    runAgainstCopy (state, 16, 4'800'000, 75'000);
}
} // namespace

BENCHMARK (BM_Stereo10sFrom48To44k)->Unit (benchmark::kMillisecond)->Iterations (10);
BENCHMARK (BM_WorstCase16x4800000ToOne64th)->Unit (benchmark::kMillisecond)->Iterations (1);

BENCHMARK_MAIN();
