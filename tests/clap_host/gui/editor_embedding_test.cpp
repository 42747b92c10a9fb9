// veltane-clap's editor inside a host window, as a desktop host drives it: the
// library loaded with dlopen, the gui extension called on the host's main
// thread, the host's window made with Xlib and examined on the X server.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"
#include "clap_host/gui/support/loop_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>

using namespace clap_test;

namespace
{
    struct EditorEmbeddingTest : testing::Test
    {
        void SetUp() override
        {
            ASSERT_TRUE (window.isOpen()) << "no X display";
            ASSERT_NE (instance.plugin, nullptr) << builtPlugin().error();
            gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
            ASSERT_NE (gui, nullptr);
        }

        bool create() { return gui->create (instance.plugin, CLAP_WINDOW_API_X11, false); }

        bool setParent (const char* api, unsigned long id)
        {
            clap_window_t w {};
            w.api = api;
            w.x11 = id;
            return gui->set_parent (instance.plugin, &w);
        }

        bool attach() { return setParent (CLAP_WINDOW_API_X11, window.id()); }

        X11HostWindow::Size size()
        {
            uint32_t w = 0, h = 0;
            EXPECT_TRUE (gui->get_size (instance.plugin, &w, &h));
            return { static_cast<int> (w), static_cast<int> (h) };
        }

        void pump (int ms = 30) { host.runMainLoop (instance.plugin, ms); }

        // Runs the host's main loop until the condition holds. The limit only
        // stops a broken build from hanging; nothing is timed.
        template <typename Condition>
        bool pumpUntil (Condition&& condition, std::chrono::seconds limit = std::chrono::seconds (60))
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (! condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;

                pump (20);
            }

            return true;
        }

        bool pumpUntilChildren (size_t n) { return pumpUntil ([&] { return window.children().size() == n; }); }

        // The number of the clients' windows once it has stopped changing.
        int settledWindowCount (const std::set<unsigned long>& clients)
        {
            int last = window.countWindowsOf (clients), steadyRounds = 0;
            pumpUntil ([&]
            {
                const int now = window.countWindowsOf (clients);
                steadyRounds = now == last ? steadyRounds + 1 : 0;
                last = now;
                return steadyRounds >= 5;
            });
            return last;
        }

        X11HostWindow window;
        TestHost host;
        Instance instance { host };
        const clap_plugin_gui_t* gui = nullptr;
    };
}

TEST_F (EditorEmbeddingTest, OnlyEmbeddedX11WindowsAreSupported)
{
    struct Case { const char* api; bool floating; bool supported; };

    const Case cases[] = {
        { CLAP_WINDOW_API_X11,     false, true  },
        { CLAP_WINDOW_API_X11,     true,  false },
        { CLAP_WINDOW_API_WIN32,   false, false },
        { CLAP_WINDOW_API_COCOA,   false, false },
        { CLAP_WINDOW_API_WAYLAND, false, false },
        { "X11",                   false, false },
        { "",                      false, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.api) + (c.floating ? " floating" : " embedded"));
        EXPECT_EQ (gui->is_api_supported (instance.plugin, c.api, c.floating), c.supported);

        const bool created = gui->create (instance.plugin, c.api, c.floating);
        EXPECT_EQ (created, c.supported);

        if (created)
            gui->destroy (instance.plugin);
    }
}

TEST_F (EditorEmbeddingTest, TheBuiltInEditorHasAFixedSize)
{
    ASSERT_TRUE (create());

    auto s = size();
    EXPECT_EQ (s.width, 715);
    EXPECT_EQ (s.height, 400);
    EXPECT_FALSE (gui->can_resize (instance.plugin));

    uint32_t w = 100, h = 100;
    EXPECT_FALSE (gui->adjust_size (instance.plugin, &w, &h));
    EXPECT_FALSE (gui->set_size (instance.plugin, 800, 500));
    EXPECT_FALSE (host.logLinesWith ("clap_plugin_gui.set_size() was called but the gui is not resizable").empty());

    s = size();
    EXPECT_EQ (s.width, 715);
    EXPECT_EQ (s.height, 400);

    // Nothing to show until the editor is inside a host window.
    EXPECT_FALSE (gui->show (instance.plugin));
    gui->destroy (instance.plugin);
}

