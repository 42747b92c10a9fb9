#pragma once

// What every kind of test host checks of veltane-clap's editor, whatever loop
// drives it: our own poll loop, GTK's gtk_main() or Qt's event loop (the last
// two run GLib's default main context themselves, as most Linux hosts do).
//
// A toolkit host implements LoopHost; the checks drive it through that.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clap_test
{

/// The page's look in a window image: the groups' panel colour (#252525) and
/// the knobs' accent (#ff9800), allowing for the smoothing at their edges.
bool isGroupPanel (uint32_t pixel);
bool isAccent (uint32_t pixel);

/// True when the image shows the editor's page: its groups cover a good part
/// of it and knobs are drawn.
bool showsThePage (const X11HostWindow::Image&);

/// The calling thread's own processor time.
std::chrono::nanoseconds threadCpuTime();

class LoopHost
{
public:
    /// Starts watching the X connections the plug-in opens (plugin_x_queues.h).
    LoopHost();

    /// Reports, as a failure, how many calls into the plug-in left X events
    /// behind, when more than the one reported as it happened.
    virtual ~LoopHost();

    /// Runs the host's main loop for this long, the plug-in's descriptors and
    /// timers watched as the plug-in registered them with `host`.
    virtual void runFor (std::chrono::milliseconds) = 0;

    /// Runs a call from inside the host's loop, as a host calls a plug-in from
    /// a menu or a button, then returns.
    virtual void callFromLoop (const std::function<void()>&) = 0;

    /// Opens the host's top-level window for an editor and returns its X window.
    virtual unsigned long openWindow (int width, int height) = 0;

    /// Shows that window at the editor's size once the editor is in it and
    /// shown, for a host whose window shows only then; most show it as they
    /// open it.
    virtual void showWindow (int /*width*/, int /*height*/) {}

    /// Closes (destroys) that window, editor or not.
    virtual void closeWindow() = 0;

    /// The Xlib connection of the host's toolkit, when it has one that a
    /// plug-in's GTK shares (a GTK host's); null when the host makes its own
    /// Xlib requests on a connection of its own.
    virtual void* toolkitXDisplay() { return nullptr; }

    /// True when the host's own loop runs GLib's default main context.
    virtual bool runsGLib() const = 0;

    /// A GTK host's own error trap around mapping a window of its own that is
    /// gone: the error code the trap reports. Nothing where the host has no
    /// such traps.
    virtual std::optional<int> trappedErrorOfMappingAGoneWindow() { return std::nullopt; }

    /// on_fd calls made so far.
    long fdCalls() const { return calls; }

    /// From now on the loop watches the descriptors and timers this instance
    /// registers with `host`; null stops watching (before the instance goes).
    void follow (TestHost& h, const clap_plugin_t* p) { host = &h; plugin = p; followRegistrations(); }

protected:
    TestHost* host = nullptr;
    const clap_plugin_t* plugin = nullptr;
    long calls = 0;

    /// Brings the loop's watches in line with what the plug-in registered
    /// (none without a plug-in), through the four calls below.
    void followRegistrations();

    /// After every call into the plug-in (`call` names it): follows its
    /// registrations and checks that it left no X event of its own waiting
    /// in Xlib's queue behind descriptors that are not readable; the first
    /// time one does is a failure, with what was left.
    void afterPluginCall (const char* call);

    /// The toolkit's own watch of a descriptor or timer the plug-in
    /// registered, made and dropped; its callback calls onFd or onTimer.
    virtual void watchFd (int fd, clap_posix_fd_flags_t flags) = 0;
    virtual void unwatchFd (int fd) = 0;
    virtual void startTimer (clap_id id, uint32_t periodMs) = 0;
    virtual void stopTimer (clap_id id) = 0;

    void onFd (int fd, clap_posix_fd_flags_t flags);
    void onTimer (clap_id id);
    /// on_main_thread, when the plug-in asked for it since the last one.
    void onMainThreadIfAsked();

private:
    std::map<int, clap_posix_fd_flags_t> watchedFds;
    std::map<clap_id, uint32_t> runningTimers;
    long callsLeavingXEvents = 0;
};

/// Our own test host's poll loop (TestHost::runMainLoop) with an Xlib window:
/// nobody runs GLib here but the plug-in.
class PollLoopHost final : public LoopHost
{
public:
    ~PollLoopHost() override;

    void runFor (std::chrono::milliseconds) override;
    void callFromLoop (const std::function<void()>&) override;
    unsigned long openWindow (int width, int height) override;
    void closeWindow() override;
    bool runsGLib() const override { return false; }

private:
    std::unique_ptr<X11HostWindow> window;

    // runMainLoop watches what the plug-in registered itself.
    void watchFd (int, clap_posix_fd_flags_t) override {}
    void unwatchFd (int) override {}
    void startTimer (clap_id, uint32_t) override {}
    void stopTimer (clap_id) override {}
};

/// Runs the loop until the condition holds or the limit passes (the limit only
/// stops a broken build from hanging). Returns the condition's last value.
bool runUntil (LoopHost&, const std::function<bool()>& condition,
               std::chrono::seconds limit = std::chrono::seconds (120));

/// Share of one core the calling (main) thread used while the loop ran this
/// long, in percent, and the on_fd calls a second meanwhile.
struct Load
{
    double cpuPercent = 0;
    double fdCallsPerSecond = 0;
};

Load measureLoad (LoopHost&, std::chrono::milliseconds);

/// Makes the host's instance of the plug-in and has the loop follow it (call
/// inside ASSERT_NO_FATAL_FAILURE).
void makeFollowedInstance (LoopHost&, TestHost&, std::optional<Instance>&);

/// The editor, opened in the host's window from inside the loop, with the page
/// checked by reading the window's pixels back.
class EditorInLoop
{
public:
    EditorInLoop (LoopHost&, const clap_plugin_t*);

    /// Creates the editor in a new host window and waits for the page. False
    /// (with a failure recorded) when it does not appear.
    bool open();

    /// Closes the editor, then the host's window.
    void close();

    /// Closes the host's window while the editor is open (the parent goes
    /// first), then the editor when `thenDestroyEditor` is set; otherwise the
    /// plug-in is destroyed with its editor still open.
    void closeWindowFirst (bool thenDestroyEditor);

    /// The host's window the editor was last opened in.
    unsigned long hostWindow() const { return parent; }

private:
    LoopHost& loop;
    const clap_plugin_t* plugin;
    const clap_plugin_gui_t* gui = nullptr;
    unsigned long parent = 0;
};

/// This program again, running only `test` (disabled tests included) with
/// the run number in its environment (isChildRun() is true there), its
/// standard error captured into `errors` (and its standard output too when
/// `withOutput` is set). Its exit status, or 128 + the signal that ended it.
int runChild (const std::string& test, int run, std::string& errors, bool withOutput = false);

/// True in a program that runChild started.
bool isChildRun();

/// The checks a loop host runs: the main thread idles without and with the
/// editor, the page paints, and the editor closes and opens again.
void expectIdleAndPainting (LoopHost&);

/// One host run that closes its window with the editor open, in a process of
/// its own: this program again, running only `childTest` (a disabled test that
/// calls closeWindowWithTheEditorOpen). It must end with status 0 and nothing
/// from GLib, GTK or X on standard error. Checked `runs` times, alternating the
/// order of editor and plug-in afterwards.
void expectWindowClosedFirstRunsCleanly (const std::string& childTest, int runs = 10);

/// The child's part: the parent goes first, then the editor or the plug-in
/// (chosen by the run number the parent passes), then the host quits.
void closeWindowWithTheEditorOpen (LoopHost&);

/// One host run that destroys the plug-in on a thread of its own while the
/// editor is open (a host's breach), in a process of its own: this program
/// again, running only `childTest` (a disabled test that calls
/// destroyFromAnotherThreadWithTheEditorOpen). Checks the child's status.
void expectDestroyFromAnotherThreadEndsByDeinit (const std::string& childTest);

/// The child's part: the only instance goes on another thread than the main
/// thread with its editor open; the plug-in calls none of the host's
/// main-thread functions on that thread. The host's loop runs on a while,
/// then the host lets go of the library (deinit): by then the editor's window
/// has left the host's window, and 10 s later no process of the web engine is
/// left, whatever the host's loop.
void destroyFromAnotherThreadWithTheEditorOpen (LoopHost&);

/// How long the calling thread neither ran nor waited to run during the
/// call: the time it slept or waited for something.
std::chrono::nanoseconds timeSpentWaiting (const std::function<void()>&);

/// The web engine's processes (page and network processes) among the host
/// process's children, described one a line; empty when there are none.
std::string webEngineProcessesOfThisProcess();

/// One host run with an X error handler of the host's own, set before the
/// plug-in is loaded, in a process of its own: this program again, running
/// only `childTest` (a disabled test that calls hearOwnXErrorsInEveryPhase).
/// The handler is strict: any X error other than the ones the host provoked
/// itself ends the process (status 7). Checks the child's status and that it
/// heard every error it provoked. With `putInFrontAgain`, the host sets its
/// handler again once the editor is open, before its window goes first (as
/// any library in the process may).
void expectTheHostHearsItsOwnXErrorsOnly (const std::string& childTest, bool putInFrontAgain = false);

/// The child's part: in each phase (plug-in loaded, editor open, editor
/// closed, host window gone with the editor open, both before the host's
/// loop turns again and after, plug-in destroyed, library closed) the host
/// provokes X errors on resources it made itself (a window, a drawable, a
/// pixmap, a RENDER picture, all gone) and counts those its handler heard;
/// a GTK host's error trap reports its own error as the window goes.
void hearOwnXErrorsInEveryPhase (LoopHost&);

/// A host with a SIGXCPU handler of its own (SA_SIGINFO) opens the editor
/// twice: while the page shows, SIGXCPU reaches the host's handler, with its
/// information, and the engine's handling takes place too (its real-time
/// threads, where it could make any, are real-time no more); once the editor
/// has closed, the host's disposition is its own again.
void expectTheHostsTimeLimitHandlerWhileThePageShows (LoopHost&);

} // namespace clap_test

