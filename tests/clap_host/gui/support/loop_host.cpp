/*
 * Supports the GUI tests that host veltane-clap in a main loop. It recognises the plug-in's page
 * in window images by counting pixels and drives an editor through a LoopHost: open, close, or
 * close the host's window first. It measures the loop thread's load, and reruns this same test
 * binary as a forked child whose exit status and output the parent checks. The environment
 * variable in childRunVariable marks a child and carries its run number, and each child scenario
 * reads it to pick its variant. Provoked X errors are matched to request serials in sets that the
 * provokers and strictHostHandler share under provokedLock. LoopHost keeps its fd watches and
 * timers in step with what the plug-in registered, and checks for X events left behind after each
 * call into the plug-in.
 */
#include "clap_host/gui/support/loop_host.h"
#include "common/child_processes.h"

#include "clap_host/gui/support/plugin_x_queues.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <algorithm>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/XShm.h>
#include <X11/Xlibint.h>   // FreeGC by id
#undef min
#undef max

namespace clap_test
{

bool isGroupPanel (uint32_t p)
{
    // Each of the three low bytes (bits 16, 8 and 0) must lie in 0x20..0x2a inclusive, and the top
    // byte is ignored. For example 0x242628 matches, while 0x242630 fails on its last byte.
    auto near = [] (uint32_t c) { return c >= 0x20 && c <= 0x2a; };
    return near ((p >> 16) & 0xff) && near ((p >> 8) & 0xff) && near (p & 0xff);
}

bool isAccent (uint32_t p)
{
    // All four bounds are strict. For example 0xf09020 matches: 0xf0 > 0xe0, 0x90 lies between
    // 0x80 and 0xb0, and 0x20 < 0x40. 0xe09020 fails on its first byte.
    return ((p >> 16) & 0xff) > 0xe0 && ((p >> 8) & 0xff) > 0x80 && ((p >> 8) & 0xff) < 0xb0 && (p & 0xff) < 0x40;
}

bool showsThePage (const X11HostWindow::Image& image)
{
    long panel = 0, accent = 0;

    for (auto p : image.pixels)
    {
        panel += isGroupPanel (p);
        accent += isAccent (p);
    }

    // More than a fifth of the pixels must match isGroupPanel, and at least one must match
    // isAccent. An 800x600 image has 480000 pixels, so it needs over 96000 panel pixels. An empty
    // image never counts as showing the page.
    return ! image.pixels.empty() && panel > static_cast<long> (image.pixels.size() / 5) && accent > 0;
}

std::chrono::nanoseconds threadCpuTime()
{
    // CLOCK_THREAD_CPUTIME_ID counts only the calling thread's processor time, so work done on the
    // plug-in's other threads does not enter measureLoad.
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds (t.tv_sec) + std::chrono::nanoseconds (t.tv_nsec);
}

bool runUntil (LoopHost& loop, const std::function<bool()>& condition, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;

    // The condition is checked before every 50 ms turn of the loop. Past the deadline it is
    // checked once more, so a condition that became true during the last turn still counts.
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();

        loop.runFor (std::chrono::milliseconds (50));
    }

    return true;
}

Load measureLoad (LoopHost& loop, std::chrono::milliseconds span)
{
    // The fd call count, thread CPU time and wall time are all taken before the span, and the load
    // is computed from their differences.
    const auto calls = loop.fdCalls();
    const auto cpu = threadCpuTime();
    const auto start = std::chrono::steady_clock::now();

    loop.runFor (span);

    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const std::chrono::duration<double> used = threadCpuTime() - cpu;

    Load load;
    // Worked example: 250 ms of CPU over 5 s of wall time gives 5 %, and 100 on_fd calls in those
    // 5 s give 20 per second.
    load.cpuPercent = 100.0 * used.count() / wall.count();
    load.fdCallsPerSecond = static_cast<double> (loop.fdCalls() - calls) / wall.count();
    return load;
}

namespace
{
    // Builds the failure text for open(), using the same pixel counts as showsThePage so the
    // message shows how close an image came.
    std::string describe (const X11HostWindow::Image& image)
    {
        long panel = 0, accent = 0;

        for (auto p : image.pixels)
        {
            panel += isGroupPanel (p);
            accent += isAccent (p);
        }

        char text[160];
        // snprintf cuts the text at 159 characters. An empty image prints 0 as its top-left pixel.
        std::snprintf (text, sizeof (text), "%dx%d, %ld panel and %ld accent pixels, top left 0x%06x",
                       image.width, image.height, panel, accent, image.pixels.empty() ? 0u : image.pixels.front());
        return text;
    }
}

//==============================================================================
EditorInLoop::EditorInLoop (LoopHost& l, const clap_plugin_t* p)
    : loop (l), plugin (p),
      gui (static_cast<const clap_plugin_gui_t*> (p->get_extension (p, CLAP_EXT_GUI)))
{
}

