// veltane-clap's editor in hosts that are hard on a plug-in: a host that ends
// on any X error, and a host built on GTK 2 (as Debian's qtractor is), whose
// toolkit shares every symbol name with the GTK 3 of the editor's web view.
//
// This program links no GTK and none of the plug-in's code (a host does not
// either), so GTK 2 is the first GTK in the process, as in such a host. Each
// test runs in its own process on an X server of its own: a fresh server has
// none of the atoms a window manager or another toolkit would have made.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"
#include "common/own_x_server.h"
#include "common/process_environment.h"
#include "common/zombie_children.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace clap_test;

namespace
{
    using clock = std::chrono::steady_clock;

    /// An Xvfb of the test's own, on a display number the server picks itself;
    /// DISPLAY names it while it runs.
    class OwnXServer
    {
    public:
        OwnXServer()
        {
            if (isRunning())
                setenv ("DISPLAY", server.displayName().c_str(), 1);
        }

        bool isRunning() const { return ! server.displayName().empty(); }

    private:
        veltane::test::OwnXServer server;
    };

    /// Ends the process when the host's main thread is stuck: a blocked host is
    /// what this guards against, and a stuck call never returns to the test.
    class Deadline
    {
    public:
        explicit Deadline (std::chrono::seconds limit)
            : watcher ([this, limit]
              {
                  std::unique_lock<std::mutex> l (lock);

                  if (! done.wait_for (l, limit, [this] { return finished; }))
                  {
                      std::fprintf (stderr, "The host's main thread was blocked past the deadline\n");
                      std::fflush (stderr);
                      _exit (3);
                  }
              })
        {
        }

        ~Deadline()
        {
            {
                std::lock_guard<std::mutex> l (lock);
                finished = true;
            }

            done.notify_all();
            watcher.join();
        }

    private:
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::thread watcher;
    };

    std::atomic<int> xErrors { 0 };

    /// A strict host: any X error ends it (as GTK's default handler does).
    int endOnXError (Display* display, XErrorEvent* event)
    {
        char text[128] = {};
        XGetErrorText (display, event->error_code, text, sizeof (text));
        std::fprintf (stderr, "X error: %s (request %d.%d, resource 0x%lx)\n", text,
                      event->request_code, event->minor_code, event->resourceid);
        std::fflush (stderr);
        ++xErrors;
        _exit (4);
    }

    /// The names of this process's children that have ended but were never
    /// waited for.
    std::vector<std::string> zombieChildren()
    {
        return veltane::test::zombieChildrenOf (getpid());
    }

    std::string joined (const std::vector<std::string>& names)
    {
        std::string text;

        for (auto& n : names)
            text += (text.empty() ? "" : ", ") + n;

        return text;
    }

    bool waitFor (const std::function<bool()>& condition, std::chrono::seconds limit, const std::function<void()>& step)
    {
        const auto deadline = clock::now() + limit;

        while (clock::now() < deadline)
        {
            if (condition())
                return true;

            step();
        }

        return condition();
    }

    struct EditorHost
    {
        EditorHost()
        {
            gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
        }

        void pump (int ms = 20) { host.runMainLoop (instance.plugin, ms); }

        /// Opens the editor in the host window, runs `whileOpen` and closes it
        /// again; the editor must appear at its size and go away completely.
        /// Opens the editor in the host window, at this scale, and waits
        /// until its window is there.
        void open (double scale = 1.0)
        {
            ASSERT_TRUE (gui->create (instance.plugin, CLAP_WINDOW_API_X11, false));

            if (scale != 1.0)
            {
                EXPECT_TRUE (gui->set_scale (instance.plugin, scale));
            }

            clap_window_t w {};
            w.api = CLAP_WINDOW_API_X11;
            w.x11 = window.id();
            ASSERT_TRUE (gui->set_parent (instance.plugin, &w));
            EXPECT_TRUE (gui->show (instance.plugin));

            ASSERT_TRUE (waitFor ([&] { return window.children().size() == 1; }, std::chrono::seconds (60), [&] { pump(); }));
        }

