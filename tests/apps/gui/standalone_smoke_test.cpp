// veltane-standalone as a user starts it: under its own Xvfb display, with a
// home folder of its own whose ALSA default device is the null device. It must
// come up, open the audio device, show its editor's knobs and stay up; on
// SIGTERM it must quit in order and leave its settings file, with the
// processor state, in ~/.config, also when the signal comes while it is still
// starting (before its audio device and editor are up).

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest: X11's headers define macros (None, Bool...) that clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace
{
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    std::string readFile (const fs::path& file)
    {
        std::ifstream in (file, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    bool commandExists (const std::string& name)
    {
        const char* path = std::getenv ("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        size_t start = 0;

        while (start <= dirs.size())
        {
            auto end = dirs.find (':', start);
            auto dir = dirs.substr (start, end == std::string::npos ? std::string::npos : end - start);

            if (! dir.empty() && ::access ((fs::path (dir) / name).c_str(), X_OK) == 0)
                return true;

            if (end == std::string::npos)
                break;

            start = end + 1;
        }

        return false;
    }

    // Polls until the condition holds or the limit passes. The limit only
    // stops a broken build from hanging; nothing is timed.
    bool eventually (const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (20ms);
        }

        return true;
    }

    // The first window below `parent`, at any depth, whose name is `name`.
    Window findWindowNamed (Display* display, Window parent, const char* name)
    {
        Window root, grandParent, *children = nullptr;
        unsigned int numChildren = 0;

        if (XQueryTree (display, parent, &root, &grandParent, &children, &numChildren) == 0)
            return 0;

        Window found = 0;

        for (unsigned int i = 0; i < numChildren && found == 0; ++i)
        {
            // JUCE writes the title as UTF-8 text, which XFetchName skips.
            XTextProperty property {};

            if (XGetWMName (display, children[i], &property) != 0 && property.value != nullptr)
            {
                if (std::string (reinterpret_cast<const char*> (property.value), property.nitems) == name)
                    found = children[i];

                XFree (property.value);
            }

            if (found == 0)
                found = findWindowNamed (display, children[i], name);
        }

        if (children != nullptr)
            XFree (children);

        return found;
    }

    struct TempHome
    {
        fs::path path;

        TempHome()
        {
            std::string pattern = (fs::temp_directory_path() / "veltane-smoke-XXXXXX").string();
            path = ::mkdtemp (pattern.data());
        }

        ~TempHome()
        {
            std::error_code ignored;
            fs::remove_all (path, ignored);
        }
    };

    // A line of /proc/<pid>/status ("SigCgt:" and so on), without its name.
    std::string statusField (pid_t pid, const std::string& name)
    {
        auto status = readFile (fs::path ("/proc") / std::to_string (pid) / "status");
        auto start = status.find ("\n" + name + ":");

        if (start == std::string::npos)
            return {};

        start += name.size() + 2;
        auto end = status.find ('\n', start);
        auto field = status.substr (start, end - start);
        field.erase (0, field.find_first_not_of (" \t"));
        return field;
    }

    // True once the process runs the application (not the shell that starts
    // it) and catches this signal.
    bool applicationCatches (pid_t pid, int signal)
    {
        if (readFile (fs::path ("/proc") / std::to_string (pid) / "comm").rfind ("veltane-standal", 0) != 0)
            return false;

        auto caught = statusField (pid, "SigCgt");
        return ! caught.empty() && ((std::stoull (caught, nullptr, 16) >> (signal - 1)) & 1) != 0;
    }

    // True when some thread of the process has this name (JUCE names its
    // audio thread "JUCE ALSA").
    bool processHasThread (pid_t pid, const std::string& name)
    {
        std::error_code ec;

        for (auto& task : fs::directory_iterator (fs::path ("/proc") / std::to_string (pid) / "task", ec))
        {
            auto comm = readFile (task.path() / "comm");

            if (comm == name + "\n")
                return true;
        }

        return false;
    }

    // The application started by xvfb-run on a display of its own, in its own
    // home folder; everything it started is taken down if a test fails.
    struct StandaloneRun
    {
        StandaloneRun()
        {
            if (home.path.empty())
                return;

            std::ofstream (home.path / ".asoundrc") << "pcm.!default { type null }\n";

            // The shell records the application's own pid, so the signal reaches the
            // application itself rather than xvfb-run, and the display with its
            // authority, so the test can look at the application's window.
            // -noreset: the test's own connection may come and go while the
            // application's is being made, and a resetting server turns it away.
            std::vector<std::string> args { "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset",
                                            "/bin/sh", "-c",
                                            "cp \"$XAUTHORITY\" \"$1.xauth\"; echo \"$DISPLAY\" > \"$1.display\";"
                                            " \"$0\" & echo $! > \"$1\"; wait $!",
                                            VELTANE_STANDALONE_EXE, pidFile.string() };

            std::vector<std::string> env;
            for (char** e = environ; *e != nullptr; ++e)
            {
                std::string entry = *e;
                if (! entry.starts_with ("HOME=") && ! entry.starts_with ("DISPLAY=") && ! entry.starts_with ("XAUTHORITY="))
                    env.push_back (entry);
            }
            env.push_back ("HOME=" + home.path.string());

            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back (a.data());
            for (auto& e : env)  envp.push_back (e.data());
            argv.push_back (nullptr);
            envp.push_back (nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);

            // Its own process group, so a failed test can take everything down.
            posix_spawnattr_t attributes;
            posix_spawnattr_init (&attributes);
            posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup (&attributes, 0);

            if (posix_spawnp (&runner, "xvfb-run", &actions, &attributes, argv.data(), envp.data()) != 0)
                runner = 0;

            posix_spawn_file_actions_destroy (&actions);
            posix_spawnattr_destroy (&attributes);
        }

        ~StandaloneRun()
        {
            if (runner > 0 && ! runnerExited)
            {
                ::kill (-runner, SIGKILL);
                ::waitpid (runner, nullptr, 0);
            }
        }

        bool hasExited()
        {
            if (runner > 0 && ! runnerExited && ::waitpid (runner, &runnerStatus, WNOHANG) == runner)
                runnerExited = true;

            return runnerExited;
        }

        /// The application's pid, once the shell has started it (0 if it never did).
        pid_t waitForPid()
        {
            eventually ([&]
            {
                app = std::atoi (readFile (pidFile).c_str());
                return app > 0 || hasExited();
            }, 120s);

            return app;
        }

        std::string log() const { return readFile (logFile); }

        /// SIGTERM, then an orderly quit that leaves the settings with the
        /// processor state and the window position.
        void expectOrderlyQuitOnSigterm()
        {
            ASSERT_EQ (::kill (app, SIGTERM), 0);
            expectOrderlyQuit();
        }

        void expectOrderlyQuit()
        {
            ASSERT_TRUE (eventually ([&] { return hasExited(); }, 120s)) << "no orderly quit after SIGTERM:\n" << log();
            ASSERT_TRUE (WIFEXITED (runnerStatus)) << log();
            EXPECT_EQ (WEXITSTATUS (runnerStatus), 0) << log();

            ASSERT_TRUE (fs::exists (settingsFile)) << log();
            const auto settings = readFile (settingsFile);
            EXPECT_NE (settings.find ("<PROPERTIES>"), std::string::npos) << settings;
            EXPECT_NE (settings.find ("name=\"shouldMuteInput\" val=\"1\""), std::string::npos) << settings;
            EXPECT_NE (settings.find ("name=\"filterState\" val=\""), std::string::npos) << settings;
            EXPECT_EQ (settings.find ("name=\"filterState\" val=\"\""), std::string::npos) << settings;
            EXPECT_NE (settings.find ("name=\"windowX\""), std::string::npos) << settings;
        }

        TempHome home;
        fs::path pidFile = home.path / "app.pid";
        fs::path logFile = home.path / "app.log";
        fs::path settingsFile = home.path / ".config" / "Veltane.settings";
        pid_t runner = 0, app = 0;
        int runnerStatus = 0;
        bool runnerExited = false;
    };

    // A connection to the application's display, tried again until the server
    // takes it (it may still be starting, or busy).
    Display* openDisplay (const std::string& name)
    {
        Display* display = nullptr;
        eventually ([&] { return (display = XOpenDisplay (name.c_str())) != nullptr; }, 60s);
        return display;
    }

    struct WindowLook
    {
        int width = 0, height = 0;
        int accentPixels = 0;   // the knobs' orange: value arcs and value texts
    };

    // The window's size and how much of the editor's accent colour it shows.
    WindowLook lookAt (Display* display, Window window)
    {
        WindowLook look;
        XWindowAttributes attributes {};

        if (XGetWindowAttributes (display, window, &attributes) == 0)
            return look;

        look.width = attributes.width;
        look.height = attributes.height;

        // What the screen shows where the window is, its child windows (the web
        // view's) included.
        int x = 0, y = 0;
        Window child = 0;
        const auto root = DefaultRootWindow (display);
        XTranslateCoordinates (display, window, root, 0, 0, &x, &y, &child);

        const int screenWidth = DisplayWidth (display, DefaultScreen (display));
        const int screenHeight = DisplayHeight (display, DefaultScreen (display));
        const int left = std::max (x, 0), top = std::max (y, 0);
        const int right = std::min (x + attributes.width, screenWidth), bottom = std::min (y + attributes.height, screenHeight);

        if (right <= left || bottom <= top || attributes.map_state != IsViewable)
            return look;

        auto* image = XGetImage (display, root, left, top, (unsigned) (right - left), (unsigned) (bottom - top), AllPlanes, ZPixmap);

        if (image == nullptr)
            return look;

        auto channel = [] (unsigned long pixel, unsigned long mask)
        {
            if (mask == 0)
                return 0;

            while ((mask & 1) == 0) { pixel >>= 1; mask >>= 1; }
            return (int) ((pixel & mask) * 255 / mask);
        };

        for (int row = 0; row < image->height; ++row)
        {
            for (int column = 0; column < image->width; ++column)
            {
                const auto pixel = XGetPixel (image, column, row);
                const int r = channel (pixel, image->red_mask), g = channel (pixel, image->green_mask), b = channel (pixel, image->blue_mask);

                // #ff9800 and little else: not the edges of JUCE's goldenrod
                // notice, nor anti-aliased text far from the full colour.
                if (r > 230 && g > 130 && g < 170 && b < 40)
                    ++look.accentPixels;
            }
        }

        XDestroyImage (image);
        return look;
    }
    // Its window comes to the tape editor's size: 715 wide plus JUCE's border,
    // at least 400 high (JUCE puts its title bar and muted-input notice above
    // the editor), and the page in it draws its knobs. The editor's own size,
    // resizability and page are checked in process by the standalone window test.
    void expectKnobsShow (StandaloneRun& run)
    {
        auto displayName = readFile (run.pidFile.string() + ".display");
        while (! displayName.empty() && displayName.back() == '\n')
            displayName.pop_back();

        // A window that goes while it is looked at must not end the test.
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        setenv ("XAUTHORITY", (run.pidFile.string() + ".xauth").c_str(), 1);
        auto* display = openDisplay (displayName);
        ASSERT_NE (display, nullptr) << displayName;

        Window window = 0;
        WindowLook look;
        const bool shown = eventually ([&]
        {
            XSync (display, False);

            // Looked up again each time: a window found while the application
            // is still starting may be one it replaces.
            window = findWindowNamed (display, DefaultRootWindow (display), "Veltane");
            look = window != 0 ? lookAt (display, window) : WindowLook {};

            return (look.width >= 715 && look.width <= 725 && look.height >= 400 && look.accentPixels >= 200)
                     || run.hasExited();
        }, 120s);

        EXPECT_TRUE (shown) << "window " << window << ": " << look.width << "x" << look.height
                            << ", " << look.accentPixels << " pixels of the knobs' colour";
        XCloseDisplay (display);
    }
}

TEST (StandaloneSmoke, RunsOnTheNullAudioDeviceAndSavesItsSettingsOnSigterm)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    StandaloneRun run;
    ASSERT_FALSE (run.home.path.empty());
    ASSERT_GT (run.runner, 0) << "cannot start xvfb-run";
    ASSERT_GT (run.waitForPid(), 0) << "the application did not start:\n" << run.log();

    // Up and playing: the audio device opened and its thread runs.
    EXPECT_TRUE (eventually ([&] { return processHasThread (run.app, "JUCE ALSA") || run.hasExited(); }, 120s));
    ASSERT_FALSE (run.hasExited()) << "the application ended early:\n" << run.log();

    expectKnobsShow (run);

    ASSERT_FALSE (run.hasExited()) << "the application ended early:\n" << run.log();
    ASSERT_EQ (::kill (run.app, 0), 0);
    run.expectOrderlyQuitOnSigterm();
}

// The signal comes as soon as the application catches it, while it is still
// starting: before its audio device is open, and so before its editor is
// built. The quit waits for the loop, and the settings are still saved.
// The application is stopped while the test looks whether it is still
// starting, so what the test sees is what the signal meets; a test that looked
// too late (a busy machine) starts the application again.
TEST (StandaloneSmoke, SavesItsSettingsOnASigtermWhileStarting)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    for (int attempt = 0; attempt < 5; ++attempt)
    {
        StandaloneRun run;
        ASSERT_FALSE (run.home.path.empty());
        ASSERT_GT (run.runner, 0) << "cannot start xvfb-run";
        ASSERT_GT (run.waitForPid(), 0) << "the application did not start:\n" << run.log();

        ASSERT_TRUE (eventually ([&] { return applicationCatches (run.app, SIGTERM) || run.hasExited(); }, 120s));
        ASSERT_FALSE (run.hasExited()) << "the application ended early:\n" << run.log();

        ASSERT_EQ (::kill (run.app, SIGSTOP), 0);
        ASSERT_TRUE (eventually ([&] { return statusField (run.app, "State").starts_with ("T"); }, 60s));
        const bool starting = ! processHasThread (run.app, "JUCE ALSA");

        ASSERT_EQ (::kill (run.app, SIGTERM), 0);
        ASSERT_EQ (::kill (run.app, SIGCONT), 0);

        if (starting)
        {
            run.expectOrderlyQuit();
            return;
        }
    }

    FAIL() << "the application caught SIGTERM only once its audio device was open";
}

// The editor's web view is embedded while the application is still settling
// (its window mapped, moved below the muted-input notice, the page loading), and
// a race there left the editor black now and then though the application ran
// on. Each of several launches must come to the knobs and quit in order.
TEST (StandaloneSmoke, ShowsItsKnobsOnEveryLaunch)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    for (int launch = 0; launch < 5; ++launch)
    {
        SCOPED_TRACE ("launch " + std::to_string (launch + 1));

        StandaloneRun run;
        ASSERT_FALSE (run.home.path.empty());
        ASSERT_GT (run.runner, 0) << "cannot start xvfb-run";
        ASSERT_GT (run.waitForPid(), 0) << "the application did not start:\n" << run.log();

        expectKnobsShow (run);
        ASSERT_FALSE (HasFailure()) << run.log();

        ASSERT_FALSE (run.hasExited()) << "the application ended early:\n" << run.log();
        run.expectOrderlyQuitOnSigterm();
        ASSERT_FALSE (HasFailure());
    }
}