bool EditorInLoop::open()
{
    // The failure is non-fatal, so the false result is what stops the caller, through its
    // ASSERT_TRUE.
    EXPECT_NE (gui, nullptr);

    if (gui == nullptr)
        return false;

    // The window opens at 800x600 first and is resized at showWindow below to the size the editor
    // reports.
    parent = loop.openWindow (800, 600);
    X11HostWindow window (parent);
    // Without kept images, imageOf cannot read the child windows' contents and the page would
    // never be recognised. The failure is reported, but the open goes on.
    EXPECT_TRUE (window.keepChildImages()) << "the X server cannot keep window images";

    bool created = false;
    uint32_t width = 0, height = 0;

    loop.callFromLoop ([&]
    {
        clap_window_t w {};
        w.api = CLAP_WINDOW_API_X11;
        w.x11 = parent;
        // The steps are chained with &&, so the first one that fails skips the rest. In that case
        // width and height may stay 0.
        created = gui->create (plugin, CLAP_WINDOW_API_X11, false) && gui->set_parent (plugin, &w)
                   && gui->get_size (plugin, &width, &height) && gui->show (plugin);
    });

    EXPECT_TRUE (created);
    loop.showWindow (static_cast<int> (width), static_cast<int> (height));

    // The page appears once WebKit has loaded and drawn it, which takes a
    // while on a busy machine. A toolkit may keep windows of its own in its
    // top-level window; the editor's is the one that shows the page.
    auto showingThePage = [&]
    {
        for (auto child : window.children())
            if (showsThePage (window.imageOf (child)))
                return true;

        return false;
    };

    // The wait is skipped when creation failed, so a failed create fails at once.
    const bool painted = created && runUntil (loop, showingThePage);

    if (! painted)
    {
        std::string seen;

        // On failure, every child window is described, so the message shows what was drawn instead
        // of the page.
        for (auto child : window.children())
            seen += "; " + describe (window.imageOf (child));

        ADD_FAILURE() << "the page does not show in the host's window" << seen;
    }

    return painted;
}

void EditorInLoop::close()
{
    // The order is destroy, then let the loop run, then close the window. The plug-in takes its
    // editor down while the host's window still exists.
    loop.callFromLoop ([&] { gui->destroy (plugin); });
    loop.runFor (std::chrono::milliseconds (100));
    loop.closeWindow();
    loop.runFor (std::chrono::milliseconds (100));
}

void EditorInLoop::closeWindowFirst (bool thenDestroyEditor)
{
    // The reverse order of close(): the host's window goes while the editor still exists.
    loop.closeWindow();

    // Long enough for the plug-in to see its windows go.
    loop.runFor (std::chrono::milliseconds (500));

    // When false, the editor is never destroyed here and goes only when the plug-in instance is
    // destroyed.
    if (thenDestroyEditor)
    {
        loop.callFromLoop ([&] { gui->destroy (plugin); });
        loop.runFor (std::chrono::milliseconds (200));
    }
}

//==============================================================================
void makeFollowedInstance (LoopHost& loop, TestHost& host, std::optional<Instance>& instance)
{
    instance.emplace (host);
    ASSERT_NE (instance->plugin, nullptr) << builtPlugin().error();
    // From here the loop's fd watches, timers and on_main_thread requests reach this instance.
    loop.follow (host, instance->plugin);
}

void expectIdleAndPainting (LoopHost& loop)
{
    TestHost host;
    std::optional<Instance> instance;
    ASSERT_NO_FATAL_FAILURE (makeFollowedInstance (loop, host, instance));

    // Under a tenth of a core: a loop that spins takes all of one.
    constexpr double idleLimitPercent = 10.0;
    const auto span = std::chrono::milliseconds (5000);

    // Half a second lets start-up work settle before the idle measurement.
    loop.runFor (std::chrono::milliseconds (500));
    const auto withoutEditor = measureLoad (loop, span);
    std::printf ("main thread without editor: %.1f %% of a core, %.1f on_fd calls/s\n",
                 withoutEditor.cpuPercent, withoutEditor.fdCallsPerSecond);
    EXPECT_LT (withoutEditor.cpuPercent, idleLimitPercent) << "the host's main thread is busy without an editor";

    EditorInLoop editor (loop, instance->plugin);
    const bool painted = editor.open();

    const auto withEditor = measureLoad (loop, span);
    std::printf ("main thread with the editor open: %.1f %% of a core, %.1f on_fd calls/s\n",
                 withEditor.cpuPercent, withEditor.fdCallsPerSecond);
    EXPECT_LT (withEditor.cpuPercent, idleLimitPercent) << "the host's main thread is busy with the editor idle";
    ASSERT_TRUE (painted);

    editor.close();

    // Five more open and close cycles, each of which must show the page again.
    for (int cycle = 1; cycle <= 5; ++cycle)
    {
        SCOPED_TRACE ("reopened " + std::to_string (cycle));
        ASSERT_TRUE (editor.open());
        editor.close();
    }

    const auto afterEditor = measureLoad (loop, std::chrono::milliseconds (2000));
    std::printf ("main thread after the editor closed: %.1f %% of a core\n", afterEditor.cpuPercent);
    EXPECT_LT (afterEditor.cpuPercent, idleLimitPercent) << "the host's main thread is busy after the editor closed";

    // Flushed so the lines printed above are written before the instance is torn down.
    std::fflush (stdout);
    // The instance is destroyed from the loop first. Only then does the loop stop following, so no
    // on_fd or on_timer reaches it after destroy.
    loop.callFromLoop ([&] { instance.reset(); });
    loop.follow (host, nullptr);
}

//==============================================================================
namespace
{
    // Only its presence marks a child run. Its value is the run number passed to runChild.
    constexpr const char* childRunVariable = "VELTANE_WINDOW_FIRST_RUN";
}

bool isChildRun()
{
    return std::getenv (childRunVariable) != nullptr;
}