        void openAndClose (double scale = 1.0, const std::function<void()>& whileOpen = {})
        {
            open (scale);

            if (::testing::Test::HasFatalFailure())
                return;

            uint32_t width = 0, height = 0;
            EXPECT_TRUE (gui->get_size (instance.plugin, &width, &height));
            EXPECT_EQ (width, static_cast<uint32_t> (715 * scale));
            EXPECT_EQ (height, static_cast<uint32_t> (400 * scale));

            const auto shown = window.sizeOf (window.children().front());
            EXPECT_EQ (shown.width, static_cast<int> (width));
            EXPECT_EQ (shown.height, static_cast<int> (height));

            pump (300);

            if (whileOpen)
                whileOpen();

            gui->hide (instance.plugin);
            gui->destroy (instance.plugin);

            EXPECT_TRUE (waitFor ([&] { return window.children().empty(); }, std::chrono::seconds (60), [&] { pump(); }));
        }

        X11HostWindow window;
        TestHost host;
        Instance instance { host };
        const clap_plugin_gui_t* gui = nullptr;
    };
}

TEST (StrictHost, TheEditorOpensAndClosesWithoutAnXErrorOrALeftoverChild)
{
    // A home of its own, where the web view could leave its cache or storage.
    char homeTemplate[] = "/tmp/veltane-strict-host-XXXXXX";
    ASSERT_NE (mkdtemp (homeTemplate), nullptr);
    const std::filesystem::path home (homeTemplate);
    setenv ("HOME", homeTemplate, 1);
    unsetenv ("XDG_CACHE_HOME");
    unsetenv ("XDG_DATA_HOME");
    unsetenv ("XDG_CONFIG_HOME");

    OwnXServer server;
    ASSERT_TRUE (server.isRunning()) << "could not start Xvfb";

    EditorHost editorHost;
    ASSERT_TRUE (editorHost.window.isOpen());
    ASSERT_NE (editorHost.gui, nullptr) << builtPlugin().error();

    // The host window's own handler forgives errors; this host does not.
    XSetErrorHandler (endOnXError);

    // A desktop's work area, as a window manager publishes it: with it JUCE
    // also asks the desktop settings for a display scale. And the settings
    // helpers it starts for that answer later than it waits for them.
    {
        auto* display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr);
        long area[4] = { 0, 0, 1280, 1024 };
        XChangeProperty (display, DefaultRootWindow (display), XInternAtom (display, "_NET_WORKAREA", False),
                         XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*> (area), 4);
        XCloseDisplay (display);
    }

    setenv ("LD_PRELOAD", VELTANE_SLOW_SETTINGS_HELPER, 1);

    const Deadline deadline (std::chrono::seconds (300));

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE ("open " + std::to_string (i + 1));
        editorHost.openAndClose();
    }

    // Helper processes (the settings queries) are waited for, also those that
    // ended after their caller stopped waiting.
    EXPECT_TRUE (waitFor ([] { return zombieChildren().empty(); }, std::chrono::seconds (60),
                          [&] { editorHost.pump (100); }))
        << "never waited for: " << joined (zombieChildren());
    EXPECT_EQ (xErrors.load(), 0);

    // The pages come from memory and keep nothing: no cache or website data
    // under the host's name (WebKit names its folders after the program).
    const auto program = std::filesystem::read_symlink ("/proc/self/exe").filename();

    for (auto* folder : { ".cache", ".local/share" })
        EXPECT_FALSE (std::filesystem::exists (home / folder / program)) << (home / folder / program);

    std::filesystem::remove_all (home);
}

