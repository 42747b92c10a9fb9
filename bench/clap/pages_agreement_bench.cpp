// How long the pages of many editors take to show the last values of an
// offline bounce: instances of veltane-clap loaded with dlopen, each editor
// embedded in an X window of the host's, a render thread that processes
// blocks back to back for every instance with a value on every parameter in
// each block (the same values for all instances), and the host's main loop on
// this thread. Needs a display: run under xvfb-run.
//
// What the pages show is read as a host sees it, from the windows' pixels.
// Measured: the time from the render's last block until the last page stopped
// changing (the goal: under 1 s), and how many pages then differ from a fresh
// editor opened on the final values. The same render with one editor runs
// first, as the baseline; printed is the ratio of the many editors' time to
// it. Run it beside other load (busy loops) to see a busy machine.
//
// Usage: bench_clap_pages_agreement [editors=16] [blocks per instance=2500]

#include "bench/common/automation_values.h"
#include "clap_host/gui/support/x11_host_window.h"
#include "clap_host/support/test_host.h"
#include "support/pictures.h"
#include "support/timed_main_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double sampleRate = 44100.0;
constexpr uint32_t framesPerBlock = 256;

double millisecondsBetween (Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli> (b - a).count();
}

struct Editor
{
    clap_test::TestHost host;
    std::unique_ptr<clap_test::Instance> instance = std::make_unique<clap_test::Instance> (host);
    clap_test::X11HostWindow window;
    clap_test::X11HostWindow::Image last;
    Clock::time_point lastChange;

    bool open()
    {
        window.keepChildImages();
        auto* gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
        clap_window_t parent {};
        parent.api = CLAP_WINDOW_API_X11;
        parent.x11 = window.id();

        if (instance->plugin == nullptr || ! instance->activate (sampleRate, 1, framesPerBlock) || gui == nullptr
             || ! gui->create (instance->plugin, CLAP_WINDOW_API_X11, false) || ! gui->set_parent (instance->plugin, &parent))
            return false;

        gui->show (instance->plugin);
        return true;
    }

    void close()
    {
        if (auto* gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI))
            gui->destroy (instance->plugin);
    }

    void look()
    {
        auto children = window.children();

        if (children.empty())
            return;

        auto image = window.imageOf (children.front());

        if (! image.pixels.empty() && image.pixels != last.pixels)
        {
            last = std::move (image);
            lastChange = Clock::now();

        }
    }
};

