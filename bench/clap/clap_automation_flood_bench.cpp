// veltane-clap in a host's offline bounce with the editor open: the library
// loaded with dlopen, the editor embedded in an X window of the host's, a
// render thread that processes blocks back to back with a value on every
// parameter in each block, and the host's main loop on this thread (poll on
// the plug-in's descriptors, on_fd, on_timer, on_main_thread), each call into
// the plug-in timed. Needs a display: run under xvfb-run.
//
// The same render runs first without an editor, as the baseline. Printed: each
// render's speed as a multiple of real time, their ratio, and the longest
// single main-thread call into the plug-in during each render and the second
// after it (the goal: under 50 ms with the editor open). Whether the page ends
// on the final values is checked by bench_automation_flood, which can read the
// page; a host cannot.
//
// Usage: bench_clap_automation_flood [blocks] [frames per block]   (default 40000 x 256)

#include "bench/common/automation_values.h"
#include "clap_host/gui/support/x11_host_window.h"
#include "clap_host/support/test_host.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double sampleRate = 44100.0;

double millisecondsBetween (Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli> (b - a).count();
}

/// A desktop host's main loop, as the test host runs it, with every call into
/// the plug-in timed.
struct TimedMainLoop
{
    clap_test::TestHost& host;
    const clap_plugin_t* plugin;
    double longestMs = 0;
    int lastCallbackRequests = 0;
    std::map<clap_id, Clock::time_point> due;

    template <typename Call>
    void timed (Call&& call)
    {
        const auto start = Clock::now();
        call();
        longestMs = std::max (longestMs, millisecondsBetween (start, Clock::now()));
    }

    void runUntil (const std::function<bool()>& condition)
    {
        auto* timerExt = static_cast<const clap_plugin_timer_support_t*> (plugin->get_extension (plugin, CLAP_EXT_TIMER_SUPPORT));
        auto* fdExt = static_cast<const clap_plugin_posix_fd_support_t*> (plugin->get_extension (plugin, CLAP_EXT_POSIX_FD_SUPPORT));

        while (! condition())
        {
            const auto now = Clock::now();

            for (auto& [id, period] : host.timers())
            {
                auto& when = due.try_emplace (id, now + std::chrono::milliseconds (period)).first->second;

                if (now >= when && timerExt != nullptr)
                {
                    timed ([&] { timerExt->on_timer (plugin, id); });
                    when = now + std::chrono::milliseconds (period);
                }
            }

            if (const auto requests = host.requestCallbackCount(); requests != lastCallbackRequests)
            {
                lastCallbackRequests = requests;
                timed ([&] { plugin->on_main_thread (plugin); });
            }

            auto pfds = clap_test::pollSetFor (host.fds());

            if (poll (pfds.data(), pfds.size(), 1) > 0 && fdExt != nullptr)
            {
                for (auto& p : pfds)
                {
                    if (p.revents == 0)
                        continue;

                    timed ([&] { fdExt->on_fd (plugin, p.fd, clap_test::fdFlagsFor (p.revents)); });
                }
            }
        }
    }

    void runFor (std::chrono::milliseconds time)
    {
        const auto end = Clock::now() + time;
        runUntil ([&] { return Clock::now() >= end; });
    }
};

struct RenderResult
{
    double seconds = 0, timesRealTime = 0, longestCallMs = 0;
};

RenderResult render (clap_test::Instance& instance, TimedMainLoop& loop, uint32_t blocks, uint32_t frames)
{
    auto* params = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    std::vector<clap_param_info_t> infos (params->count (instance.plugin));

    for (uint32_t i = 0; i < infos.size(); ++i)
        params->get_info (instance.plugin, i, &infos[i]);

    loop.longestMs = 0;
    std::atomic<bool> done { false };
    const auto start = Clock::now();
    Clock::time_point end;

    std::thread renderThread ([&]
    {
        std::vector<float> inL (frames), inR (frames), outL (frames), outR (frames);
        clap_test::InputEvents events;

        for (uint32_t b = 0; b < blocks; ++b)
        {
            events.clear();

            for (uint32_t p = 0; p < infos.size(); ++p)
                events.addParamValue (0, infos[p].id, infos[p].min_value
                                                         + veltane::bench::proportionFor (b, p) * (infos[p].max_value - infos[p].min_value));

            for (uint32_t f = 0; f < frames; ++f)
                inL[f] = inR[f] = 0.25f * std::sin (0.01f * static_cast<float> (f));

            instance.process (inL.data(), inR.data(), outL.data(), outR.data(), frames, &events);
        }

        end = Clock::now();
        done = true;
    });

    loop.runUntil ([&] { return done.load(); });
    renderThread.join();
    loop.runFor (std::chrono::seconds (1));

    RenderResult result;
    result.seconds = millisecondsBetween (start, end) / 1000.0;
    result.timesRealTime = (double (blocks) * frames / sampleRate) / result.seconds;
    result.longestCallMs = loop.longestMs;
    return result;
}
}

int main (int argc, char** argv)
{
    const uint32_t blocks = std::max (argc > 1 ? static_cast<uint32_t> (std::strtoul (argv[1], nullptr, 10)) : 40000u, 1u);
    const uint32_t frames = std::clamp (argc > 2 ? static_cast<uint32_t> (std::strtoul (argv[2], nullptr, 10)) : 256u, 16u, 4096u);

    clap_test::X11HostWindow window;

    if (! window.isOpen())
    {
        std::printf ("no X display (run under xvfb-run)\n");
        return 1;
    }

    clap_test::TestHost host;
    clap_test::Instance instance (host);

    if (instance.plugin == nullptr || ! instance.activate (sampleRate, 1, frames))
    {
        std::printf ("the plug-in did not load: %s\n", clap_test::builtPlugin().error().c_str());
        return 1;
    }

    TimedMainLoop loop { host, instance.plugin };
    loop.runFor (std::chrono::milliseconds (500));
    const auto baseline = render (instance, loop, blocks, frames);

    auto* gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    clap_window_t parent {};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = window.id();

    if (gui == nullptr || ! gui->create (instance.plugin, CLAP_WINDOW_API_X11, false)
         || ! gui->set_parent (instance.plugin, &parent))
    {
        std::printf ("the editor did not open\n");
        return 1;
    }

    gui->show (instance.plugin);

    // Time for the page to load and show its knobs (a host cannot see it).
    loop.longestMs = 0;
    loop.runFor (std::chrono::seconds (5));
    const auto openingMs = loop.longestMs;

    const auto flood = render (instance, loop, blocks, frames);

    std::printf ("%u blocks of %u frames (%.1f s of audio), a value on every parameter in each block\n",
                 blocks, frames, blocks * double (frames) / sampleRate);
    std::printf ("without editor: %.2f s, %.0fx real time, longest main-thread call %.2f ms\n",
                 baseline.seconds, baseline.timesRealTime, baseline.longestCallMs);
    std::printf ("editor open:    %.2f s, %.0fx real time, longest main-thread call %.2f ms\n",
                 flood.seconds, flood.timesRealTime, flood.longestCallMs);
    std::printf ("render time with the editor open / without: %.2fx; longest call while the editor opened: %.2f ms\n",
                 flood.seconds / baseline.seconds, openingMs);

    gui->destroy (instance.plugin);
    loop.runFor (std::chrono::milliseconds (200));
    return 0;
}