TEST_F (EditorEmbeddingTest, SetParentPutsTheEditorInsideTheHostWindow)
{
    ASSERT_TRUE (create());
    EXPECT_TRUE (window.children().empty());

    ASSERT_TRUE (attach());
    ASSERT_TRUE (pumpUntilChildren (1));

    auto children = window.children();
    ASSERT_EQ (children.size(), 1u);
    auto s = window.sizeOf (children.front());
    EXPECT_EQ (s.width, 715);
    EXPECT_EQ (s.height, 400);

    EXPECT_TRUE (gui->show (instance.plugin));
    EXPECT_FALSE (gui->hide (instance.plugin));

    gui->destroy (instance.plugin);
    EXPECT_TRUE (pumpUntilChildren (0));

    // After destroy the gui is gone: show is refused by the shell.
    EXPECT_FALSE (gui->show (instance.plugin));
}

TEST_F (EditorEmbeddingTest, WindowsOfOtherApisAreNeverTakenForX11Windows)
{
    ASSERT_TRUE (create());

    clap_window_t foreign {};
    foreign.api = CLAP_WINDOW_API_WIN32;
    foreign.ptr = &foreign;
    EXPECT_FALSE (gui->set_parent (instance.plugin, &foreign));

    EXPECT_FALSE (setParent (CLAP_WINDOW_API_COCOA, window.id()));
    EXPECT_FALSE (setParent (nullptr, window.id()));
    EXPECT_FALSE (setParent (CLAP_WINDOW_API_X11, 0));
    EXPECT_FALSE (gui->set_parent (instance.plugin, nullptr));

    pump();
    EXPECT_TRUE (window.children().empty());
    EXPECT_FALSE (gui->show (instance.plugin));

    // The refusals left the gui usable.
    EXPECT_TRUE (attach());
    EXPECT_TRUE (pumpUntilChildren (1));
    gui->destroy (instance.plugin);
}

TEST_F (EditorEmbeddingTest, TheHostScaleResizesEditorAndHostWindow)
{
    ASSERT_TRUE (create());
    ASSERT_TRUE (attach());
    ASSERT_TRUE (pumpUntilChildren (1));

    struct Case { double scale; int width, height; };

    const Case cases[] = {
        { 2.0,   1430, 800 },
        { 150.0, 1072, 600 },   // a percentage; 1072.5 may round either way
        { 1.0,    715, 400 },
        { 200.0, 1430, 800 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.scale);
        const auto before = host.resizeRequests().size();
        ASSERT_TRUE (gui->set_scale (instance.plugin, c.scale));

        auto requests = host.resizeRequests();
        ASSERT_EQ (requests.size(), before + 1);
        EXPECT_NEAR (static_cast<int> (requests.back().first), c.width, 1);
        EXPECT_EQ (static_cast<int> (requests.back().second), c.height);

        auto s = size();
        EXPECT_EQ (s.width, static_cast<int> (requests.back().first));
        EXPECT_EQ (s.height, c.height);

        X11HostWindow::Size own;
        EXPECT_TRUE (pumpUntil ([&]
        {
            auto children = window.children();
            own = children.size() == 1 ? window.sizeOf (children.front()) : X11HostWindow::Size {};
            return own.width == s.width && own.height == s.height;
        })) << own.width << "x" << own.height;
    }

    gui->destroy (instance.plugin);

    // The scale outlives the gui: the next editor opens at 2x without asking.
    const auto before = host.resizeRequests().size();
    ASSERT_TRUE (create());
    auto s = size();
    EXPECT_EQ (s.width, 1430);
    EXPECT_EQ (s.height, 800);
    EXPECT_EQ (host.resizeRequests().size(), before);
    gui->destroy (instance.plugin);
}