int runChild (const std::string& test, int run, std::string& errors, bool withOutput)
{
    int pipeFds[2];

    if (pipe (pipeFds) != 0)
        return -1;

    // The child is a copy of this test process that immediately replaces itself with a fresh run
    // of the same binary.
    const auto pid = fork();

    if (pid == 0)
    {
        // The child's stderr always goes to the pipe. Its stdout goes there only with withOutput,
        // and otherwise to /dev/null.
        dup2 (pipeFds[1], 2);

        if (withOutput)
            dup2 (pipeFds[1], 1);
        else if (auto devNull = ::open ("/dev/null", O_WRONLY); devNull >= 0)
            dup2 (devNull, 1);

        close (pipeFds[0]);
        close (pipeFds[1]);
        // Set before exec, so the rerun sees isChildRun() true and can read its run number.
        setenv (childRunVariable, std::to_string (run).c_str(), 1);
        const auto filter = "--gtest_filter=" + test;
        // --gtest_also_run_disabled_tests lets the DISABLED_ child test run in the rerun only. If
        // exec fails, _exit(127) ends the copy without running its atexit work.
        execl ("/proc/self/exe", "child", filter.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*> (nullptr));
        _exit (127);
    }

    // The parent closes its write end, so read returns 0 once every writer in the child has closed
    // the pipe.
    close (pipeFds[1]);
    char buffer[4096];

    // The pipe is drained before waitpid, so a child writing more than the pipe holds cannot block
    // forever.
    for (;;)
    {
        const auto n = read (pipeFds[0], buffer, sizeof (buffer));

        if (n <= 0)
            break;

        errors.append (buffer, static_cast<size_t> (n));
    }

    close (pipeFds[0]);
    int status = 0;
    waitpid (pid, &status, 0);
    // A normal exit gives its status. A death by signal gives 128 plus the signal, e.g. 139 for
    // SIGSEGV (11). A failed exec gives 127 and a failed pipe -1.
    return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
}

namespace
{
    /// What GLib, GTK, GDK or Xlib print when something went wrong.
    bool hasToolkitComplaint (const std::string& errors)
    {
        // Case-sensitive substring matches, and any one mark is enough. The output of a whole
        // child run is searched at once.
        for (const char* mark : { "-WARNING", "-CRITICAL", "-ERROR", "X Window System error", "BadWindow",
                                  "BadDrawable", "X Error", "X error", "unexpectedly destroyed", "invalid" })
            if (errors.find (mark) != std::string::npos)
                return true;

        return false;
    }
}

void expectWindowClosedFirstRunsCleanly (const std::string& childTest, int runs)
{
    for (int run = 0; run < runs; ++run)
    {
        // Each run gets its own index, which the child reads back from childRunVariable.
        SCOPED_TRACE ("run " + std::to_string (run));
        std::string errors;
        EXPECT_EQ (runChild (childTest, run, errors), 0) << errors;
        EXPECT_FALSE (hasToolkitComplaint (errors)) << errors;
    }
}

void closeWindowWithTheEditorOpen (LoopHost& loop)
{
    const char* runText = std::getenv (childRunVariable);

    if (runText == nullptr)
        GTEST_SKIP() << "runs as a child of expectWindowClosedFirstRunsCleanly";

    // Even runs destroy the editor after the window is gone and odd runs leave it open: with runs
    // = 4, runs 0 and 2 destroy it and runs 1 and 3 do not.
    const bool thenDestroyEditor = std::atoi (runText) % 2 == 0;

    TestHost host;
    std::optional<Instance> instance;
    ASSERT_NO_FATAL_FAILURE (makeFollowedInstance (loop, host, instance));

    EditorInLoop editor (loop, instance->plugin);
    ASSERT_TRUE (editor.open());
    editor.closeWindowFirst (thenDestroyEditor);

    // The plug-in goes (with its editor, when the host never closed that).
    loop.callFromLoop ([&] { instance.reset(); });
    loop.follow (host, nullptr);
    // This time goes by before the child ends, so late complaints from the toolkit still reach the
    // collected stderr.
    loop.runFor (std::chrono::milliseconds (200));
}

//==============================================================================
std::chrono::nanoseconds timeSpentWaiting (const std::function<void()>& call)
{
    // The thread's time on a processor and waiting for one, in nanoseconds.
    auto scheduled = []
    {
        // The first two fields of schedstat are the thread's time on a processor and its time
        // waiting in the run queue, both in nanoseconds.
        std::ifstream stat ("/proc/thread-self/schedstat");
        long long running = 0, waitingToRun = 0;
        stat >> running >> waitingToRun;
        return std::chrono::nanoseconds (running + waitingToRun);
    };

    const auto scheduledBefore = scheduled();
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto wall = std::chrono::steady_clock::now() - start;
    // What is left of the wall time is time spent blocked or sleeping. For example, 100 ms of wall
    // time with 30 ms running and 10 ms waiting gives 60 ms. The result is clamped at zero because
    // the two clocks are read separately.
    return std::max (std::chrono::nanoseconds (0), std::chrono::duration_cast<std::chrono::nanoseconds> (wall) - (scheduled() - scheduledBefore));
}

std::string webEngineProcessesOfThisProcess()
{
    return veltane::test::describe (veltane::test::webEngineChildrenOf (getpid()));
}

void expectDestroyFromAnotherThreadEndsByDeinit (const std::string& childTest)
{
    std::string output;
    // stdout is collected too, so the child's report lines appear in the failure message.
    EXPECT_EQ (runChild (childTest, 0, output, true), 0) << output;
}

