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
// after it, by the wall clock and by the main thread's own CPU time (the goal:
// under 50 ms with the editor open).
//
// What the page shows is read as a host sees it, from the editor window's
// pixels: how long the picture stood still during the render at most (the
// goal: it follows several times a second), how long after the last change of
// a value it stopped changing (the goal: under 1 s), and how many of its
// pixels then differ from a fresh editor opened on the final values by more
// than a step of shading (0: the page agrees with get_value).
//
// Usage: bench_clap_automation_flood [blocks] [frames per block]   (default 40000 x 256)

#include "bench/common/automation_values.h"
#include "clap_host/gui/support/x11_host_window.h"
#include "clap_host/support/test_host.h"
#include "support/pictures.h"
#include "support/timed_main_loop.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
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

/// Watches what the editor window shows: a picture every `interval`, and when
/// it last changed.
struct PageWatcher
{
    clap_test::X11HostWindow& window;
    std::chrono::milliseconds interval { 25 };

    clap_test::X11HostWindow::Image last;
    Clock::time_point lastLook, lastChange;
    double longestStillMs = 0;   // between changes, while watching counts

    void look()
    {
        const auto now = Clock::now();

        if (now - lastLook < interval)
            return;

        lastLook = now;
        auto children = window.children();

        if (children.empty())
            return;

        auto image = window.imageOf (children.front());

        if (image.pixels.empty() || image.pixels == last.pixels)
            return;

        longestStillMs = std::max (longestStillMs, millisecondsBetween (lastChange, now));
        last = std::move (image);
        lastChange = now;
    }

    void restart()
    {
        lastChange = Clock::now();
        longestStillMs = 0;
    }
};

struct RenderResult
{
    double seconds = 0, timesRealTime = 0;
    clap_bench::TimedMainLoop::Figures during, after;
    double longestStillMs = 0, settledAfterMs = -1;
};

RenderResult render (clap_test::Instance& instance, clap_bench::TimedMainLoop& loop, PageWatcher* page,
                     uint32_t blocks, uint32_t frames)
{
    auto* params = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    std::vector<clap_param_info_t> infos (params->count (instance.plugin));

    for (uint32_t i = 0; i < infos.size(); ++i)
        params->get_info (instance.plugin, i, &infos[i]);

    loop.resetFigures();
    loop.betweenCalls = page != nullptr ? std::function<void()> ([page] { page->look(); }) : nullptr;

    if (page != nullptr)
        page->restart();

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

            veltane::bench::addValuesForBlock (events, infos, b);

            for (uint32_t f = 0; f < frames; ++f)
                inL[f] = inR[f] = 0.25f * std::sin (0.01f * static_cast<float> (f));

            instance.process (inL.data(), inR.data(), outL.data(), outR.data(), frames, &events);
        }

        end = Clock::now();
        done = true;
    });

    loop.runUntil ([&] { return done.load(); });
    renderThread.join();

    RenderResult result;
    result.seconds = millisecondsBetween (start, end) / 1000.0;
    result.timesRealTime = (double (blocks) * frames / sampleRate) / result.seconds;
    result.during = loop.figures();
    loop.resetFigures();

    if (page == nullptr)
    {
        loop.runFor (std::chrono::seconds (1));
    }
    else
    {
        result.longestStillMs = page->longestStillMs;

        // Settled: the picture has not changed for three seconds (or a minute has passed).
        loop.runUntil ([&] { return Clock::now() - std::max (page->lastChange, end) > std::chrono::seconds (3)
                                     || Clock::now() - end > std::chrono::seconds (60); });
        result.settledAfterMs = std::max (0.0, millisecondsBetween (end, page->lastChange));
    }

    result.after = loop.figures();
    loop.betweenCalls = nullptr;
    return result;
}

bool openEditor (clap_test::Instance& instance, clap_test::X11HostWindow& window)
{
    auto* gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    clap_window_t parent {};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = window.id();

    if (gui == nullptr || ! gui->create (instance.plugin, CLAP_WINDOW_API_X11, false)
         || ! gui->set_parent (instance.plugin, &parent))
        return false;

    gui->show (instance.plugin);
    return true;
}

void closeEditor (clap_test::Instance& instance)
{
    if (auto* gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI))
        gui->destroy (instance.plugin);
}


