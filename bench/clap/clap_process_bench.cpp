// veltane-clap's process call as a host makes it (the library loaded with
// dlopen, one stereo block in separate input and output buffers) against the
// tape performer driven directly on the same signal; what one instance costs
// to make ready: create, init and activate; and how often an idle instance
// wakes the host's main thread.

#include "../common/performer_baselines.h"
#include "../common/ratio_report.h"

#include "clap_host/support/test_host.h"

#include <xmmintrin.h>

#include <vector>

using namespace bench_common;

namespace
{

void ClapProcess (benchmark::State& state)
{
    const auto n = static_cast<uint32_t> (state.range (0));
    clap_test::TestHost host;
    clap_test::Instance instance (host);

    if (instance.plugin == nullptr || ! instance.activate (sampleRate, 1, maxFrames))
    {
        state.SkipWithError ("the plug-in did not load");
        return;
    }

    std::vector<float> inL (maxFrames), inR (maxFrames), outL (maxFrames), outR (maxFrames);

    for (uint32_t f = 0; f < maxFrames; ++f)
    {
        inL[f] = signalSample (0, f);
        inR[f] = signalSample (1, f);
    }

    for (auto _ : state)
    {
        instance.process (inL.data(), inR.data(), outL.data(), outR.data(), n);
        benchmark::DoNotOptimize (outL[n - 1]);
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

void CreateInitActivate (benchmark::State& state)
{
    clap_test::TestHost host;

    // Later instances are what the goal is about: the first one also pays for
    // JUCE's and GLib's process-wide set-up.
    {
        clap_test::Instance first (host);
        first.activate (sampleRate, 1, maxFrames);
    }

    for (auto _ : state)
    {
        auto instance = std::make_unique<clap_test::Instance> (host);
        instance->activate (sampleRate, 1, maxFrames);
        benchmark::DoNotOptimize (instance->plugin);

        state.PauseTiming();
        instance.reset();
        state.ResumeTiming();
    }
}

/// An idle instance without an editor, activated, on the host's main loop for
/// two seconds: descriptor callbacks per second ("fd_calls"). The host's 20 ms
/// timer adds its own 50 calls a second on top.
void IdleWakeUps (benchmark::State& state)
{
    clap_test::TestHost host;
    clap_test::Instance instance (host);

    if (instance.plugin == nullptr || ! instance.activate (sampleRate, 1, maxFrames))
    {
        state.SkipWithError ("the plug-in did not load");
        return;
    }

    host.runMainLoop (instance.plugin, 500);   // the start-up's own work
    int fdCalls = 0;

    for (auto _ : state)
        fdCalls += host.runMainLoop (instance.plugin, 2000);

    state.counters["fd_calls"] = benchmark::Counter (fdCalls, benchmark::Counter::kIsRate);
}

} // namespace

int main (int argc, char** argv)
{
    // As for the baselines' callers: denormals flushed (the processor sets the
    // mode itself inside the call).
    _mm_setcsr (_mm_getcsr() | 0x8040);

    registerInterleaved ({ { "ClapProcess", ClapProcess }, { "BareAdvance", BareAdvance },
                           { "DirectCalls", DirectCalls } });
    benchmark::RegisterBenchmark ("CreateInitActivate", CreateInitActivate)
        ->Unit (benchmark::kMillisecond)->Iterations (100)->Repetitions (5)->ReportAggregatesOnly (true);

    benchmark::RegisterBenchmark ("IdleWakeUps", IdleWakeUps)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();

    RatioReporter reporter ("ClapProcess", { { "BareAdvance", "bare advance" }, { "DirectCalls", "direct calls" } });
    return runBenchmarks (argc, argv, reporter);
}