void destroyFromAnotherThreadWithTheEditorOpen (LoopHost& loop)
{
    if (std::getenv (childRunVariable) == nullptr)
        GTEST_SKIP() << "runs as a child of expectDestroyFromAnotherThreadEndsByDeinit";

    auto report = [] (const std::string& text) { std::printf ("%s\n", text.c_str()); };

    unsigned long hostWindow = 0;
    std::vector<unsigned long> editorWindows;
    std::vector<std::string> offMainThread;

    {
        // The library is loaded by path inside this block, so the block's end is where it is let
        // go of.
        PluginLibrary library (VELTANE_CLAP_PATH);
        auto* factory = library.factory();
        ASSERT_NE (factory, nullptr) << library.error();

        TestHost host;
        Instance instance (host, factory->create_plugin (factory, host.host(), factory->get_plugin_descriptor (factory, 0)->id));
        ASSERT_NE (instance.plugin, nullptr);
        loop.follow (host, instance.plugin);

        EditorInLoop editor (loop, instance.plugin);
        ASSERT_TRUE (editor.open());
        // The window id is kept beyond the block so the host's window can be inspected after
        // deinit.
        hostWindow = editor.hostWindow();

        {
            // The windows inside draw into images of their own again from
            // now on, which takes them a repaint.
            X11HostWindow window (hostWindow);
            window.keepChildImages();

            // The pass that finds the page returns at once, so editorWindows holds the children
            // seen showing the page in that single pass.
            runUntil (loop, [&]
            {
                for (auto child : window.children())
                    if (showsThePage (window.imageOf (child)))
                        editorWindows.push_back (child);

                return ! editorWindows.empty();
            });
        }

        ASSERT_FALSE (editorWindows.empty()) << "the page no longer shows";

        // The host's mistake: destroy on a thread of its own, the editor open.
        std::thread ([&] { instance.plugin->destroy (instance.plugin); }).join();
        instance.plugin = nullptr;
        loop.follow (host, nullptr);
        // Copied out here because the host goes at the end of the block.
        offMainThread = host.offMainThreadCalls();

        // The breach is the host's, and told as the host's, once; nothing of
        // it is the plug-in's.
        const auto breach = "Host called the method clap_plugin.destroy() on wrong thread! It must be called on main thread!";
        // Exactly one line: none would be a missed breach, and two or more would be the breach
        // told again.
        EXPECT_EQ (host.logLinesWith (breach).size(), 1u);

        for (auto& line : host.logLines())
            EXPECT_NE (line.severity, CLAP_LOG_PLUGIN_MISBEHAVING) << line.text;

        loop.runFor (std::chrono::milliseconds (500));
        X11HostWindow window (hostWindow);
        const auto children = window.children();
        // Counts the editor windows that are still children of the host's window. Before deinit
        // this is only reported, not expected.
        const auto stays = std::count_if (editorWindows.begin(), editorWindows.end(), [&] (auto w)
                                          { return std::find (children.begin(), children.end(), w) != children.end(); });
        report ("500 ms after destroy, before deinit: the editor's window " + std::string (stays > 0 ? "is still" : "is no longer")
                 + " in the host's window; engine processes:\n" + webEngineProcessesOfThisProcess());
    }

    // The library has been let go of (deinit, then dlclose).
    const auto deinitDone = std::chrono::steady_clock::now();
    X11HostWindow window (hostWindow);
    const auto children = window.children();

    // After deinit, each window that once showed the page must be gone from the host's window.
    for (auto w : editorWindows)
    {
        const bool stays = std::find (children.begin(), children.end(), w) != children.end();
        EXPECT_FALSE (stays) << "the editor's window is still in the host's window after deinit";
    }

    // Polls for up to 10 s, turning the loop meanwhile, for the engine's processes to end.
    while (! webEngineProcessesOfThisProcess().empty() && std::chrono::steady_clock::now() - deinitDone < std::chrono::seconds (10))
        loop.runFor (std::chrono::milliseconds (50));

    const auto left = webEngineProcessesOfThisProcess();
    EXPECT_TRUE (left.empty()) << "engine processes 10 s after deinit:\n" << left;

    std::string calls;

    for (auto& c : offMainThread)
        calls += " " + c;

    EXPECT_TRUE (offMainThread.empty()) << "the plug-in called the host's main-thread functions on the destroying thread:" << calls;

    loop.closeWindow();
    loop.runFor (std::chrono::milliseconds (100));
}

//==============================================================================
namespace
{
    // The host's own X errors: provoked on purpose, each request's serial
    // noted before it goes out, and heard by the host's handler.
    Display* provokingDisplay = nullptr;
    // Guards the three values below. The provokers write them and strictHostHandler reads and
    // erases them.
    std::mutex provokedLock;
    // provokedSerials holds requests whose errors must be heard and counted. mayFailSerials holds
    // requests whose errors are only tolerated.
    std::set<unsigned long> provokedSerials, mayFailSerials;
    int heardErrors = 0;

    /// A strict host's handler: any error it did not provoke ends it.
    int strictHostHandler (Display* display, XErrorEvent* error)
    {
        {
            const std::lock_guard<std::mutex> l (provokedLock);

            // erase returns 1 only for a recorded serial, so each provoked error is counted once
            // and a second error with the same serial is not.
            if (display == provokingDisplay && provokedSerials.erase (error->serial) == 1)
            {
                ++heardErrors;
                return 0;
            }

            if (display == provokingDisplay && mayFailSerials.erase (error->serial) == 1)
                return 0;
        }

        // The test's own look at the windows (a window image asked for as a
        // window goes) is no concern of the host's.
        if (X11HostWindow::usesConnection (display))
            return 0;

        // Any other error is printed and ends the process with _exit(7) at once, which the parent
        // sees as exit status 7.
        std::fprintf (stderr, "The host's handler got an error it did not provoke: code %d, request %d.%d, resource 0x%lx, serial %lu, on %s\n",
                      error->error_code, error->request_code, error->minor_code, error->resourceid, error->serial,
                      display == provokingDisplay ? "the host's connection" : "another connection");
        std::fflush (stderr);
        _exit (7);
    }

    // Matches the four provoke calls below. provokeOwnErrors returns this many when the handler
    // heard every one.
    constexpr int errorsProvoked = 4;