TEST (Gtk2Host, TheEditorOpensTwiceWithoutTouchingGtk)
{
    OwnXServer server;
    ASSERT_TRUE (server.isRunning()) << "could not start Xvfb";

    // The host's toolkit, loaded and initialised before any plug-in, as
    // qtractor does; its symbols are the process's from then on.
    auto* gtk2 = dlopen ("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE (gtk2, nullptr) << "libgtk2.0-0 is needed: " << dlerror();

    using InitCheck = int (*) (int*, char***);
    auto initCheck = reinterpret_cast<InitCheck> (dlsym (gtk2, "gtk_init_check"));
    ASSERT_NE (initCheck, nullptr);
    ASSERT_NE (initCheck (nullptr, nullptr), 0);

    // A GTK or WebKit call that reached GTK 2 shows as a GLib critical or
    // warning (wrong type sizes, unknown types): each one ends the process.
    using SetAlwaysFatal = int (*) (int);
    auto setAlwaysFatal = reinterpret_cast<SetAlwaysFatal> (dlsym (RTLD_DEFAULT, "g_log_set_always_fatal"));
    ASSERT_NE (setAlwaysFatal, nullptr);
    setAlwaysFatal ((1 << 2) /* error */ | (1 << 3) /* critical */ | (1 << 4) /* warning */);

    EditorHost editorHost;
    ASSERT_TRUE (editorHost.window.isOpen());
    ASSERT_NE (editorHost.gui, nullptr) << builtPlugin().error();

    // GDK 2's X error handler is strict too; keep one that says what happened.
    XSetErrorHandler (endOnXError);

    const Deadline deadline (std::chrono::seconds (300));

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE ("open " + std::to_string (i + 1));
        editorHost.openAndClose();
    }

    // The gui extension keeps its whole behaviour, the host's scale included.
    {
        SCOPED_TRACE ("open at scale 2");
        editorHost.openAndClose (2.0);
    }

    EXPECT_EQ (xErrors.load(), 0);
}

namespace
{
    std::atomic<int> usr1Seen { 0 }, usr2Seen { 0 };

    /// Every signal's disposition, by number; numbers the C library keeps for
    /// itself are left out.
    struct SignalTable
    {
        struct sigaction actions[NSIG] {};
        bool known[NSIG] {};

        SignalTable()
        {
            for (int s = 1; s < NSIG && s <= SIGRTMAX; ++s)
                known[s] = sigaction (s, nullptr, &actions[s]) == 0;
        }

        /// The signals whose disposition differs in `now`.
        std::vector<int> changedIn (const SignalTable& now) const
        {
            std::vector<int> changed;

            for (int s = 1; s < NSIG && s <= SIGRTMAX; ++s)
            {
                if (! known[s])
                    continue;

                auto& a = actions[s];
                auto& b = now.actions[s];

                // Only the signals that exist are filled in a reported mask.
                bool sameMask = true;

                for (int m = 1; m <= SIGRTMAX; ++m)
                    sameMask = sameMask && sigismember (&a.sa_mask, m) == sigismember (&b.sa_mask, m);

                // The C library adds its own return trampoline (SA_RESTORER)
                // to every disposition it sets.
                constexpr int restorer = 0x04000000;

                if (a.sa_handler != b.sa_handler || (a.sa_flags & ~restorer) != (b.sa_flags & ~restorer) || ! sameMask)
                    changed.push_back (s);
            }

            return changed;
        }

        /// The signals changed in `now` besides the one the web engine's
        /// collector took: the one the host named, or else a real-time signal
        /// the host left alone.
        std::string changedBesidesTheCollectorsIn (const SignalTable& now, int namedSignal) const
        {
            auto changed = changedIn (now);

            if (namedSignal != 0)
                std::erase (changed, namedSignal);
            else
                std::erase_if (changed, [this] (int s) { return s >= SIGRTMIN && actions[s].sa_handler == SIG_DFL; });

            std::string names;

            for (int s : changed)
                names += (names.empty() ? "" : ", ") + std::string (sigabbrev_np (s) != nullptr ? sigabbrev_np (s) : "RT")
                       + " (" + std::to_string (s) + ")";

            return names;
        }
    };

    void installHostHandlers()
    {
        struct sigaction a {};
        sigemptyset (&a.sa_mask);
        a.sa_flags = SA_RESTART;
        a.sa_handler = [] (int) { ++usr1Seen; };
        sigaction (SIGUSR1, &a, nullptr);
        a.sa_handler = [] (int) { ++usr2Seen; };
        sigaction (SIGUSR2, &a, nullptr);
    }

