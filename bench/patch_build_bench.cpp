// Cost of a synchronous patch load of the tape processor (engine, program
// load, endpoint scan, parameters, performer wiring, performer, install with
// its callbacks), against a baseline measured in the same run: making a bare
// performer of the same engine (engine, load, link, createPerformer) and
// nothing else. Each iteration times one of each, alternately, plus the
// renderer build alone (no install), which separates the build from the
// install's work (processing callbacks, client event queue restart). The
// counters give the median and the maximum over 200 builds and the ratio of
// the medians of the whole load to the bare performer, the figure to watch.

#include "engine/processor/veltane_engine.h"
#include "kit/message_loop.h"
#include "patch/build_thread.h"
#include "patch/patch_renderer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

trel::Patch::LoadParams builtInLikeParams()
{
    trel::Patch::LoadParams params;
    params.manifest.name = "Veltane";
    params.manifest.ID = "com.veltane.tape";
    params.manifest.version = "1.0";
    params.manifest.manifestLocation = "Veltane.trelvopatch";
    params.manifest.compileFromSource = false;
    return params;
}

double microseconds (Clock::duration d)
{
    return std::chrono::duration<double, std::micro> (d).count();
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    auto n = v.size();
    return n % 2 != 0 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_SynchronousBuildVsBarePerformer (benchmark::State& state)
{
    trel::Patch patch;
    patch.engineFactory = trel::createVeltaneEngine;
    patch.playbackParams = { 44100, 128, 2, 2 };
    patch.onPlaybackStop = [] {};
    patch.onPlaybackStart = [] {};
    patch.onRendererChanged = [] {};
    patch.onStatus = [] (const trel::Patch::Status&) {};

    auto params = builtInLikeParams();
    std::vector<double> buildTimes, performerTimes, rendererOnlyTimes;

    for (auto _ : state)
    {
        auto t0 = Clock::now();
        bool playable = patch.loadPatch (params, true);
        auto t1 = Clock::now();

        auto engine = trel::createVeltaneEngine();
        trel::DiagnosticMessageList messages;
        engine.load (messages, {}, {}, {});
        engine.link (messages);
        auto performer = engine.createPerformer();
        auto t2 = Clock::now();

        {
            trel::Patch::Build build (patch, params, true, true);
            build.build ([] {});
            benchmark::DoNotOptimize (build.renderer);
        }

        auto t3 = Clock::now();

        benchmark::DoNotOptimize (playable);
        benchmark::DoNotOptimize (performer);

        if (! playable || ! performer)
            state.SkipWithError ("the build did not give a playable renderer");

        buildTimes.push_back (microseconds (t1 - t0));
        performerTimes.push_back (microseconds (t2 - t1));
        rendererOnlyTimes.push_back (microseconds (t3 - t2));

        // The initial parameter values queue drains for the views; run them outside the timing.
        state.PauseTiming();
        kit::messageloop::dispatchPending (1000);
        state.ResumeTiming();
    }

    if (buildTimes.empty())
        return;

    auto buildMedian = median (buildTimes);
    auto performerMedian = median (performerTimes);

    state.counters["build_median_us"] = buildMedian;
    state.counters["build_max_us"] = *std::max_element (buildTimes.begin(), buildTimes.end());
    state.counters["performer_median_us"] = performerMedian;
    state.counters["performer_max_us"] = *std::max_element (performerTimes.begin(), performerTimes.end());
    state.counters["renderer_build_median_us"] = median (rendererOnlyTimes);
    state.counters["ratio"] = buildMedian / performerMedian;
}
} // namespace

BENCHMARK (BM_SynchronousBuildVsBarePerformer)->Iterations (200)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