    /// Makes a window, a pixmap and a RENDER picture, lets them go, then uses
    /// them: a window, a drawable, a pixmap and a picture that are gone. The
    /// errors its handler heard.
    int provokeOwnErrors (Display* display)
    {
        const auto root = DefaultRootWindow (display);
        const auto window = XCreateSimpleWindow (display, root, 0, 0, 8, 8, 0, 0, 0);
        const auto pixmap = XCreatePixmap (display, root, 8, 8, static_cast<unsigned> (DefaultDepth (display, DefaultScreen (display))));
        const auto pictureSource = XCreatePixmap (display, root, 8, 8, 32);
        const auto picture = XRenderCreatePicture (display, pictureSource, XRenderFindStandardFormat (display, PictStandardARGB32), 0, nullptr);
        auto* gc = XCreateGC (display, root, 0, nullptr);

        // Everything is freed and synced before the serials are reset, so only the requests below
        // can produce the errors that are counted.
        XDestroyWindow (display, window);
        XFreePixmap (display, pixmap);
        XRenderFreePicture (display, picture);
        XFreePixmap (display, pictureSource);
        XSync (display, False);

        {
            const std::lock_guard<std::mutex> l (provokedLock);
            provokedSerials.clear();
            heardErrors = 0;
        }

        auto provoke = [&] (auto&& request)
        {
            {
                const std::lock_guard<std::mutex> l (provokedLock);
                // XNextRequest gives the serial the next request will carry. It is recorded before
                // the request goes out, so the handler can match error->serial against it.
                provokedSerials.insert (XNextRequest (display));
            }

            request();
        };

        provoke ([&] { XMapWindow (display, window); });                   // a window that is gone
        provoke ([&] { XFillRectangle (display, window, gc, 0, 0, 1, 1); }); // a drawable that is gone
        provoke ([&] { XFreePixmap (display, pixmap); });                  // a pixmap that is gone
        provoke ([&] { XRenderFreePicture (display, picture); });          // a picture that is gone
        // XSync waits for the server to answer and runs the handler for each error, so heardErrors
        // is complete when read below.
        XSync (display, False);
        // The GC is freed only after the provocations, because the fill request above uses it.
        XFreeGC (display, gc);
        XSync (display, False);

        const std::lock_guard<std::mutex> l (provokedLock);
        return heardErrors;
    }
}

namespace
{
    struct FoundWindow
    {
        Window window;
        Visual* visual;
    };

    /// The windows inside `window` that can be drawn on, as a host finds them.
    std::vector<FoundWindow> windowsInside (Display* display, Window window)
    {
        std::vector<FoundWindow> found;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;

        // A failed query, e.g. on a window that is gone, yields no windows.
        if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return found;

        for (unsigned i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};

            // Only InputOutput windows are kept, since InputOnly ones cannot be drawn on. Each
            // window comes before its descendants, which are gathered depth first.
            if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.c_class == InputOutput)
                found.push_back ({ children[i], attributes.visual });

            const auto deeper = windowsInside (display, children[i]);
            found.insert (found.end(), deeper.begin(), deeper.end());
        }

        // XQueryTree's child list is Xlib's allocation and is released with XFree.
        if (children != nullptr)
            XFree (children);

        return found;
    }

    /// A pixmap, a graphics context, a picture and a shared-memory pixmap of
    /// the host's own, made on each of the editor's windows (which may be
    /// gone: then the making fails, and its error, about the editor's window,
    /// is taken as the editor's, unless `makingsMayBeHeard`), and later freed
    /// twice. The second freeing of each fails, and so does the first where
    /// the making did or the server freed it with the window: the host's own
    /// errors about its own resources.
    class HostMakings
    {
    public:
        explicit HostMakings (Display* d) : dpy (d)
        {
            // The server reads the segment only when a pixmap is made in it.
            int major = 0, minor = 0;
            Bool shmPixmaps = False;
            // Shared memory is used only when the server supports shared-memory pixmaps and a
            // segment could be made. The segment is 8 * 8 * 4 = 256 bytes, one 8x8 pixmap at 4
            // bytes per pixel.
            shm = XShmQueryVersion (dpy, &major, &minor, &shmPixmaps) && shmPixmaps
               && (segment.shmid = shmget (IPC_PRIVATE, 8 * 8 * 4, IPC_CREAT | 0600)) >= 0;

            if (shm)
            {
                segment.shmaddr = static_cast<char*> (shmat (segment.shmid, nullptr, 0));
                // Marked for removal right after attaching, so the segment goes away once every
                // attachment is detached.
                shmctl (segment.shmid, IPC_RMID, nullptr);
                XShmAttach (dpy, &segment);
            }

            // Syncs so an error from attaching arrives now, before any serial is recorded.
            XSync (dpy, False);
        }

        ~HostMakings()
        {
            if (shm)
            {
                // The server detaches, and the sync confirms it, before the client detaches its
                // own mapping.
                XShmDetach (dpy, &segment);
                XSync (dpy, False);
                shmdt (segment.shmaddr);
            }
        }

        // Copying is deleted because the object owns the segment attachment, which its destructor
        // detaches.
        HostMakings (const HostMakings&) = delete;
        HostMakings& operator= (const HostMakings&) = delete;

        void makeOn (const std::vector<FoundWindow>& editorWindows, bool makingsMayBeHeard)
        {
            const auto depth = static_cast<unsigned> (DefaultDepth (dpy, DefaultScreen (dpy)));

            auto making = [&] (auto&& make)
            {
                // When makings may be heard, each making's serial is recorded as tolerated.
                // Otherwise an error about a gone window that reaches strictHostHandler ends the
                // process.
                if (makingsMayBeHeard)
                {
                    const std::lock_guard<std::mutex> l (provokedLock);
                    mayFailSerials.insert (XNextRequest (dpy));
                }

                return make();
            };

            for (auto [window, visual] : editorWindows)
            {
                // A visual without a RENDER format gets no picture, so that window yields one
                // resource fewer.
                auto* format = XRenderFindVisualFormat (dpy, visual);
                made.push_back ({ Kind::pixmap, making ([&] { return XCreatePixmap (dpy, window, 8, 8, depth); }) });
                auto* gc = making ([&] { return XCreateGC (dpy, window, 0, nullptr); });
                // The server-side id is kept, because freeIt frees the GC by that id.
                made.push_back ({ Kind::graphicsContext, XGContextFromGC (gc) });
                XFree (gc);   // its client record: the GC is freed by id

                if (format != nullptr)
                    made.push_back ({ Kind::picture, making ([&] { return XRenderCreatePicture (dpy, window, format, 0, nullptr); }) });

                if (shm)
                    made.push_back ({ Kind::pixmap, making ([&] { return XShmCreatePixmap (dpy, window, segment.shmaddr, &segment, 8, 8, depth); }) });
            }

            // Syncs so the makings' errors arrive now and are not mistaken for errors of the
            // freeing that follows.
            XSync (dpy, False);
        }

        /// The errors of the second freeings that the host's handler heard,
        /// and how many there were.
        std::pair<int, int> freeTwice()
        {
            {
                const std::lock_guard<std::mutex> l (provokedLock);
                provokedSerials.clear();
                heardErrors = 0;
            }

            // Each resource is freed twice. The first freeing may fail, so its serial is
            // tolerated. The second must fail, so its serial must be heard.
            for (auto [kind, id] : made)
            {
                for (auto* serials : { &mayFailSerials, &provokedSerials })
                {
                    {
                        const std::lock_guard<std::mutex> l (provokedLock);
                        serials->insert (XNextRequest (dpy));
                    }

                    freeIt (kind, id);
                }
            }

            XSync (dpy, False);
            // One expected error per resource made. For example, 3 windows with a format and
            // shared memory make 4 resources each, 12 in all.
            const auto provoked = static_cast<int> (made.size());
            made.clear();

            const std::lock_guard<std::mutex> l (provokedLock);
            // Tolerated serials whose freeing succeeded were never erased by the handler and are
            // dropped here.
            mayFailSerials.clear();
            return { heardErrors, provoked };
        }

    private:
        enum class Kind { pixmap, graphicsContext, picture };

        Display* dpy;
        XShmSegmentInfo segment {};
        bool shm = false;
        std::vector<std::pair<Kind, XID>> made;

        void freeIt (Kind kind, XID id)
        {
            // Frees each resource kind by the request that matches it, using only its id.
            switch (kind)
            {
                case Kind::pixmap:   XFreePixmap (dpy, id); break;
                case Kind::picture:  XRenderFreePicture (dpy, id); break;

                case Kind::graphicsContext:
                {
                    // By id: its client record is gone.
                    LockDisplay (dpy);
                    xResourceReq* request = nullptr;
                    // GetResReq puts a FreeGC request carrying the id into Xlib's output buffer,
                    // which must happen under the display lock.
                    GetResReq (FreeGC, id, request);
                    UnlockDisplay (dpy);
                    SyncHandle();
                    break;
                }
            }
        }
    };
}