    /// Raises SIGUSR1 and SIGUSR2 once each, on this thread and at the
    /// process (any thread may take those), and waits for the host's handlers.
    void raiseBothAndExpectTheHostsHandlers (int& expected)
    {
        raise (SIGUSR1);
        raise (SIGUSR2);
        kill (getpid(), SIGUSR1);
        kill (getpid(), SIGUSR2);
        expected += 2;

        const auto deadline = clock::now() + std::chrono::seconds (10);

        while ((usr1Seen < expected || usr2Seen < expected) && clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        EXPECT_EQ (usr1Seen.load(), expected);
        EXPECT_EQ (usr2Seen.load(), expected);
    }

    /// The web engine's JavaScript library, as a host that runs the runtime
    /// itself loads it.
    void* javaScriptLibrary()
    {
        static void* library = dlopen ("libjavascriptcoregtk-4.0.so.18", RTLD_NOW | RTLD_GLOBAL);
        return library;
    }

    /// The runtime's collector at work in the host's process: a context of the
    /// host's is used on a second thread, then collected on this one, which
    /// stops that thread with the collector's signal to look at its stack. A
    /// signal that does not reach the runtime's handler leaves the collection
    /// waiting for ever (or ends the process).
    void expectTheRuntimesCollectorToStopThreads()
    {
        auto* jsc = javaScriptLibrary();
        ASSERT_NE (jsc, nullptr) << dlerror();

        using CreateContext = void* (*) (void*);
        using CreateString = void* (*) (const char*);
        using Evaluate = void* (*) (void*, void*, void*, void*, int, void**);
        using Collect = void (*) (void*);
        auto createContext = reinterpret_cast<CreateContext> (dlsym (jsc, "JSGlobalContextCreate"));
        auto createString = reinterpret_cast<CreateString> (dlsym (jsc, "JSStringCreateWithUTF8CString"));
        auto evaluate = reinterpret_cast<Evaluate> (dlsym (jsc, "JSEvaluateScript"));
        auto collect = reinterpret_cast<Collect> (dlsym (jsc, "JSSynchronousGarbageCollectForDebugging"));
        ASSERT_TRUE (createContext != nullptr && createString != nullptr && evaluate != nullptr && collect != nullptr);

        auto* context = createContext (nullptr);
        auto* script = createString ("var kept = []; for (let i = 0; i < 1000; ++i) kept.push ({ i }); kept.length");

        std::mutex lock;
        std::condition_variable changed;
        bool used = false, collected = false;

        // The second thread uses the context, which makes it one the
        // collector stops, and waits until the collection is over.
        std::thread user ([&]
        {
            evaluate (context, script, nullptr, nullptr, 1, nullptr);
            std::unique_lock<std::mutex> l (lock);
            used = true;
            changed.notify_all();
            changed.wait (l, [&] { return collected; });
        });

        {
            std::unique_lock<std::mutex> l (lock);
            changed.wait (l, [&] { return used; });
        }

        std::atomic<bool> done { false };
        std::thread watchdog ([&]
        {
            const auto deadline = clock::now() + std::chrono::seconds (60);

            while (! done && clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));

            if (! done)
            {
                std::fprintf (stderr, "The runtime's collector never stopped the host's thread: its signal went elsewhere\n");
                std::fflush (stderr);
                _exit (5);
            }
        });

        collect (context);
        done = true;
        watchdog.join();

        {
            const std::lock_guard<std::mutex> l (lock);
            collected = true;
        }

        changed.notify_all();
        user.join();
    }