/// True when most of the picture is the page's dark background and panels
/// (a page not loaded yet is light, or not there).
bool looksLikeThePage (const clap_test::X11HostWindow::Image& image)
{
    size_t dark = 0;

    for (auto p : image.pixels)
        dark += ((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40;

    return ! image.pixels.empty() && dark > image.pixels.size() / 2;
}


struct Result
{
    double settledAfterMs = 0;
    int pagesThatDiffer = 0;
    bool ok = false, allPagesShown = false;

    /// Which editor did not show its page, and what its window held then.
    std::string failure;
};

/// What an editor's window holds (for a failure): the windows inside it,
/// mapped or not, and how much of its last picture looked like the page.
std::string describeEditor (const std::string& which, Editor& e, const char* what)
{
    size_t dark = 0;

    for (auto p : e.last.pixels)
        dark += ((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40;

    return which + " " + what + "; its last picture: " + std::to_string (e.last.width) + "x" + std::to_string (e.last.height)
            + ", " + std::to_string (dark) + " dark pixels of " + std::to_string (e.last.pixels.size())
            + "; the windows inside its host window:\n" + e.window.describeWindowsOf (e.window.clientsInside());
}

Result run (int count, uint32_t blocks)
{
    std::vector<std::unique_ptr<Editor>> editors;
    clap_bench::TimedMainLoop loop;
    Result result;

    const auto editorName = [count] (size_t i) { return "editor " + std::to_string (i + 1) + " of " + std::to_string (count); };

    for (int i = 0; i < count; ++i)
    {
        editors.push_back (std::make_unique<Editor>());

        if (! editors.back()->open())
        {
            result.failure = editorName (editors.size() - 1) + " could not be made, activated or embedded";
            return result;
        }

        loop.add (editors.back()->host, editors.back()->instance->plugin);
    }

    // Time for the pages to load and show their knobs.
    auto lastLook = Clock::now();
    loop.betweenCalls = [&]
    {
        if (Clock::now() - lastLook < std::chrono::milliseconds (200))
            return;

        lastLook = Clock::now();

        for (auto& e : editors)
            e->look();
    };
    const auto loadStart = Clock::now();
    loop.runUntil ([&]
    {
        return Clock::now() - loadStart > std::chrono::seconds (120)
                || std::all_of (editors.begin(), editors.end(), [] (auto& e) { return looksLikeThePage (e->last); });
    });
    loop.runFor (std::chrono::seconds (1));

    for (size_t i = 0; i < editors.size(); ++i)
    {
        if (! looksLikeThePage (editors[i]->last))
        {
            result.failure = describeEditor (editorName (i), *editors[i], "showed no page within 120 s");
            return result;
        }
    }

    auto* params = editors.front()->instance->extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    std::vector<clap_param_info_t> infos (params->count (editors.front()->instance->plugin));

    for (uint32_t i = 0; i < infos.size(); ++i)
        params->get_info (editors.front()->instance->plugin, i, &infos[i]);

    // The pages are looked at only after the render (reading sixteen windows'
    // pixels all through it would load the machine more than the editors do),
    // every 50 ms: a change seen first after the render counts as made after it.
    loop.betweenCalls = nullptr;
    std::atomic<bool> done { false };
    Clock::time_point end;

    std::thread render ([&]
    {
        std::vector<float> in (framesPerBlock), outL (framesPerBlock), outR (framesPerBlock);
        clap_test::InputEvents events;

        for (uint32_t f = 0; f < framesPerBlock; ++f)
            in[f] = 0.25f * std::sin (0.01f * static_cast<float> (f));

        for (uint32_t b = 0; b < blocks; ++b)
        {
            events.clear();
            veltane::bench::addValuesForBlock (events, infos, b);

            for (auto& e : editors)
                e->instance->process (in.data(), in.data(), outL.data(), outR.data(), framesPerBlock, &events);
        }

        end = Clock::now();
        done = true;
    });

    loop.runUntil ([&] { return done.load(); });
    render.join();

    // From now on a thread of its own reads every window's pixels every 50 ms
    // (each window has its own X connection): reading sixteen windows takes
    // long on a busy machine, and on the main thread it would hold back the
    // very updates it measures. A change seen first after the render counts
    // as made after it.
    std::atomic<bool> stopWatching { false };
    std::atomic<int64_t> lastChangeOfAll { end.time_since_epoch().count() };

    std::thread watcher ([&]
    {
        while (! stopWatching)
        {
            for (auto& e : editors)
            {
                e->look();
                lastChangeOfAll = std::max<int64_t> (lastChangeOfAll.load(), e->lastChange.time_since_epoch().count());
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
    });

    // Settled: no page has changed for three seconds (or a minute has passed).
    const auto lastChange = [&] { return Clock::time_point (Clock::duration (lastChangeOfAll.load())); };
    loop.runUntil ([&] { return Clock::now() - lastChange() > std::chrono::seconds (3)
                                 || Clock::now() - end > std::chrono::seconds (60); });
    stopWatching = true;
    watcher.join();
    result.settledAfterMs = millisecondsBetween (end, lastChange());

    // A fresh editor on the final values (every instance has the same ones).
    Editor fresh;
    clap_test::InputEvents values;

    for (auto& info : infos)
        values.addParamValue (0, info.id, editors.front()->instance->paramValue (info.id));

    clap_test::OutputEvents out;
    fresh.instance->extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->flush (fresh.instance->plugin, values.list(), out.list());

    if (fresh.open())
    {
        clap_bench::TimedMainLoop freshLoop;
        freshLoop.add (fresh.host, fresh.instance->plugin);
        freshLoop.betweenCalls = [&] { fresh.look(); };
        fresh.lastChange = Clock::now();
        const auto freshStart = Clock::now();
        freshLoop.runUntil ([&] { return (looksLikeThePage (fresh.last) && Clock::now() - fresh.lastChange > std::chrono::seconds (3))
                                          || Clock::now() - freshStart > std::chrono::seconds (60); });

        for (size_t i = 0; i < editors.size(); ++i)
        {
            const auto differ = clap_bench::pixelsThatDiffer (editors[i]->last, fresh.last);
            result.pagesThatDiffer += differ != 0;

            // Set VELTANE_BENCH_PICTURES to a folder to keep the pictures of pages that differ.
            if (const char* folder = std::getenv ("VELTANE_BENCH_PICTURES"); folder != nullptr && differ != 0)
            {
                clap_bench::writePicture (editors[i]->last, (std::string (folder) + "/page_" + std::to_string (i + 1) + "_of_" + std::to_string (count) + ".ppm").c_str());
                clap_bench::writePicture (fresh.last, (std::string (folder) + "/fresh_editor.ppm").c_str());
            }
        }

        result.ok = looksLikeThePage (fresh.last);
        result.allPagesShown = std::all_of (editors.begin(), editors.end(), [] (auto& e) { return looksLikeThePage (e->last); });

        if (! result.ok)
            result.failure = describeEditor ("the fresh editor", fresh, "showed no page within 60 s");

        for (size_t i = 0; i < editors.size() && result.failure.empty(); ++i)
            if (! looksLikeThePage (editors[i]->last))
                result.failure = describeEditor (editorName (i), *editors[i], "no longer showed the page after the render");

        fresh.close();
        freshLoop.runFor (std::chrono::milliseconds (200));
    }
    else
    {
        result.failure = "the fresh editor could not be made, activated or embedded";
    }

    for (auto& e : editors)
        e->close();

    loop.runFor (std::chrono::milliseconds (500));
    return result;
}
}

int main (int argc, char** argv)
{
    const int count = std::clamp (argc > 1 ? std::atoi (argv[1]) : 16, 1, 64);
    const uint32_t blocks = std::max (argc > 2 ? static_cast<uint32_t> (std::strtoul (argv[2], nullptr, 10)) : 2500u, 1u);

    clap_test::X11HostWindow probe (10, 10);

    if (! probe.isOpen())
    {
        std::printf ("no X display (run under xvfb-run)\n");
        return 1;
    }

    const auto one = run (1, blocks);
    const auto many = run (count, blocks);

    if (! one.ok || ! many.ok || ! one.allPagesShown || ! many.allPagesShown)
    {
        const auto& failed = one.failure.empty() ? many : one;
        std::printf ("an editor did not open: %s (%s)\n",
                     ! clap_test::builtPlugin().error().empty() ? clap_test::builtPlugin().error().c_str() : failed.failure.c_str(),
                     &failed == &one ? "the run with one editor" : ("the run with " + std::to_string (count) + " editors").c_str());
        return 1;
    }

    std::printf ("%u blocks of %u frames per instance, a value on every parameter in each block\n", blocks, framesPerBlock);
    std::printf ("1 editor:   the page stopped changing %.0f ms after the last block; pages that differ from a fresh editor: %d of 1\n",
                 one.settledAfterMs, one.pagesThatDiffer);
    std::printf ("%d editors: the last page stopped changing %.0f ms after the last block; pages that differ from a fresh editor: %d of %d\n",
                 count, many.settledAfterMs, many.pagesThatDiffer, count);
    std::printf ("time to agreement, %d editors / 1 editor: %.2fx\n", count,
                 one.settledAfterMs > 0 ? many.settledAfterMs / one.settledAfterMs : 0.0);
    std::printf ("goal: every page agrees within 1 s of the last change: %s\n",
                 many.settledAfterMs < 1000 && one.settledAfterMs < 1000 && many.pagesThatDiffer == 0 && one.pagesThatDiffer == 0
                     ? "met" : "NOT met");
    return 0;
}
