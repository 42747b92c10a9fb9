// The web engine's processes behind veltane-clap's editors, seen from the
// host: each page runs in a WebKit process, and the editors open at a time
// share a network process, all children of the host's process. A host that
// removes the plug-in (closes the editors and destroys every instance) must
// not keep paying for them: 10 s after the last instance has gone, none of
// them may stay, with one editor open before and with many, after one such
// round and after many back to back, with the pages shown or still loading,
// although a host with a loop of its own never runs the plug-in's loop again
// once the last instance has gone.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/loop_host.h"
#include "clap_host/gui/support/x11_host_window.h"
#include "common/child_processes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace clap_test;

namespace
{
    using veltane::test::ChildProcess;
    using veltane::test::describe;
    using veltane::test::residentKiBOf;

    std::vector<ChildProcess> engineProcesses()
    {
        return veltane::test::webEngineChildrenOf (getpid());
    }

    size_t countNamed (const std::vector<ChildProcess>& children, const std::string& prefix)
    {
        return static_cast<size_t> (std::count_if (children.begin(), children.end(),
                                                   [&] (auto& c) { return c.name.rfind (prefix, 0) == 0; }));
    }

    struct Editor
    {
        TestHost host;
        std::unique_ptr<Instance> instance = std::make_unique<Instance> (host);
        X11HostWindow window;
        const clap_plugin_gui_t* gui = nullptr;
    };

    /// How many editors are open at a time, and how many times the host
    /// opens them all and removes the plug-in again: once every page shows,
    /// or while they load (after 100 ms of the host's loop in the first
    /// round, 200 ms in the second, and so on, so that the pages are caught
    /// at different steps of their load; or after `loadingMs` every round,
    /// when set: a user who opens an editor and closes it again at once).
    struct Rounds
    {
        int editors;
        int rounds;
        bool whileLoading;
        int loadingMs = 0;
    };

    struct WebProcessLifetimeTest : testing::TestWithParam<Rounds>
    {
        std::vector<std::unique_ptr<Editor>> editors;

        // Every instance's share of the host's loop in turn, until the
        // condition holds; the limit only stops a broken build from hanging.
        bool runUntil (const std::function<bool()>& condition, std::chrono::seconds limit)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (! condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;

                for (auto& e : editors)
                    if (e->instance != nullptr && e->instance->plugin != nullptr)
                        e->host.runMainLoop (e->instance->plugin, 2);
            }

            return true;
        }
    };
}

TEST_P (WebProcessLifetimeTest, NoEngineProcessStaysOnceTheHostHasRemovedThePlugIn)
{
    const auto [count, rounds, whileLoading, loadingMs] = GetParam();
    const auto residentBefore = residentKiBOf ("/proc/self/status");

    for (int round = 1; round <= rounds; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));

        for (int i = 0; i < count; ++i)
        {
            auto e = std::make_unique<Editor>();
            ASSERT_TRUE (e->window.isOpen()) << "no X display";
            ASSERT_NE (e->instance->plugin, nullptr) << builtPlugin().error();
            e->window.keepChildImages();
            e->gui = e->instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
            ASSERT_NE (e->gui, nullptr);
            clap_window_t parent {};
            parent.api = CLAP_WINDOW_API_X11;
            parent.x11 = e->window.id();
            ASSERT_TRUE (e->gui->create (e->instance->plugin, CLAP_WINDOW_API_X11, false));
            ASSERT_TRUE (e->gui->set_parent (e->instance->plugin, &parent));
            e->gui->show (e->instance->plugin);
            editors.push_back (std::move (e));
        }

        if (whileLoading)
        {
            const auto loading = std::chrono::steady_clock::now()
                               + (loadingMs > 0 ? std::chrono::milliseconds (loadingMs) : round * std::chrono::milliseconds (100));
            runUntil ([&] { return std::chrono::steady_clock::now() > loading; }, std::chrono::seconds (60));
        }

        // Every editor shows its page, so every page has its process.
        const bool allShown = whileLoading || runUntil ([&]
        {
            for (auto& e : editors)
            {
                const auto children = e->window.children();

                if (children.empty() || ! showsThePage (e->window.imageOf (children.front())))
                    return false;
            }

            return true;
        }, std::chrono::seconds (120));

        ASSERT_TRUE (allShown) << "not every editor showed its page";
        const auto open = engineProcesses();
        if (! whileLoading)
        {
            EXPECT_GE (countNamed (open, "WebKitWebProc"), size_t (count)) << describe (open);
        }

        // The host removes the plug-in in one go: every editor closed, every
        // instance destroyed, and the plug-in's loop is never run again.
        for (auto& e : editors)
            e->gui->destroy (e->instance->plugin);

        const auto destroyStart = std::chrono::steady_clock::now();

        for (auto& e : editors)
            e->instance.reset();

        const auto destroyed = std::chrono::steady_clock::now();
        editors.clear();
        const auto atOnce = engineProcesses();

        std::printf ("round %d of %d editors: with them open %zu page and %zu network processes; destroying the"
                     " instances took %lld ms; right after it %zu page and %zu network processes\n",
                     round, count, countNamed (open, "WebKitWebProc"), countNamed (open, "WebKitNetwork"),
                     static_cast<long long> (std::chrono::duration_cast<std::chrono::milliseconds> (destroyed - destroyStart).count()),
                     countNamed (atOnce, "WebKitWebProc"), countNamed (atOnce, "WebKitNetwork"));
        std::fflush (stdout);

        // The next round begins at once; only the last one waits.
        if (round < rounds)
            continue;

        const auto deadline = destroyed + std::chrono::seconds (10);

        while (! engineProcesses().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));

        const auto left = engineProcesses();
        EXPECT_TRUE (left.empty()) << "engine processes left 10 s after the last instance went:\n" << describe (left);
        std::printf ("10 s after the last instance went: %zu processes left\n", left.size());
    }

    std::printf ("host resident memory before the first of %d editors: %ld MB; after the last: %ld MB\n",
                 count, residentBefore / 1024, residentKiBOf ("/proc/self/status") / 1024);
}

INSTANTIATE_TEST_SUITE_P (Editors, WebProcessLifetimeTest,
                          testing::Values (Rounds { 1, 1, false }, Rounds { 16, 1, false }, Rounds { 16, 4, false },
                                           Rounds { 16, 10, true }, Rounds { 1, 20, true, 500 }),
                          [] (const testing::TestParamInfo<Rounds>& info)
                          {
                              return std::to_string (info.param.editors) + "Editors" + std::to_string (info.param.rounds) + "Rounds"
                                      + (info.param.whileLoading ? "WhilePagesLoad" : "")
                                      + (info.param.loadingMs > 0 ? "For" + std::to_string (info.param.loadingMs) + "ms" : "");
                          });
