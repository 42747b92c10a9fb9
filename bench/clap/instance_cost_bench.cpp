// What one veltane-clap instance costs to make ready (create, init and
// activate) while many others stay alive, as in a large project, against the
// same made in turn with each destroyed before the next (the baseline, run
// beside it): the ratio of the medians by wall clock and by the main thread's
// CPU time, and the resident memory each live instance adds.
//
// Goal: an instance costs about the same whether others are alive or not (a
// median within 3x of the baseline's).

#include "support/timed_main_loop.h"
#include "clap_host/support/test_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

namespace
{
    constexpr int liveInstances = 200;
    constexpr int baselineRuns = 60;

    size_t residentBytes()
    {
        std::ifstream statm ("/proc/self/statm");
        size_t pages = 0, resident = 0;
        statm >> pages >> resident;
        return resident * 4096;
    }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }

    struct Cost { double wallMs, cpuMs; };

    /// Makes one instance ready, timed.
    std::unique_ptr<clap_test::Instance> makeReady (clap_test::TestHost& host, Cost& cost)
    {
        const auto wallStart = std::chrono::steady_clock::now();
        const auto cpuStart = clap_bench::threadCPUMilliseconds();

        auto instance = std::make_unique<clap_test::Instance> (host);

        if (instance->plugin == nullptr || ! instance->activate (48000.0, 1, 512))
        {
            std::fprintf (stderr, "the plug-in did not load\n");
            std::exit (1);
        }

        cost.cpuMs = clap_bench::threadCPUMilliseconds() - cpuStart;
        cost.wallMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - wallStart).count();
        return instance;
    }

    struct Medians { double wallMs, cpuMs; };

    Medians inTurn (clap_test::TestHost& host)
    {
        std::vector<double> wall, cpu;

        for (int i = 0; i < baselineRuns; ++i)
        {
            Cost c {};
            auto instance = makeReady (host, c);
            instance.reset();
            wall.push_back (c.wallMs);
            cpu.push_back (c.cpuMs);
        }

        return { median (wall), median (cpu) };
    }
}

int main()
{
    clap_test::TestHost host;

    // The first instance also pays for JUCE's and GLib's process-wide set-up.
    {
        Cost c {};
        makeReady (host, c);
    }

    const auto before = inTurn (host);

    std::vector<double> wall, cpu;
    std::vector<std::unique_ptr<clap_test::Instance>> alive;
    const auto residentBefore = residentBytes();

    for (int i = 0; i < liveInstances; ++i)
    {
        Cost c {};
        alive.push_back (makeReady (host, c));
        wall.push_back (c.wallMs);
        cpu.push_back (c.cpuMs);
    }

    const auto residentAfter = residentBytes();
    alive.clear();

    const auto after = inTurn (host);

    const Medians baseline { std::min (before.wallMs, after.wallMs), std::min (before.cpuMs, after.cpuMs) };
    const Medians live { median (wall), median (cpu) };

    std::printf ("create+init+activate, median of %d made in turn (before and after, the lower): %.3f ms wall, %.3f ms CPU\n",
                 baselineRuns, baseline.wallMs, baseline.cpuMs);
    std::printf ("create+init+activate, median of %d kept alive:                              %.3f ms wall, %.3f ms CPU\n",
                 liveInstances, live.wallMs, live.cpuMs);
    std::printf ("ratio, kept alive / made in turn: %.2f wall, %.2f CPU (goal: at most 3)\n",
                 live.wallMs / baseline.wallMs, live.cpuMs / baseline.cpuMs);
    std::printf ("resident memory per live instance: %.0f KiB\n",
                 double (residentAfter - residentBefore) / 1024.0 / liveInstances);
    return 0;
}