void expectTheHostHearsItsOwnXErrorsOnly (const std::string& childTest, bool putInFrontAgain)
{
    std::string errors;
    // Run number 1 selects putInFrontAgain in the child.
    EXPECT_EQ (runChild (childTest, putInFrontAgain ? 1 : 0, errors), 0) << errors;
    EXPECT_FALSE (hasToolkitComplaint (errors)) << errors;
    std::printf ("%s", errors.c_str());
}

void hearOwnXErrorsInEveryPhase (LoopHost& loop)
{
    const char* runText = std::getenv (childRunVariable);

    if (runText == nullptr)
        GTEST_SKIP() << "runs as a child of expectTheHostHearsItsOwnXErrorsOnly";

    // Only run number 1 puts the host's handler in front again.
    const bool putInFrontAgain = std::atoi (runText) == 1;

    // A GTK host makes its own Xlib requests on GTK's connection, which the
    // plug-in's GTK then shares; other hosts on a connection of their own.
    auto* display = static_cast<Display*> (loop.toolkitXDisplay());
    // With no toolkit connection, the host opens a connection of its own and closes it at the end.
    const bool ownConnection = display == nullptr;

    if (ownConnection)
        display = XOpenDisplay (nullptr);

    ASSERT_NE (display, nullptr);
    // Set before the handler is installed, so every error the handler sees can be told apart by
    // connection.
    provokingDisplay = display;

    // After the toolkit's start-up, before the plug-in is loaded.
    X11HostWindow::makeXErrorsNonFatal();
    // XSetErrorHandler is process-wide for Xlib. The plug-in's toolkit may later put its own
    // handler in front of this one.
    XSetErrorHandler (strictHostHandler);

    auto expectHeard = [&] (const char* phase)
    {
        const int heard = provokeOwnErrors (display);
        std::fprintf (stderr, "%s: the host heard %d of the %d errors it provoked\n", phase, heard, errorsProvoked);
        EXPECT_EQ (heard, errorsProvoked) << phase;
    };

    // The editor's windows, found as the host's window's children: the
    // host's own makings on them, and their errors, are its own.
    std::vector<FoundWindow> editorWindows;

    // A handler the host puts in front of ours hears what Xlib reads on the
    // host's own connection, which the plug-in does not sort: there, errors
    // about the editor's windows reach it.
    bool makingsMayBeHeard = false;

    std::optional<HostMakings> hostMakings;
    // Made once the display is known, because the constructor attaches the shared-memory segment
    // on it.
    hostMakings.emplace (display);

    // With alreadyMade, the resources made earlier are freed without new ones being made.
    auto expectHeardAboutMakings = [&] (const char* phase, bool alreadyMade = false)
    {
        if (! alreadyMade)
            hostMakings->makeOn (editorWindows, makingsMayBeHeard);

        const auto [heard, provoked] = hostMakings->freeTwice();
        std::fprintf (stderr, "%s: the host heard %d of the %d errors about its makings on %zu editor windows\n",
                      phase, heard, provoked, editorWindows.size());
        EXPECT_EQ (heard, provoked) << phase << ": the host's errors about what it made on the editor's windows";
    };

    expectHeard ("before the plug-in");

    {
        PluginLibrary library (VELTANE_CLAP_PATH);
        auto* factory = library.factory();
        ASSERT_NE (factory, nullptr) << library.error();

        TestHost host;
        std::optional<Instance> instance;
        instance.emplace (host, factory->create_plugin (factory, host.host(), factory->get_plugin_descriptor (factory, 0)->id));
        ASSERT_NE (instance->plugin, nullptr);
        loop.follow (host, instance->plugin);
        expectHeard ("plug-in made, no editor yet");

        EditorInLoop editor (loop, instance->plugin);
        ASSERT_TRUE (editor.open());
        loop.runFor (std::chrono::milliseconds (300));
        expectHeard ("editor open");
        // Found on the host's connection, as a host would find them.
        editorWindows = windowsInside (display, editor.hostWindow());
        EXPECT_FALSE (editorWindows.empty()) << "no editor window in the host's";
        expectHeardAboutMakings ("editor open");

        editor.close();
        expectHeard ("after gui.destroy");
        expectHeardAboutMakings ("after gui.destroy");

        ASSERT_TRUE (editor.open());
        loop.runFor (std::chrono::milliseconds (300));
        editorWindows = windowsInside (display, editor.hostWindow());
        expectHeardAboutMakings ("editor open again");

        if (putInFrontAgain)
        {
            // The host's handler is installed again in front of whatever the plug-in installed.
            // Errors about the editor's windows may then reach it, but only on a connection of its
            // own.
            XSetErrorHandler (strictHostHandler);
            makingsMayBeHeard = ownConnection;
        }

        // The host's window goes first, and the host makes requests of its
        // own before its loop turns again, freeing among others what it made
        // on the editor's windows while they were there.
        hostMakings->makeOn (editorWindows, makingsMayBeHeard);
        loop.closeWindow();
        expectHeard ("the host's window just gone, before its loop turned");
        // Frees what was made while the windows existed. The next call makes new resources on the
        // now-gone windows.
        expectHeardAboutMakings ("made with the editor open, freed once the host's window went", true);
        expectHeardAboutMakings ("the host's window just gone, before its loop turned");

        // Only checked when the loop host reports such a trap.
        if (const auto trapped = loop.trappedErrorOfMappingAGoneWindow())
        {
            EXPECT_EQ (*trapped, BadWindow) << "the host's own error trap, as its window goes";
        }

        loop.runFor (std::chrono::milliseconds (500));
        expectHeard ("the host's window gone with the editor open");
        expectHeardAboutMakings ("the host's window gone with the editor open");

        // The plug-in goes with its editor never closed.
        loop.callFromLoop ([&] { instance.reset(); });
        loop.follow (host, nullptr);
        loop.runFor (std::chrono::milliseconds (200));
        expectHeard ("after destroy");
    }

    // deinit and dlclose
    loop.runFor (std::chrono::milliseconds (200));
    // Checked again after the block, once deinit and dlclose have run.
    expectHeard ("after deinit and dlclose");

    // Reset before the display is closed, so the segment is detached over a live connection.
    hostMakings.reset();

    if (ownConnection)
        XCloseDisplay (display);
}