/// What a fresh editor shows with every parameter on the values `source` holds
/// now: another instance, given them through a parameter flush.
clap_test::X11HostWindow::Image freshEditorOn (clap_test::Instance& source)
{
    auto* sourceParams = source.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    clap_test::InputEvents values;

    for (uint32_t i = 0; i < sourceParams->count (source.plugin); ++i)
    {
        clap_param_info_t info {};
        sourceParams->get_info (source.plugin, i, &info);
        values.addParamValue (0, info.id, source.paramValue (info.id));
    }

    clap_test::X11HostWindow window;
    window.keepChildImages();
    clap_test::TestHost host;
    clap_test::Instance fresh (host);
    clap_test::OutputEvents out;
    auto* params = fresh.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    params->flush (fresh.plugin, values.list(), out.list());

    clap_bench::TimedMainLoop loop;
    loop.add (host, fresh.plugin);

    if (! openEditor (fresh, window))
        return {};

    PageWatcher page { window };
    loop.betweenCalls = [&] { page.look(); };
    page.restart();
    loop.runUntil ([&] { return Clock::now() - page.lastChange > std::chrono::seconds (3); });
    auto image = page.last;
    closeEditor (fresh);
    loop.runFor (std::chrono::milliseconds (200));
    return image;
}

void printCalls (const char* what, const clap_bench::TimedMainLoop::Figures& f)
{
    std::printf ("  %s: %llu main-thread calls, longest %.2f ms (%.2f ms of the thread's CPU time), over 50 ms CPU: %llu\n",
                 what, static_cast<unsigned long long> (f.calls), f.longestWallMs, f.longestCPUMs,
                 static_cast<unsigned long long> (f.callsOver50msCPU));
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

    window.keepChildImages();
    clap_test::TestHost host;
    clap_test::Instance instance (host);

    if (instance.plugin == nullptr || ! instance.activate (sampleRate, 1, frames))
    {
        std::printf ("the plug-in did not load: %s\n", clap_test::builtPlugin().error().c_str());
        return 1;
    }

    clap_bench::TimedMainLoop loop;
    loop.add (host, instance.plugin);
    loop.runFor (std::chrono::milliseconds (500));
    const auto baseline = render (instance, loop, nullptr, blocks, frames);

    if (! openEditor (instance, window))
    {
        std::printf ("the editor did not open\n");
        return 1;
    }

    // Time for the page to load and show its knobs.
    loop.resetFigures();
    loop.runFor (std::chrono::seconds (5));
    const auto opening = loop.figures();

    PageWatcher page { window };
    const auto flood = render (instance, loop, &page, blocks, frames);
    const auto finalPicture = page.last;
    const auto fresh = freshEditorOn (instance);

    std::printf ("%u blocks of %u frames (%.1f s of audio), a value on every parameter in each block\n",
                 blocks, frames, blocks * double (frames) / sampleRate);
    std::printf ("without editor: %.2f s, %.0fx real time\n", baseline.seconds, baseline.timesRealTime);
    printCalls ("during the render", baseline.during);
    std::printf ("editor open:    %.2f s, %.0fx real time\n", flood.seconds, flood.timesRealTime);
    printCalls ("during the render", flood.during);
    printCalls ("until the page settled", flood.after);
    printCalls ("while the editor opened", opening);
    std::printf ("render time with the editor open / without: %.2fx\n", flood.seconds / baseline.seconds);
    std::printf ("the page stood still during the render for at most %.0f ms\n", flood.longestStillMs);
    std::printf ("the page stopped changing %.0f ms after the last value\n", flood.settledAfterMs);

    if (fresh.pixels.empty() || finalPicture.pixels.empty())
        std::printf ("the page could not be compared with a fresh editor\n");
    else
        std::printf ("pixels that differ from a fresh editor on the final values: %zu of %zu\n",
                     clap_bench::pixelsThatDiffer (finalPicture, fresh), fresh.pixels.size());

    // Set VELTANE_BENCH_PICTURES to a folder to keep both pictures.
    if (const char* folder = std::getenv ("VELTANE_BENCH_PICTURES"))
    {
        clap_bench::writePicture (finalPicture, (std::string (folder) + "/after_render.ppm").c_str());
        clap_bench::writePicture (fresh, (std::string (folder) + "/fresh_editor.ppm").c_str());
    }

    closeEditor (instance);
    loop.runFor (std::chrono::milliseconds (200));
    return 0;
}