    /// A host with handlers of its own for SIGUSR1 and SIGUSR2 (Carla saves its
    /// project on SIGUSR1) opens and closes the editor; `named` is what it sets
    /// JSC_SIGNAL_FOR_GC to itself, or null, and `namedSignal` the signal the
    /// web engine's collector is to take for that (0: one the host leaves
    /// alone).
    void runSignalHost (const char* named, int namedSignal, bool startsTheRuntimeFirst = false)
    {
        OwnXServer server;
        ASSERT_TRUE (server.isRunning()) << "could not start Xvfb";

        if (named != nullptr)
            setenv ("JSC_SIGNAL_FOR_GC", named, 1);

        if (startsTheRuntimeFirst)
        {
            // A host (or a plug-in loaded before) that runs the JavaScript
            // runtime itself: its options can no longer change.
            auto* jsc = javaScriptLibrary();
            ASSERT_NE (jsc, nullptr) << dlerror();
            auto contextNew = reinterpret_cast<void* (*)()> (dlsym (jsc, "jsc_context_new"));
            auto evaluate = reinterpret_cast<void* (*) (void*, const char*, long)> (dlsym (jsc, "jsc_context_evaluate"));
            ASSERT_TRUE (contextNew != nullptr && evaluate != nullptr);
            ASSERT_NE (evaluate (contextNew(), "[1, 2, 3].map (x => x * 2).length", -1), nullptr);
        }

        installHostHandlers();

        const SignalTable hosts;
        const auto hostsEnvironment = veltane::test::processEnvironment();
        const Deadline deadline (std::chrono::seconds (300));
        int expected = 0;

        {
            EditorHost editorHost;
            ASSERT_TRUE (editorHost.window.isOpen());
            ASSERT_NE (editorHost.gui, nullptr) << builtPlugin().error();

            // Open: the web engine runs in the process from here on.
            auto& gui = *editorHost.gui;
            auto* plugin = editorHost.instance.plugin;
            editorHost.open();
            ASSERT_FALSE (::testing::Test::HasFatalFailure());
            editorHost.pump (1000);

            EXPECT_EQ (SignalTable().actions[SIGUSR1].sa_handler, hosts.actions[SIGUSR1].sa_handler) << "with the editor open";
            EXPECT_EQ (SignalTable().actions[SIGUSR2].sa_handler, hosts.actions[SIGUSR2].sa_handler) << "with the editor open";
            raiseBothAndExpectTheHostsHandlers (expected);
            expectTheRuntimesCollectorToStopThreads();
            EXPECT_EQ (usr1Seen.load(), expected) << "the collector's signal reached the host's SIGUSR1 handler";
            EXPECT_EQ (usr2Seen.load(), expected) << "the collector's signal reached the host's SIGUSR2 handler";

            gui.hide (plugin);
            gui.destroy (plugin);
            EXPECT_TRUE (waitFor ([&] { return editorHost.window.children().empty(); }, std::chrono::seconds (60),
                                  [&] { editorHost.pump(); }));

            // The engine's web process lives on with the plug-in: opening
            // again starts nothing new.
            editorHost.openAndClose();
            editorHost.pump (300);

            EXPECT_EQ (hosts.changedBesidesTheCollectorsIn (SignalTable(), namedSignal), "") << "changed after the editor closed";

            // The collector took one signal: the host's choice, or one the host left alone.
            const auto changed = hosts.changedIn (SignalTable());

            if (startsTheRuntimeFirst)
                ; // the host's runtime: its signals were settled before
            else if (namedSignal != 0)
                EXPECT_NE (std::find (changed.begin(), changed.end(), namedSignal), changed.end()) << "the runtime did not take the signal the host named";
            else
                EXPECT_EQ (std::count_if (changed.begin(), changed.end(), [] (int s) { return s >= SIGRTMIN; }), 1)
                    << "the runtime took no real-time signal for its collector, or several";
            EXPECT_EQ (veltane::test::processEnvironment(), hostsEnvironment);
            raiseBothAndExpectTheHostsHandlers (expected);
        }

        // The plug-in destroyed.
        EXPECT_EQ (hosts.changedBesidesTheCollectorsIn (SignalTable(), namedSignal), "") << "changed after the plug-in went";
        raiseBothAndExpectTheHostsHandlers (expected);
    }
}

// Each runs in a process of its own: the web engine's runtime reads its
// options once per process.
TEST (SignalsOfTheHost, OpeningTheEditorLeavesEveryDispositionAsTheHostSetIt)
{
    runSignalHost (nullptr, 0);
}

TEST (SignalsOfTheHost, ARuntimeTheHostStartedFirstKeepsItsOptionsAndSignal)
{
    const int named = SIGRTMIN + 4;
    runSignalHost (std::to_string (named).c_str(), named, true);
}

TEST (SignalsOfTheHost, ACollectorSignalNamedInAFormTheRuntimeDoesNotReadTakesNoneOfTheHosts)
{
    // Left to itself, the runtime reads no number here and takes SIGUSR1;
    // the host's SIGUSR1 and SIGUSR2 stay its own and the collector works.
    runSignalHost ("SIGUSR2", 0);
}

TEST (SignalsOfTheHost, ASignalTheHostNamesForTheCollectorIsTheOneItGets)
{
    // The host's choice stands, and only that signal is the engine's.
    const int named = SIGRTMIN + 3;
    runSignalHost (std::to_string (named).c_str(), named);

    struct sigaction a {};
    ASSERT_EQ (sigaction (named, nullptr, &a), 0);
    EXPECT_NE (a.sa_handler, SIG_DFL) << "the engine's collector did not take the signal the host named";
}

namespace
{
    std::atomic<int> termSeen { 0 };

