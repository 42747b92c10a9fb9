// Sixteen instances of veltane-clap in one host, each with its editor open in
// a window of its own, audio on a thread of its own in real time, and host
// automation on two parameters of every instance. The host's main loop runs on
// this thread (poll on the plug-in's descriptors, on_fd, on_timer,
// on_main_thread) and every call into a plug-in is timed by the main thread's
// own CPU time (CLOCK_THREAD_CPUTIME_ID), so other load on the machine does
// not count, and by the wall clock. Needs a display: run under xvfb-run.
//
// The same session runs first with every editor closed, as the baseline.
// Printed per run: the number of main-thread calls, the longest call's CPU
// time (the goal: no call over 50 ms with the editors open), how many calls
// went over 50 ms and their share, the longest call by the wall clock, and the
// main thread's CPU time per second of the session, with the ratio of the
// open editors' figures to the baseline's.
//
// Usage: bench_clap_many_editors [instances=16] [seconds=20]

#include "clap_host/gui/support/x11_host_window.h"
#include "clap_host/support/test_host.h"
#include "support/timed_main_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double sampleRate = 44100.0;
constexpr uint32_t blockSize = 256;

struct Session
{
    struct Plugin
    {
        std::unique_ptr<clap_test::TestHost> host;
        std::unique_ptr<clap_test::Instance> instance;
        std::unique_ptr<clap_test::X11HostWindow> window;
    };

    std::vector<Plugin> plugins;
    clap_bench::TimedMainLoop loop;

    bool create (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            Plugin p;
            p.host = std::make_unique<clap_test::TestHost>();
            p.instance = std::make_unique<clap_test::Instance> (*p.host);

            if (p.instance->plugin == nullptr || ! p.instance->activate (sampleRate, 1, blockSize))
                return false;

            loop.add (*p.host, p.instance->plugin);
            plugins.push_back (std::move (p));
        }

        return true;
    }

    bool openEditors()
    {
        for (auto& p : plugins)
        {
            p.window = std::make_unique<clap_test::X11HostWindow>();
            auto* gui = p.instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
            clap_window_t parent {};
            parent.api = CLAP_WINDOW_API_X11;
            parent.x11 = p.window->id();

            if (gui == nullptr || ! gui->create (p.instance->plugin, CLAP_WINDOW_API_X11, false)
                 || ! gui->set_parent (p.instance->plugin, &parent))
                return false;

            gui->show (p.instance->plugin);
        }

        return true;
    }

    void closeEditors()
    {
        for (auto& p : plugins)
            if (auto* gui = p.instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI); gui != nullptr && p.window != nullptr)
                gui->destroy (p.instance->plugin);

        loop.runFor (std::chrono::milliseconds (500));

        for (auto& p : plugins)
            p.window.reset();
    }

    /// Plays for a while in real time with automation on drive and tone of
    /// every instance, and returns what the main thread's calls cost.
    clap_bench::TimedMainLoop::Figures play (std::chrono::seconds length)
    {
        std::atomic<bool> stop { false };

        std::thread audio ([&]
        {
            const clap_id automated[] = { clap_test::clapId ("drive"), clap_test::clapId ("tone") };
            std::vector<float> inL (blockSize), inR (blockSize), outL (blockSize), outR (blockSize);
            clap_test::InputEvents events;
            const auto period = std::chrono::duration<double> (blockSize / sampleRate);
            auto next = Clock::now();

            for (uint64_t block = 0; ! stop; ++block)
            {
                for (size_t i = 0; i < plugins.size(); ++i)
                {
                    events.clear();

                    // A slow sweep per instance and parameter (the plug-in's
                    // parameters run from 0 to 1).
                    for (size_t k = 0; k < 2; ++k)
                        events.addParamValue (0, automated[k], 0.5 + 0.5 * std::sin (0.002 * double (block) * (1.0 + 0.1 * double (i + k))));

                    for (uint32_t f = 0; f < blockSize; ++f)
                        inL[f] = inR[f] = 0.25f * std::sin (0.01f * static_cast<float> (f));

                    plugins[i].instance->process (inL.data(), inR.data(), outL.data(), outR.data(), blockSize, &events);
                }

                next += std::chrono::duration_cast<Clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
        });

        loop.resetFigures();
        loop.runFor (length);
        auto figures = loop.figures();
        stop = true;
        audio.join();
        return figures;
    }
};

void print (const char* what, const clap_bench::TimedMainLoop::Figures& f, double seconds)
{
    std::printf ("%s: %llu main-thread calls; longest %.2f ms of the thread's CPU time (%.2f ms by the clock);"
                 " over 50 ms CPU: %llu (%.4f%%); over 50 ms by the clock: %llu; main thread CPU %.0f ms per second\n",
                 what, static_cast<unsigned long long> (f.calls), f.longestCPUMs, f.longestWallMs,
                 static_cast<unsigned long long> (f.callsOver50msCPU),
                 f.calls != 0 ? 100.0 * double (f.callsOver50msCPU) / double (f.calls) : 0.0,
                 static_cast<unsigned long long> (f.callsOver50msWall), f.totalCPUMs / seconds);
}
}

int main (int argc, char** argv)
{
    const int count = std::clamp (argc > 1 ? std::atoi (argv[1]) : 16, 1, 64);
    const int seconds = std::clamp (argc > 2 ? std::atoi (argv[2]) : 20, 1, 3600);

    clap_test::X11HostWindow probe (10, 10);

    if (! probe.isOpen())
    {
        std::printf ("no X display (run under xvfb-run)\n");
        return 1;
    }

    Session session;

    if (! session.create (count))
    {
        std::printf ("the plug-in did not load: %s\n", clap_test::builtPlugin().error().c_str());
        return 1;
    }

    session.loop.runFor (std::chrono::milliseconds (500));
    const auto closed = session.play (std::chrono::seconds (seconds));

    if (! session.openEditors())
    {
        std::printf ("an editor did not open\n");
        return 1;
    }

    // The pages load and show their knobs.
    session.loop.resetFigures();
    session.loop.runFor (std::chrono::seconds (10));
    const auto opening = session.loop.figures();

    const auto open = session.play (std::chrono::seconds (seconds));

    std::printf ("%d instances, audio in real time (%u frames at %.0f Hz), automation on two parameters of each, %d s per run\n",
                 count, blockSize, sampleRate, seconds);
    print ("editors closed", closed, seconds);
    print ("editors open  ", open, seconds);
    print ("while the editors opened", opening, 10);
    std::printf ("editors open / closed: longest call's CPU time %.2fx, main thread CPU per second %.2fx\n",
                 closed.longestCPUMs > 0 ? open.longestCPUMs / closed.longestCPUMs : 0.0,
                 closed.totalCPUMs > 0 ? open.totalCPUMs / closed.totalCPUMs : 0.0);
    std::printf ("goal: no main-thread call over 50 ms of CPU time with the editors open: %s\n",
                 open.callsOver50msCPU == 0 ? "met" : "NOT met");

    session.closeEditors();
    return 0;
}
