// A host removes veltane-clap while the machine is too busy for one of the
// plug-in's threads to end quickly. JUCE's timer thread runs in the host's
// process beside the editor; when the last instance goes, JUCE shuts down and
// stops it. However long that thread takes to end, the host's process must
// go on: no thread of the plug-in's may be stopped by force (in a thread that
// catches everything, a forced stop ends the whole process).
//
// Here the slow machine is made on purpose, for that thread alone: a signal
// handler of the host's holds it, and lets it go only well after JUCE would
// have given up on it (JUCE waits 4 s). The host runs in a process of its
// own, this program again, so that the parent sees how it ended.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/loop_host.h"
#include "clap_host/gui/support/x11_host_window.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace clap_test;

namespace
{
    // How long the thread is held once the host begins to remove the
    // plug-in: twice what JUCE's own stop waits.
    constexpr auto holdAfterRemovalBegins = std::chrono::seconds (8);

    std::atomic<bool> threadHeld { false };
    std::atomic<long long> releaseAtNs { LLONG_MAX };   // CLOCK_MONOTONIC

    long long monotonicNs()
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return static_cast<long long> (now.tv_sec) * 1000000000LL + now.tv_nsec;
    }

    // The host's handler: the thread it lands on makes no progress until
    // released. Only async-signal-safe calls.
    void holdTheThread (int)
    {
        threadHeld = true;

        while (monotonicNs() < releaseAtNs.load())
        {
            timespec step { 0, 10 * 1000 * 1000 };
            nanosleep (&step, nullptr);
        }
    }

    /// A real-time signal nobody in the process has taken yet.
    int freeRealTimeSignal()
    {
        for (int s = SIGRTMAX; s >= SIGRTMIN; --s)
        {
            struct sigaction current {};

            if (sigaction (s, nullptr, &current) == 0 && current.sa_handler == SIG_DFL
                 && (current.sa_flags & SA_SIGINFO) == 0)
                return s;
        }

        return 0;
    }

    struct Thread
    {
        pid_t id;
        std::string name;
    };

    std::vector<Thread> threadsOfThisProcess()
    {
        std::vector<Thread> threads;

        if (auto* dir = opendir ("/proc/self/task"))
        {
            while (auto* entry = readdir (dir))
            {
                if (entry->d_name[0] == '.')
                    continue;

                std::ifstream comm (std::string ("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline (comm, name);
                threads.push_back ({ static_cast<pid_t> (std::atoi (entry->d_name)), name });
            }

            closedir (dir);
        }

        return threads;
    }

    std::optional<pid_t> threadNamed (const std::string& name)
    {
        for (auto& t : threadsOfThisProcess())
            if (t.name == name)
                return t.id;

        return std::nullopt;
    }
}

TEST (SlowThreadTeardown, TheHostLivesOnWhenJUCEsTimerThreadIsSlowToEnd)
{
    std::string output;
    const auto status = runChild ("SlowThreadTeardown.DISABLED_HostWhoseTimerThreadIsHeld", 0, output, true);

    EXPECT_EQ (status, 0) << output;
    EXPECT_EQ (output.find ("killing thread by force"), std::string::npos) << output;
    EXPECT_EQ (output.find ("exception not rethrown"), std::string::npos) << output;
    EXPECT_NE (output.find ("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST (SlowThreadTeardown, DISABLED_HostWhoseTimerThreadIsHeld)
{
    if (! isChildRun())
        GTEST_SKIP() << "runs as a child of TheHostLivesOnWhenJUCEsTimerThreadIsSlowToEnd";

    // The host's handler is in place before the plug-in is loaded, as a
    // host's are.
    const int holdSignal = freeRealTimeSignal();
    ASSERT_NE (holdSignal, 0);
    struct sigaction hold {};
    hold.sa_handler = holdTheThread;
    sigemptyset (&hold.sa_mask);
    ASSERT_EQ (sigaction (holdSignal, &hold, nullptr), 0);

    std::chrono::steady_clock::duration removal {};

    {
        PluginLibrary library (VELTANE_CLAP_PATH);
        auto* factory = library.factory();
        ASSERT_NE (factory, nullptr) << library.error();

        TestHost host;
        std::optional<Instance> instance;
        instance.emplace (host, factory->create_plugin (factory, host.host(), factory->get_plugin_descriptor (factory, 0)->id));
        ASSERT_NE (instance->plugin, nullptr);
        auto* plugin = instance->plugin;

        X11HostWindow window;
        ASSERT_TRUE (window.isOpen()) << "no X display";
        window.keepChildImages();
        auto* gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
        ASSERT_NE (gui, nullptr);
        clap_window_t parent {};
        parent.api = CLAP_WINDOW_API_X11;
        parent.x11 = window.id();
        ASSERT_TRUE (gui->create (plugin, CLAP_WINDOW_API_X11, false));
        ASSERT_TRUE (gui->set_parent (plugin, &parent));
        gui->show (plugin);

        // The page shows: the editor's timers run, and JUCE's thread with them.
        std::optional<pid_t> timerThread;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
        bool shown = false;

        while (! (shown && timerThread) && std::chrono::steady_clock::now() < deadline)
        {
            host.runMainLoop (plugin, 20);
            const auto children = window.children();
            shown = ! children.empty() && showsThePage (window.imageOf (children.front()));
            timerThread = threadNamed ("JUCE Timer");
        }

        ASSERT_TRUE (shown) << "the page never showed";
        ASSERT_TRUE (timerThread) << "no JUCE timer thread in the host's process";

        std::printf ("the host's threads with the editor open:");
        for (auto& t : threadsOfThisProcess())
            std::printf (" [%s]", t.name.c_str());
        std::printf ("\n");

        // The machine is too slow for that thread from now on.
        ASSERT_EQ (syscall (SYS_tgkill, getpid(), *timerThread, holdSignal), 0);

        while (! threadHeld.load() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds (60))
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        ASSERT_TRUE (threadHeld.load());

        // The host removes the plug-in: the editor, the last instance, then
        // the library. Only then does the thread get its turn again.
        const auto removalStart = std::chrono::steady_clock::now();
        releaseAtNs = monotonicNs() + std::chrono::nanoseconds (holdAfterRemovalBegins).count();
        gui->destroy (plugin);
        instance.reset();
        removal = std::chrono::steady_clock::now() - removalStart;
    }

    std::printf ("removing the plug-in took %lld ms with JUCE's timer thread held for %lld s\n",
                 static_cast<long long> (std::chrono::duration_cast<std::chrono::milliseconds> (removal).count()),
                 static_cast<long long> (holdAfterRemovalBegins.count()));

    // Ended, not left behind.
    EXPECT_FALSE (threadNamed ("JUCE Timer"));
}