    sighandler_t dispositionOf (int s)
    {
        struct sigaction a {};
        sigaction (s, nullptr, &a);
        return a.sa_handler;
    }
}

TEST (SignalsOfTheHost, AHandlerAnotherHostThreadSetsWhileTheEditorStartsStays)
{
    OwnXServer server;
    ASSERT_TRUE (server.isRunning()) << "could not start Xvfb";
    installHostHandlers();
    const Deadline deadline (std::chrono::seconds (300));

    EditorHost editorHost;
    ASSERT_TRUE (editorHost.window.isOpen());
    ASSERT_NE (editorHost.gui, nullptr) << builtPlugin().error();

    // A thread of the host's sets a SIGTERM handler while a start-up step of
    // the editor's toolkit or engine is under way, which shows as SIGPIPE
    // ignored (GTK's start-up and GIO's sockets ignore it until the step puts
    // it back). Set when the step is found over already, the handler is taken
    // away again to wait for the next one.
    std::atomic<bool> stop { false }, setInsideAStep { false };

    std::thread hostsThread ([&]
    {
        while (! stop && ! setInsideAStep)
        {
            if (dispositionOf (SIGPIPE) != SIG_IGN)
                continue;

            struct sigaction a {};
            sigemptyset (&a.sa_mask);
            a.sa_handler = [] (int) { ++termSeen; };
            sigaction (SIGTERM, &a, nullptr);

            if (dispositionOf (SIGPIPE) == SIG_IGN)
                setInsideAStep = true;
            else
                signal (SIGTERM, SIG_DFL);
        }
    });

    editorHost.open();
    stop = true;
    hostsThread.join();
    ASSERT_FALSE (::testing::Test::HasFatalFailure());
    ASSERT_TRUE (setInsideAStep) << "the host's thread never set its handler while a start-up step was under way";
    editorHost.pump (1000);

    EXPECT_NE (dispositionOf (SIGTERM), SIG_DFL) << "the handler the host's thread set was taken away";

    if (dispositionOf (SIGTERM) != SIG_DFL)
    {
        raise (SIGTERM);
        EXPECT_EQ (termSeen.load(), 1);
    }

    editorHost.gui->hide (editorHost.instance.plugin);
    editorHost.gui->destroy (editorHost.instance.plugin);
    EXPECT_TRUE (waitFor ([&] { return editorHost.window.children().empty(); }, std::chrono::seconds (60),
                          [&] { editorHost.pump(); }));
    signal (SIGTERM, SIG_DFL);
}

namespace
{
    /// The names of this process's live children whose names begin with
    /// `prefix` (a name is cut to 15 characters).
    std::vector<std::string> liveChildrenNamed (const std::string& prefix)
    {
        std::vector<std::string> names;

        for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
        {
            std::ifstream stat (entry.path() / "stat");
            std::string line;

            if (! std::getline (stat, line))
                continue;

            const auto open = line.find ('('), close = line.rfind (')');

            if (open == std::string::npos || close == std::string::npos || close < open)
                continue;

            std::istringstream rest (line.substr (close + 1));
            char state = 0;
            long parentPid = 0;
            rest >> state >> parentPid;
            auto name = line.substr (open + 1, close - open - 1);

            if (parentPid == getpid() && state != 'Z' && name.rfind (prefix, 0) == 0)
                names.push_back (std::move (name));
        }

        return names;
    }

    /// GLib's default main context run by a thread of the host's, as hosts and
    /// plug-ins that keep GLib off their main thread do. The host links no
    /// GLib itself here: it takes the library the plug-in will use too.
    class HostsGLibThread
    {
    public:
        enum class Style
        {
            /// Blocking iterations, with some work of the host's own and an
            /// idle source of its own between them: the context is free now
            /// and then.
            iterations,

            /// g_main_loop_run, with a short repeating timeout of its own: the
            /// thread owns the context all the time.
            mainLoop
        };