/// The tests of one kind of loop host, as the test suite `suite`; `Host` is a
/// LoopHost made with no arguments, one at a time in a process.
#define VELTANE_LOOP_HOST_TESTS(suite, Host)                                                  \
    TEST (suite, IdlesWithAndWithoutTheEditorAndPaintsIt)                                     \
    {                                                                                         \
        Host loop;                                                                            \
        clap_test::expectIdleAndPainting (loop);                                              \
    }                                                                                         \
                                                                                              \
    TEST (suite, ClosingTheWindowBeforeTheEditorEndsNoHost)                                   \
    {                                                                                         \
        clap_test::expectWindowClosedFirstRunsCleanly (#suite ".DISABLED_WindowClosedWithTheEditorOpen"); \
    }                                                                                         \
                                                                                              \
    TEST (suite, DISABLED_WindowClosedWithTheEditorOpen)                                      \
    {                                                                                         \
        Host loop;                                                                            \
        clap_test::closeWindowWithTheEditorOpen (loop);                                       \
    }                                                                                         \
                                                                                              \
    TEST (suite, DestroyedOnAnotherThreadWithTheEditorOpenItEndsByDeinit)                     \
    {                                                                                         \
        clap_test::expectDestroyFromAnotherThreadEndsByDeinit (#suite ".DISABLED_DestroyedOnAnotherThread"); \
    }                                                                                         \
                                                                                              \
    TEST (suite, DISABLED_DestroyedOnAnotherThread)                                           \
    {                                                                                         \
        Host loop;                                                                            \
        clap_test::destroyFromAnotherThreadWithTheEditorOpen (loop);                          \
    }                                                                                         \
                                                                                              \
    TEST (suite, TheHostsXErrorHandlerHearsItsOwnErrorsAndNoneOfThePlugIns)                   \
    {                                                                                         \
        clap_test::expectTheHostHearsItsOwnXErrorsOnly (#suite ".DISABLED_HostWithAStrictXErrorHandler"); \
    }                                                                                         \
                                                                                              \
    TEST (suite, AHandlerTheHostPutsInFrontAfterTheEditorOpenedHearsNoneOfThePlugIns)         \
    {                                                                                         \
        clap_test::expectTheHostHearsItsOwnXErrorsOnly (#suite ".DISABLED_HostWithAStrictXErrorHandler", true); \
    }                                                                                         \
                                                                                              \
    TEST (suite, DISABLED_HostWithAStrictXErrorHandler)                                       \
    {                                                                                         \
        Host loop;                                                                            \
        clap_test::hearOwnXErrorsInEveryPhase (loop);                                         \
    }                                                                                         \
                                                                                              \
    TEST (suite, TheHostsSIGXCPUHandlerRunsWhileThePageShows)                                 \
    {                                                                                         \
        Host loop;                                                                            \
        clap_test::expectTheHostsTimeLimitHandlerWhileThePageShows (loop);                    \
    }