TEST_F (EditorEmbeddingTest, ScalesThatAreNoScaleAreRefused)
{
    ASSERT_TRUE (create());
    ASSERT_TRUE (gui->set_scale (instance.plugin, 1.5));
    const auto before = host.resizeRequests();

    const double refused[] = {
        0.0, -1.0, -150.0, std::nan (""), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 0.01, 20.0, 50.0, 5000.0, 1e12,
    };

    for (double scale : refused)
    {
        SCOPED_TRACE (scale);
        EXPECT_FALSE (gui->set_scale (instance.plugin, scale));
    }

    EXPECT_EQ (host.resizeRequests(), before);
    auto s = size();
    EXPECT_NEAR (s.width, 1072, 1);
    EXPECT_EQ (s.height, 600);
    gui->destroy (instance.plugin);
}

TEST_F (EditorEmbeddingTest, DestroyWithoutGuiDestroyClosesTheGuiAndSaysSo)
{
    ASSERT_TRUE (create());
    ASSERT_TRUE (attach());
    ASSERT_TRUE (pumpUntilChildren (1));

    instance.plugin->destroy (instance.plugin);
    instance.plugin = nullptr;

    auto reports = host.logLinesWith ("host forgot to destroy the gui");
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].severity, CLAP_LOG_HOST_MISBEHAVING);
    EXPECT_TRUE (window.children().empty());
}

TEST_F (EditorEmbeddingTest, OpeningAndClosingTheGuiLeavesNoWindowBehind)
{
    // Some cycles end at once, some once the editor is inside the host window.
    auto cycle = [this] (bool waitForTheEditor)
    {
        ASSERT_TRUE (create());
        ASSERT_TRUE (attach());

        if (waitForTheEditor)
            ASSERT_TRUE (pumpUntilChildren (1));
        else
            pump (10);

        gui->destroy (instance.plugin);
        ASSERT_TRUE (pumpUntilChildren (0));
    };

    // The first cycle shows which X clients the plug-in draws with. A few more
    // let the toolkits make the windows they keep for the whole process, some
    // of them only when an event asks for one.
    ASSERT_TRUE (create());
    ASSERT_TRUE (attach());
    ASSERT_TRUE (pumpUntilChildren (1));
    const auto clients = window.clientsInside();
    ASSERT_FALSE (clients.empty());
    gui->destroy (instance.plugin);

    for (int i = 0; i < 4; ++i)
        cycle (true);

    const int windowsBefore = settledWindowCount (clients);
    const auto windowsBeforeText = window.describeWindowsOf (clients);

    for (int i = 0; i < 50; ++i)
    {
        SCOPED_TRACE (i);
        cycle (i % 2 == 0);
    }

    EXPECT_TRUE (window.children().empty());

    // Windows go away with their toolkit's next pass over its events, which
    // may come late on a busy machine; a leak would stay, one per cycle.
    // A toolkit may still make one more window of its own that it keeps for
    // the process, when some event on the shared display first asks for it
    // (seen once on a busy machine): one window is not a leak, fifty are.
    const int windowsAllowed = windowsBefore + 1;
    pumpUntil ([&] { return window.countWindowsOf (clients) <= windowsAllowed; }, std::chrono::seconds (120));
    EXPECT_LE (settledWindowCount (clients), windowsAllowed)
        << "before:\n" << windowsBeforeText << "after:\n" << window.describeWindowsOf (clients);
}

// Our poll loop, where the plug-in runs GLib itself: the main thread idles and
// the editor opens and closes, and a host that destroys its window before the
// editor (or without ever closing it) lives on.
VELTANE_LOOP_HOST_TESTS (PollLoopHost, clap_test::PollLoopHost)
