// The editor opened and closed again and again in a host window, through the
// built veltane-clap library as a desktop host drives it. Needs a display (run
// under xvfb-run). Prints:
//
//   - the longest single call the host's main thread made into the plug-in
//     (a gui call, or a timer, fd or main-thread callback of its loop) while an
//     editor opened and its page came up, for the first open and the longest
//     of the later ones;
//   - the process's resident memory after a warm-up of 20 cycles and after
//     all cycles, and their ratio (1.00: flat), with the heaps and the
//     shared buffers among it.
//
// Without a session bus (no DBUS_SESSION_BUS_ADDRESS) GTK looks for one each
// time a web view is made, which forks the process; a desktop has one, so run
// it under dbus-run-session to measure what a desktop host sees.
//
//   bench_clap_editor_cycles [cycles=200] [settle ms per open=400]

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace clap_test;
using clock_type = std::chrono::steady_clock;

namespace
{
    // A line of /proc/self/status in MB: "VmRSS:" (all resident memory),
    // "RssAnon:" (the heaps), "RssShmem:" (shared images and buffers).
    double residentMB (const char* field = "VmRSS:")
    {
        std::ifstream status ("/proc/self/status");
        std::string key;

        while (status >> key)
        {
            if (key == field)
            {
                double kB = 0;
                status >> kB;
                return kB / 1024.0;
            }

            status.ignore (1 << 16, '\n');
        }

        return 0;
    }

    double toMs (std::chrono::nanoseconds ns) { return static_cast<double> (ns.count()) / 1.0e6; }
}

int main (int argc, char** argv)
{
    const int cycles = argc > 1 ? std::atoi (argv[1]) : 200;
    const int settleMs = argc > 2 ? std::atoi (argv[2]) : 400;
    constexpr int warmUp = 20;

    X11HostWindow window;
    TestHost host;
    Instance instance (host);

    if (! window.isOpen() || instance.plugin == nullptr)
    {
        std::fprintf (stderr, "needs a display and the built plug-in (%s)\n", builtPlugin().error().c_str());
        return 1;
    }

    auto* gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    double firstOpenMs = 0, laterOpensMs = 0, warmUpMB = 0, warmUpAnonMB = 0, warmUpShmemMB = 0;
    double laterCreateMs = 0, laterSetParentMs = 0, laterLoopMs = 0, laterDestroyMs = 0;

    for (int i = 0; i < cycles; ++i)
    {
        host.resetLongestMainLoopCall();
        std::chrono::nanoseconds longestGuiCall {};

        auto timedGui = [&] (auto&& call)
        {
            const auto start = clock_type::now();
            call();
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds> (clock_type::now() - start);
            longestGuiCall = std::max (longestGuiCall, took);
            return toMs (took);
        };

        const auto createMs = timedGui ([&] { gui->create (instance.plugin, CLAP_WINDOW_API_X11, false); });

        clap_window_t w {};
        w.api = CLAP_WINDOW_API_X11;
        w.x11 = window.id();
        const auto setParentMs = timedGui ([&] { gui->set_parent (instance.plugin, &w); });
        timedGui ([&] { gui->show (instance.plugin); });

        host.runMainLoop (instance.plugin, settleMs);

        const auto longest = toMs (std::max (longestGuiCall, host.longestMainLoopCall()));

        gui->hide (instance.plugin);
        const auto destroyMs = timedGui ([&] { gui->destroy (instance.plugin); });

        if (i == 0)
        {
            firstOpenMs = longest;
        }
        else
        {
            laterOpensMs = std::max (laterOpensMs, longest);
            laterCreateMs = std::max (laterCreateMs, createMs);
            laterSetParentMs = std::max (laterSetParentMs, setParentMs);
            laterLoopMs = std::max (laterLoopMs, toMs (host.longestMainLoopCall()));
            laterDestroyMs = std::max (laterDestroyMs, destroyMs);
        }

        host.runMainLoop (instance.plugin, 50);

        if (i + 1 == warmUp)
        {
            warmUpMB = residentMB();
            warmUpAnonMB = residentMB ("RssAnon:");
            warmUpShmemMB = residentMB ("RssShmem:");
        }
    }

    host.runMainLoop (instance.plugin, 1000);
    const double endMB = residentMB();

    std::printf ("longest main-thread call, first open:  %8.1f ms\n", firstOpenMs);
    std::printf ("longest main-thread call, later opens: %8.1f ms (create %.1f, set_parent %.1f, loop callback %.1f; destroy %.1f)\n",
                 laterOpensMs, laterCreateMs, laterSetParentMs, laterLoopMs, laterDestroyMs);

    if (cycles > warmUp)
        std::printf ("resident memory after %d cycles: %.1f MB, after %d: %.1f MB, ratio %.3f (%.1f kB per cycle)\n",
                     warmUp, warmUpMB, cycles, endMB, endMB / warmUpMB,
                     (endMB - warmUpMB) * 1024.0 / (cycles - warmUp));

    if (cycles > warmUp)
        std::printf ("  of which heaps %.1f to %.1f MB, shared buffers %.1f to %.1f MB\n",
                     warmUpAnonMB, residentMB ("RssAnon:"), warmUpShmemMB, residentMB ("RssShmem:"));

    return 0;
}