        explicit HostsGLibThread (Style style)
            : glib (dlopen ("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL))
        {
            if (glib == nullptr)
                return;

            iteration = reinterpret_cast<decltype (iteration)> (dlsym (glib, "g_main_context_iteration"));
            idleAdd = reinterpret_cast<decltype (idleAdd)> (dlsym (glib, "g_idle_add"));
            timeoutAdd = reinterpret_cast<decltype (timeoutAdd)> (dlsym (glib, "g_timeout_add"));
            wakeup = reinterpret_cast<decltype (wakeup)> (dlsym (glib, "g_main_context_wakeup"));
            loopNew = reinterpret_cast<decltype (loopNew)> (dlsym (glib, "g_main_loop_new"));
            loopRun = reinterpret_cast<decltype (loopRun)> (dlsym (glib, "g_main_loop_run"));
            loopQuit = reinterpret_cast<decltype (loopQuit)> (dlsym (glib, "g_main_loop_quit"));
            loopUnref = reinterpret_cast<decltype (loopUnref)> (dlsym (glib, "g_main_loop_unref"));

            if (iteration == nullptr || idleAdd == nullptr || timeoutAdd == nullptr || wakeup == nullptr
                 || loopNew == nullptr || loopRun == nullptr || loopQuit == nullptr || loopUnref == nullptr)
                return;

            if (style == Style::mainLoop)
            {
                loop = loopNew (nullptr, 0);

                thread = std::thread ([this]
                {
                    // Counted only here: whatever thread dispatches the
                    // context runs the timeout.
                    const auto source = timeoutAdd (2, [] (void* self) -> int
                    {
                        auto& host = *static_cast<HostsGLibThread*> (self);

                        if (std::this_thread::get_id() == host.thread.get_id())
                            ++host.iterations;

                        return 1;
                    }, this);

                    loopRun (loop);
                    sourceRemove (source);
                    exited = true;
                });

                return;
            }

            thread = std::thread ([this]
            {
                while (! stop)
                {
                    // Some work of the host's own between iterations, then an
                    // idle source of its own and an iteration that blocks
                    // until something is due.
                    std::this_thread::sleep_for (std::chrono::milliseconds (2));
                    idleAdd ([] (void*) -> int { return 0; }, nullptr);
                    iteration (nullptr, 1);
                    ++iterations;
                }

                exited = true;
            });
        }

        ~HostsGLibThread()
        {
            if (! thread.joinable())
                return;

            stop = true;

            while (! exited)
            {
                if (loop != nullptr)
                    loopQuit (loop);

                wakeup (nullptr);
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }

            thread.join();

            if (loop != nullptr)
                loopUnref (loop);
        }

        bool isRunning() const { return thread.joinable(); }

        /// How often the thread has got to run its own GLib work: its
        /// iterations, or its loop's timeouts that it dispatched itself.
        int count() const { return iterations; }

        /// True when `count` more of its iterations return within the limit,
        /// while the host's main thread does `meanwhile`. An iteration that
        /// waits in poll is woken, as an event would; one that waits for
        /// another thread to let go of the context is not.
        bool keepsRunning (const std::function<void()>& meanwhile, int count = 10)
        {
            const int target = iterations + count;
            const auto deadline = clock::now() + std::chrono::seconds (30);

            while (iterations < target && clock::now() < deadline)
            {
                wakeup (nullptr);
                meanwhile();
            }

            return iterations >= target;
        }

    private:
        void* glib;
        int (*iteration) (void*, int) = nullptr;
        unsigned (*idleAdd) (int (*) (void*), void*) = nullptr;
        unsigned (*timeoutAdd) (unsigned, int (*) (void*), void*) = nullptr;
        void (*wakeup) (void*) = nullptr;
        void* (*loopNew) (void*, int) = nullptr;
        void (*loopRun) (void*) = nullptr;
        void (*loopQuit) (void*) = nullptr;
        void (*loopUnref) (void*) = nullptr;
        void* loop = nullptr;
        std::atomic<bool> stop { false }, exited { false };
        std::atomic<int> iterations { 0 };
        std::thread thread;

        void sourceRemove (unsigned id)
        {
            if (auto* remove = reinterpret_cast<int (*) (unsigned)> (dlsym (glib, "g_source_remove")))
                remove (id);
        }
    };

    using GLibThreadStyle = HostsGLibThread::Style;

    class GLibThreadHost : public testing::TestWithParam<GLibThreadStyle> {};

    std::string styleName (const testing::TestParamInfo<GLibThreadStyle>& info)
    {
        return info.param == GLibThreadStyle::mainLoop ? "MainLoop" : "Iterations";
    }
}

INSTANTIATE_TEST_SUITE_P (HostThreads, GLibThreadHost,
                          testing::Values (GLibThreadStyle::iterations, GLibThreadStyle::mainLoop), styleName);

TEST_P (GLibThreadHost, TheHostsGLibThreadKeepsRunningBesidePlugInsAndTheirEditors)
{
    OwnXServer server;
    ASSERT_TRUE (server.isRunning()) << "could not start Xvfb";
    const Deadline deadline (std::chrono::seconds (300));

    // Started before any plug-in is loaded.
    HostsGLibThread glibThread (GetParam());
    ASSERT_TRUE (glibThread.isRunning()) << dlerror();
    const auto sleepAWhile = [] { std::this_thread::sleep_for (std::chrono::milliseconds (5)); };
    EXPECT_TRUE (glibThread.keepsRunning (sleepAWhile)) << "before the plug-in";

    {
        EditorHost editorHost;
        ASSERT_NE (editorHost.gui, nullptr) << builtPlugin().error();
        XSetErrorHandler (endOnXError);

        // A second instance beside it.
        Instance second (editorHost.host);
        const auto runHostLoop = [&] { editorHost.pump (5); };
        EXPECT_TRUE (glibThread.keepsRunning (runHostLoop)) << "after init";

        // The editor opens, at its size, as a window that says why it shows
        // no web view: that thread would run the view's GTK work too. No web
        // engine process starts.
        for (int i = 0; i < 2; ++i)
        {
            SCOPED_TRACE ("open " + std::to_string (i + 1));
            editorHost.openAndClose (1.0, [&]
            {
                EXPECT_TRUE (glibThread.keepsRunning (runHostLoop)) << "with the editor open";
                EXPECT_EQ (joined (liveChildrenNamed ("WebKit")), "");
            });
        }

        EXPECT_TRUE (glibThread.keepsRunning (runHostLoop)) << "after the editor closed";
    }

    EXPECT_TRUE (glibThread.keepsRunning (sleepAWhile)) << "after destroy";
    EXPECT_EQ (xErrors.load(), 0);
}

TEST_P (GLibThreadHost, AGLibThreadStartedWhileTheEditorIsOpenWaitsUntilItCloses)
{
    OwnXServer server;
    ASSERT_TRUE (server.isRunning()) << "could not start Xvfb";
    const Deadline deadline (std::chrono::seconds (300));

    EditorHost editorHost;
    ASSERT_NE (editorHost.gui, nullptr) << builtPlugin().error();
    XSetErrorHandler (endOnXError);
    auto& gui = *editorHost.gui;
    auto* plugin = editorHost.instance.plugin;

    // The editor with its web view, before the host's thread starts.
    editorHost.open();
    ASSERT_FALSE (::testing::Test::HasFatalFailure());
    ASSERT_TRUE (waitFor ([&] { return ! liveChildrenNamed ("WebKitWebProc").empty(); }, std::chrono::seconds (60),
                          [&] { editorHost.pump(); }))
        << "the editor's web view never started its page";

    {
        std::optional<HostsGLibThread> glibThread;
        glibThread.emplace (GetParam());
        ASSERT_TRUE (glibThread->isRunning()) << dlerror();

        // While the editor's GTK is alive, that thread waits for the context;
        // the host's main thread runs on, and so does the editor.
        editorHost.pump (1000);
        EXPECT_EQ (glibThread->count(), 0) << "the host's thread ran GLib's context beside the editor's GTK";
        EXPECT_EQ (editorHost.window.children().size(), 1u);

        gui.hide (plugin);
        gui.destroy (plugin);
        EXPECT_TRUE (waitFor ([&] { return editorHost.window.children().empty(); }, std::chrono::seconds (60),
                              [&] { editorHost.pump(); }));

        // Once the editor has closed, it runs.
        const auto runHostLoop = [&] { editorHost.pump (5); };
        EXPECT_TRUE (glibThread->keepsRunning (runHostLoop)) << "after the editor closed";

        // Opened again while it runs: the window that says why.
        editorHost.openAndClose (1.0, [&]
        {
            EXPECT_TRUE (glibThread->keepsRunning (runHostLoop)) << "with the editor open again";
        });

        EXPECT_TRUE (glibThread->keepsRunning (runHostLoop)) << "after the editor closed again";
    }

    EXPECT_EQ (xErrors.load(), 0);
}