//==============================================================================
namespace
{
    // Atomics, because the signal handler writes them.
    std::atomic<int> timeLimitSignalsHeard { 0 };
    std::atomic<bool> timeLimitInformationRight { true };

    void hostsTimeLimitHandler (int s, siginfo_t* info, void*)
    {
        // Any mismatch clears the flag for good. raise sends from this process, so si_pid must be
        // its own pid.
        if (s != SIGXCPU || info == nullptr || info->si_signo != SIGXCPU || info->si_pid != getpid())
            timeLimitInformationRight = false;

        ++timeLimitSignalsHeard;
    }

    /// The threads of this process that run under a real-time policy.
    int realTimeThreads()
    {
        int count = 0;

        for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
        {
            // A thread that ended meanwhile makes sched_getscheduler fail, and the policy >= 0
            // check skips it. The SCHED_RESET_ON_FORK bit is masked off before comparing.
            const int policy = sched_getscheduler (std::stoi (task.path().filename().string()));

            if (policy >= 0 && ((policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO || (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR))
                ++count;
        }

        return count;
    }
}

void expectTheHostsTimeLimitHandlerWhileThePageShows (LoopHost& loop)
{
    struct sigaction hosts {};
    sigemptyset (&hosts.sa_mask);
    // SA_SIGINFO selects the three-argument handler, which receives the siginfo checked above.
    hosts.sa_flags = SA_SIGINFO | SA_RESTART;
    hosts.sa_sigaction = hostsTimeLimitHandler;
    ASSERT_EQ (sigaction (SIGXCPU, &hosts, nullptr), 0);

    TestHost host;
    std::optional<Instance> instance;
    ASSERT_NO_FATAL_FAILURE (makeFollowedInstance (loop, host, instance));

    EditorInLoop editor (loop, instance->plugin);
    int expected = 0;

    for (int opening = 1; opening <= 2; ++opening)
    {
        SCOPED_TRACE ("opening " + std::to_string (opening));
        ASSERT_TRUE (editor.open());
        loop.runFor (std::chrono::milliseconds (300));

        // The engine promotes threads of its own where the process may.
        const int realTimeBefore = realTimeThreads();
        // raise sends to the calling thread, so the handler has run by the time it returns and the
        // count can be checked at once.
        raise (SIGXCPU);
        ++expected;

        EXPECT_EQ (timeLimitSignalsHeard.load(), expected) << "SIGXCPU did not reach the host's handler while the page showed";
        EXPECT_TRUE (timeLimitInformationRight.load()) << "the host's handler got other information than the signal's";

        // Real-time threads are expected to be gone only when there were some to begin with.
        if (realTimeBefore > 0)
            EXPECT_EQ (realTimeThreads(), 0) << "the engine's handling did not take place: its threads are real-time still";
        else
            std::printf ("no real-time thread here: the engine's handling is not seen\n");

        editor.close();

        // After each close, SIGXCPU must lead to the host's own handler again.
        struct sigaction now {};
        sigaction (SIGXCPU, nullptr, &now);
        EXPECT_TRUE ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == hostsTimeLimitHandler)
            << "the host's SIGXCPU disposition is not its own after the editor closed";
    }

    // After the last close the signal must still reach the host's handler.
    raise (SIGXCPU);
    EXPECT_EQ (timeLimitSignalsHeard.load(), expected + 1);

    loop.callFromLoop ([&] { instance.reset(); });
    loop.follow (host, nullptr);
    // The default disposition is restored so the handler does not outlive this test.
    signal (SIGXCPU, SIG_DFL);
}

//==============================================================================
namespace
{
    /// Brings what the toolkit runs in line with what the plug-in registered:
    /// drops what went or changed, then adds what is new.
    template <typename Key, typename Value, typename Drop, typename Add>
    void syncWith (std::map<Key, Value>& running, const std::map<Key, Value>& wanted, Drop&& drop, Add&& add)
    {
        // First pass: an entry whose key is gone or whose value changed is dropped. For example,
        // running {3:1, 5:1} with wanted {5:2, 7:1} drops 3 and 5.
        for (auto it = running.begin(); it != running.end();)
        {
            auto now = wanted.find (it->first);

            if (now != wanted.end() && now->second == it->second)
            {
                ++it;
                continue;
            }

            drop (it->first);
            it = running.erase (it);
        }

        // Second pass: emplace succeeds only for keys not kept above, so in the example 5 is added
        // with 2 and 7 with 1.
        for (auto& [key, value] : wanted)
            if (running.emplace (key, value).second)
                add (key, value);
    }
}

LoopHost::LoopHost()
{
    // The plug-in's X connections are watched from the start, before any plug-in call.
    watchPluginXConnections();
}

LoopHost::~LoopHost()
{
    // The first such call was reported as it returned. More than one is reported here as a count.
    if (callsLeavingXEvents > 1)
        ADD_FAILURE() << callsLeavingXEvents << " calls into the plug-in in all left X events of its own waiting in Xlib's queue";
}

void LoopHost::afterPluginCall (const char* call)
{
    // The plug-in may register or remove fds and timers during any call, so the loop resyncs after
    // each one.
    followRegistrations();

    if (host == nullptr)
        return;

    const auto left = xEventsLeftBehind (host->fds(), runsGLib());

    // Only the first call that leaves X events behind is reported in detail.
    if (! left.empty() && callsLeavingXEvents++ == 0)
        ADD_FAILURE() << "as " << call << " returned: " << left;
}

void LoopHost::followRegistrations()
{
    // With no plug-in both maps are empty, so every watch and timer is dropped. The host is read
    // only while a plug-in is followed.
    const auto fds = plugin != nullptr ? host->fds() : std::map<int, clap_posix_fd_flags_t> {};
    std::map<clap_id, uint32_t> timers;

    if (plugin != nullptr)
        for (auto [id, period] : host->timers())
            timers[id] = period;

    syncWith (watchedFds, fds, [this] (int fd) { unwatchFd (fd); },
              [this] (int fd, clap_posix_fd_flags_t flags) { watchFd (fd, flags); });
    syncWith (runningTimers, timers, [this] (clap_id id) { stopTimer (id); },
              [this] (clap_id id, uint32_t period) { startTimer (id, period); });
}

void LoopHost::onFd (int fd, clap_posix_fd_flags_t flags)
{
    // Nothing reaches a plug-in once the loop stops following it.
    if (plugin == nullptr)
        return;

    const auto* ext = static_cast<const clap_plugin_posix_fd_support_t*> (plugin->get_extension (plugin, CLAP_EXT_POSIX_FD_SUPPORT));
    ext->on_fd (plugin, fd, flags);
    // Only on_fd calls are counted, which is what measureLoad's fd calls per second reports.
    ++calls;
    afterPluginCall ("on_fd");
}

void LoopHost::onTimer (clap_id id)
{
    if (plugin == nullptr)
        return;

    const auto* ext = static_cast<const clap_plugin_timer_support_t*> (plugin->get_extension (plugin, CLAP_EXT_TIMER_SUPPORT));
    ext->on_timer (plugin, id);
    afterPluginCall ("on_timer");
}

void LoopHost::onMainThreadIfAsked()
{
    // takeCallbackRequest consumes the request, so one request_callback leads to one
    // on_main_thread.
    if (plugin == nullptr || ! host->takeCallbackRequest())
        return;

    plugin->on_main_thread (plugin);
    afterPluginCall ("on_main_thread");
}

//==============================================================================
PollLoopHost::~PollLoopHost() = default;

void PollLoopHost::runFor (std::chrono::milliseconds span)
{
    // The host's own main loop runs for the span and returns how many calls it made. Without a
    // plug-in the loop only sleeps.
    if (host != nullptr && plugin != nullptr)
        calls += host->runMainLoop (plugin, static_cast<int> (span.count()), [this] (const char* call) { afterPluginCall (call); });
    else
        std::this_thread::sleep_for (span);
}

void PollLoopHost::callFromLoop (const std::function<void()>& call)
{
    // In this loop host the call runs directly on the calling thread, followed by the same checks
    // as any plug-in call.
    call();
    afterPluginCall ("a call from the loop");
}

unsigned long PollLoopHost::openWindow (int width, int height)
{
    // Replaces any window opened before.
    window = std::make_unique<X11HostWindow> (width, height);
    return window->id();
}

void PollLoopHost::closeWindow()
{
    // Destroys the host's window at once, whether or not an editor is still inside it.
    window.reset();
}

} // namespace clap_test
