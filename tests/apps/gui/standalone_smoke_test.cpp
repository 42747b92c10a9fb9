// veltane-standalone as a user starts it: under its own Xvfb display, with a
// home folder of its own whose ALSA default device is the null device. It must
// come up, open the audio device, show its editor's knobs and stay up; on
// SIGTERM it must quit in order and leave its settings file, with the
// processor state, in ~/.config, also when the signal comes while it is still
// starting (before its audio device and editor are up). Its editor must look
// the same on a 200 % desktop as on a plain one, its window start on the
// screen, and it must repaint at once what a menu covered. Then, in a section
// of their own, the ways users start and stop it: without a display, with a
// hang-up or a kill, with settings files it cannot read or write, and with
// slow desktop-settings helpers.

#include "common/pixel_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest: X11's headers define macros (None, Bool...) that clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include "apps/settings_documents.h"
#include "common/temp_folder.h"
#include "common/xsettings_owner.h"
#include "common/zombie_children.h"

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

    struct TempHome : veltane::test::TempFolder
    {
        TempHome() : TempFolder ("veltane-smoke") {}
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

    // How a test starts the application.
    struct LaunchOptions
    {
        /// Under xvfb-run on a display of its own; without, the application
        /// alone, with the environment's DISPLAY replaced by `environment`'s.
        bool withDisplay = true;

        /// The ALSA default device is the null device (else the machine's).
        bool nullAudio = true;

        /// The application waits to start until release() (with a display).
        bool held = false;

        /// Entries NAME=value added to the application's environment.
        std::vector<std::string> environment;

        /// A command (and its arguments) that runs the application.
        std::vector<std::string> prefix;

        /// Fills the new home folder before the application starts.
        std::function<void (const fs::path& home)> prepareHome;

        /// The X server's screen.
        std::string screen = "1280x1024x24";

        /// The home folder of another run, shared with it (a second instance
        /// of the same user); its own files there are named after `name`.
        fs::path sharedHome;
        std::string name = "app";
    };

    // The application started by xvfb-run on a display of its own, in its own
    // home folder; everything it started is taken down if a test fails.
    struct StandaloneRun
    {
        StandaloneRun() : StandaloneRun (LaunchOptions {}) {}

        explicit StandaloneRun (const LaunchOptions& options)
        {
            if (! options.sharedHome.empty())
            {
                homePath = options.sharedHome;
                pidFile = homePath / (options.name + ".pid");
                logFile = homePath / (options.name + ".log");
                settingsFile = homePath / ".config" / "Veltane.settings";
            }

            if (homePath.empty())
                return;

            if (options.nullAudio)
                std::ofstream (homePath / ".asoundrc") << "pcm.!default { type null }\n";

            if (options.prepareHome)
                options.prepareHome (homePath);

            // The shell records the application's own pid, so the signal reaches the
            // application itself rather than xvfb-run, and the display with its
            // authority, so the test can look at the application's window.
            // -noreset: the test's own connection may come and go while the
            // application's is being made, and a resetting server turns it away.
            std::vector<std::string> args { "xvfb-run", "-a", "-s", "-screen 0 " + options.screen + " -noreset",
                                            "/bin/sh", "-c",
                                            "pids=$1; shift; cp \"$XAUTHORITY\" \"$pids.xauth\"; echo \"$DISPLAY\" > \"$pids.display\";"
                                            " while [ -e \"$pids.hold\" ]; do sleep 0.05; done;"
                                            " \"$@\" & echo $! > \"$pids\"; wait $!",
                                            "sh", pidFile.string() };

            if (options.held)
                std::ofstream (pidFile.string() + ".hold");

            if (! options.withDisplay)
                args.clear();

            args.insert (args.end(), options.prefix.begin(), options.prefix.end());
            args.push_back (VELTANE_STANDALONE_EXE);

            std::vector<std::string> env;
            for (char** e = environ; *e != nullptr; ++e)
            {
                std::string entry = *e;
                if (! entry.starts_with ("HOME=") && ! entry.starts_with ("DISPLAY=") && ! entry.starts_with ("XAUTHORITY="))
                    env.push_back (entry);
            }
            env.push_back ("HOME=" + homePath.string());
            env.insert (env.end(), options.environment.begin(), options.environment.end());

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

            if (posix_spawnp (&runner, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
                runner = 0;

            posix_spawn_file_actions_destroy (&actions);
            posix_spawnattr_destroy (&attributes);

            // Started alone, the application is the process itself.
            if (! options.withDisplay && runner > 0)
                std::ofstream (pidFile) << runner;
        }

        /// Lets a held application start.
        void release()
        {
            std::error_code ignored;
            fs::remove (pidFile.string() + ".hold", ignored);
        }

        /// The application's display and its authority, once xvfb-run made them.
        std::string displayName()
        {
            std::string name;
            eventually ([&]
            {
                name = readFile (pidFile.string() + ".display");
                return ! name.empty() || hasExited();
            }, 120s);

            while (! name.empty() && name.back() == '\n')
                name.pop_back();

            setenv ("XAUTHORITY", (pidFile.string() + ".xauth").c_str(), 1);
            return name;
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

        /// The exit status once the application has ended (-1 when it did
        /// not end by itself, or not in time).
        int exitStatus()
        {
            if (! eventually ([&] { return hasExited(); }, 120s) || ! WIFEXITED (runnerStatus))
                return -1;

            return WEXITSTATUS (runnerStatus);
        }

        void expectOrderlyQuit()
        {
            ASSERT_EQ (exitStatus(), 0) << "no orderly quit after the signal:\n" << log();

            ASSERT_TRUE (fs::exists (settingsFile)) << log();
            const auto settings = readFile (settingsFile);
            EXPECT_NE (settings.find ("<PROPERTIES>"), std::string::npos) << settings;
            EXPECT_NE (settings.find ("name=\"shouldMuteInput\" val=\"1\""), std::string::npos) << settings;
            EXPECT_NE (settings.find ("name=\"filterState\" val=\""), std::string::npos) << settings;
            EXPECT_EQ (settings.find ("name=\"filterState\" val=\"\""), std::string::npos) << settings;
            EXPECT_NE (settings.find ("name=\"windowX\""), std::string::npos) << settings;
        }

        TempHome home;
        fs::path homePath = home.path;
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
        const auto displayName = run.displayName();

        // A window that goes while it is looked at must not end the test.
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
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
    using veltane::test::PixelImage;

    // The editor's web view: the GTK plug embedded in the application's
    // window, which GTK names after the program.
    Window findEditorView (Display* display)
    {
        XSync (display, False);

        if (auto window = findWindowNamed (display, DefaultRootWindow (display), "Veltane"))
            return findWindowNamed (display, window, "veltane-standalone");

        return 0;
    }

    // What a window shows, read from the screen (so only what is not covered
    // by another window is what it drew itself).
    PixelImage imageOf (Display* display, Window window)
    {
        XWindowAttributes attributes {};

        if (window == 0 || XGetWindowAttributes (display, window, &attributes) == 0 || attributes.map_state != IsViewable)
            return {};

        auto* image = XGetImage (display, window, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height, AllPlanes, ZPixmap);

        if (image == nullptr)
            return {};

        PixelImage result { attributes.width, attributes.height, {} };
        result.pixels.reserve ((size_t) (result.width * result.height));

        for (int y = 0; y < result.height; ++y)
            for (int x = 0; x < result.width; ++x)
                result.pixels.push_back ((uint32_t) (XGetPixel (image, x, y) & 0xffffff));

        XDestroyImage (image);
        return result;
    }

    bool isAccent (uint32_t p)
    {
        const int r = (int) (p >> 16) & 0xff, g = (int) (p >> 8) & 0xff, b = (int) p & 0xff;
        return r > 230 && g > 130 && g < 170 && b < 40;
    }

    int countAccentPixels (const PixelImage& image)
    {
        return (int) std::count_if (image.pixels.begin(), image.pixels.end(), isAccent);
    }

    // The knobs' colour in the left, middle and right thirds of the page,
    // where its three groups sit: a page drawn too large and cut off shows
    // its knobs larger but fewer, and none in the right third.
    std::array<int, 3> accentPixelsByThird (const PixelImage& image)
    {
        std::array<int, 3> counts {};

        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                if (const auto p = image.at (x, y); isAccent (p))
                    ++counts[(size_t) std::min (2, x * 3 / image.width)];

        return counts;
    }

    // The editor's page once it shows its knobs and has stopped changing: the
    // same image twice in a row, half a second apart.
    PixelImage settledEditorImage (StandaloneRun& run, Display* display)
    {
        PixelImage image, previous;

        eventually ([&]
        {
            previous = image;
            std::this_thread::sleep_for (500ms);
            image = imageOf (display, findEditorView (display));
            return (! image.isEmpty() && image == previous && countAccentPixels (image) >= 200) || run.hasExited();
        }, 120s);

        EXPECT_FALSE (image.isEmpty()) << run.log();
        EXPECT_EQ (image, previous) << "the page never settled";
        EXPECT_GE (countAccentPixels (image), 200) << "the page shows no knobs";
        return image;
    }

    // Makes the display a desktop: publishes its XSETTINGS as a settings
    // daemon does, for as long as the connection stays open, and the work
    // area that a window manager publishes (JUCE looks at the displays'
    // scales only where there is one).
    bool publishDesktop (Display* display, const veltane::test::DesktopSettings& desktop)
    {
        const long workArea[] { 0, 0, DisplayWidth (display, DefaultScreen (display)), DisplayHeight (display, DefaultScreen (display)) };
        XChangeProperty (display, DefaultRootWindow (display), XInternAtom (display, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                         PropModeReplace, reinterpret_cast<const unsigned char*> (workArea), 4);
        return veltane::test::publishXSettings (display, desktop.settings);
    }

    // The windows that show above the others without a window manager
    // (menus, tooltips), mapped now.
    std::set<Window> mappedPopups (Display* display)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        std::set<Window> popups;
        XSync (display, False);

        if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count) != 0)
        {
            for (unsigned int i = 0; i < count; ++i)
            {
                XWindowAttributes attributes {};

                if (XGetWindowAttributes (display, children[i], &attributes) != 0
                     && attributes.override_redirect && attributes.map_state == IsViewable)
                    popups.insert (children[i]);
            }
        }

        if (children != nullptr)
            XFree (children);

        return popups;
    }

    // A click as the user makes it, at a point of a window.
    void clickAt (Display* display, Window window, int x, int y)
    {
        int rootX = 0, rootY = 0;
        Window child = 0;
        XTranslateCoordinates (display, window, DefaultRootWindow (display), x, y, &rootX, &rootY, &child);
        XTestFakeMotionEvent (display, -1, rootX, rootY, 0);
        XTestFakeButtonEvent (display, 1, True, 0);
        XTestFakeButtonEvent (display, 1, False, 0);
        XSync (display, False);
    }

    // The window that has the keyboard focus (0 for none, 1 for the one
    // under the pointer).
    Window keyboardFocus (Display* display)
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus (display, &focus, &revert);

        // With the focus on the pointer's window, the key goes where the
        // pointer is.
        if (focus == PointerRoot)
        {
            Window root = 0, child = 0;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned int mask = 0;
            focus = DefaultRootWindow (display);

            while (XQueryPointer (display, focus, &root, &child, &rootX, &rootY, &x, &y, &mask) && child != 0)
                focus = child;
        }

        return focus;
    }

    // True when `window` is `ancestor` or inside it.
    bool isInside (Display* display, Window window, Window ancestor)
    {
        while (window != 0 && window != ancestor)
        {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;

            if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
                return false;

            if (children != nullptr)
                XFree (children);

            if (window == root)
                return false;

            window = parent;
        }

        return window != 0;
    }

    void pressKey (Display* display, KeySym key)
    {
        const auto code = XKeysymToKeycode (display, key);
        XTestFakeKeyEvent (display, code, True, 0);
        XTestFakeKeyEvent (display, code, False, 0);
        XSync (display, False);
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

        // The page's JavaScript runtime also runs in the application's own
        // process; it takes none of the signals it would by default (SIGUSR1
        // for its collector, SIGSEGV and SIGBUS for its faults), and the
        // application catches SIGUSR2 no more than it did.
        if (launch == 0)
            for (int signal : { SIGUSR1, SIGUSR2, SIGSEGV, SIGBUS })
                EXPECT_FALSE (applicationCatches (run.app, signal)) << strsignal (signal);

        ASSERT_FALSE (run.hasExited()) << "the application ended early:\n" << run.log();
        run.expectOrderlyQuitOnSigterm();
        ASSERT_FALSE (HasFailure());
    }
}

//==============================================================================
// Starting and stopping as users do: no display, a hang-up, a kill, settings
// files that cannot be read or written, and the helpers JUCE starts.

namespace
{
    fs::path settingsPath (const fs::path& home) { return home / ".config" / "Veltane.settings"; }

    /// The lines the application itself wrote ("veltane-standalone: ...").
    std::vector<std::string> applicationLines (const std::string& log)
    {
        std::vector<std::string> lines;
        size_t start = 0;

        while (start < log.size())
        {
            auto end = log.find ('\n', start);
            auto line = log.substr (start, end == std::string::npos ? std::string::npos : end - start);

            if (line.starts_with ("veltane-standalone: "))
                lines.push_back (line);

            if (end == std::string::npos)
                break;

            start = end + 1;
        }

        return lines;
    }

    /// Started, and its audio device open (so its settings are all made).
    void waitUntilPlaying (StandaloneRun& run)
    {
        ASSERT_GT (run.runner, 0) << "cannot start xvfb-run";
        ASSERT_GT (run.waitForPid(), 0) << "the application did not start:\n" << run.log();
        EXPECT_TRUE (eventually ([&] { return processHasThread (run.app, "JUCE ALSA") || run.hasExited(); }, 120s));
        ASSERT_FALSE (run.hasExited()) << "the application ended early:\n" << run.log();
    }

    std::string randomBytes (size_t size)
    {
        std::ifstream in ("/dev/urandom", std::ios::binary);
        std::string bytes (size, '\0');
        in.read (bytes.data(), (std::streamsize) size);
        return bytes;
    }

    /// A settings file as the application writes it, long enough to cut.
    std::string validSettings (const std::string& filterState)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
               "  <VALUE name=\"filterState\" val=\"" + filterState + "\"/>\n"
               "  <VALUE name=\"audioSetup\">\n"
               "    <DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"Default ALSA Output (currently PulseAudio Sound Server)\""
               " audioInputDeviceName=\"Default ALSA Input (currently PulseAudio Sound Server)\" audioDeviceRate=\"48000.0\"/>\n"
               "  </VALUE>\n"
               "  <VALUE name=\"shouldMuteInput\" val=\"1\"/>\n"
               "  <VALUE name=\"windowX\" val=\"282\"/>\n"
               "  <VALUE name=\"windowY\" val=\"312\"/>\n"
               "</PROPERTIES>\n";
    }

    /// Random bytes in JUCE's text form of a memory block (the byte count, a
    /// dot, six bits a character), as a processor state is stored.
    std::string randomStateText (size_t size)
    {
        static const char alphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
        auto text = std::to_string (size) + ".";

        for (auto byte : randomBytes ((size * 8 + 5) / 6))
            text += alphabet[(unsigned char) byte % 64];

        return text;
    }

    void writeFile (const fs::path& file, const std::string& bytes)
    {
        fs::create_directories (file.parent_path());
        std::ofstream (file, std::ios::binary) << bytes;
    }
}

TEST (StandaloneStartStop, WithoutAnXDisplaySaysSoAndEndsWithStatusOne)
{
    struct Case { const char* name; std::vector<std::string> environment; };

    // A display number that no server answers on.
    int unused = 900;
    for (; unused < 1000; ++unused)
    {
        auto* display = XOpenDisplay ((":" + std::to_string (unused)).c_str());

        if (display == nullptr)
            break;

        XCloseDisplay (display);
    }

    // With DISPLAY unset JUCE tries :0, so that case holds only where there is
    // none. X servers that other tests start pick the first free number, :0
    // among them: a server of :0 listens on this abstract socket too, so this
    // process binding it (without listening) keeps them off :0 meanwhile, and
    // a client's connection there is refused at once.
    std::vector<Case> cases { { "a display with no server", { "DISPLAY=:" + std::to_string (unused) } } };
    struct DisplayZeroHold
    {
        int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool held = false;

        DisplayZeroHold()
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            const char name[] = "\0/tmp/.X11-unix/X0";
            std::memcpy (address.sun_path, name, sizeof (name) - 1);
            held = fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&address),
                                      (socklen_t) (offsetof (sockaddr_un, sun_path) + sizeof (name) - 1)) == 0;
        }

        ~DisplayZeroHold()
        {
            if (fd >= 0)
                ::close (fd);
        }
    } zeroHold;

    if (zeroHold.held)
    {
        if (auto* zero = XOpenDisplay (":0"); zero != nullptr)
            XCloseDisplay (zero);
        else
            cases.push_back ({ "DISPLAY unset", {} });
    }

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        LaunchOptions options;
        options.withDisplay = false;
        options.environment = c.environment;
        StandaloneRun run (options);
        ASSERT_GT (run.runner, 0);

        EXPECT_EQ (run.exitStatus(), 1) << "status " << run.runnerStatus << ":\n" << run.log();

        const auto lines = applicationLines (run.log());
        ASSERT_EQ (lines.size(), 1u) << run.log();
        EXPECT_NE (lines[0].find ("DISPLAY"), std::string::npos) << lines[0];
        EXPECT_FALSE (fs::exists (run.settingsFile));
    }
}

// A closed terminal or a dropped SSH session: the same orderly quit as SIGTERM.
TEST (StandaloneStartStop, SavesItsSettingsAndQuitsOnAHangUp)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    StandaloneRun run;
    waitUntilPlaying (run);
    ASSERT_FALSE (HasFatalFailure());
    expectKnobsShow (run);
    ASSERT_FALSE (run.hasExited()) << "the application ended early:\n" << run.log();

    ASSERT_EQ (::kill (run.app, SIGHUP), 0);
    run.expectOrderlyQuit();
    EXPECT_TRUE (applicationLines (run.log()).empty()) << run.log();
}

// Started with nohup, it outlives its terminal: the hang-up stays ignored.
TEST (StandaloneStartStop, StartedWithNohupIgnoresAHangUp)
{
    if (! commandExists ("xvfb-run") || ! commandExists ("nohup"))
        GTEST_SKIP() << "xvfb-run or nohup is not installed";

    LaunchOptions options;
    options.prefix = { "nohup" };
    StandaloneRun run (options);
    waitUntilPlaying (run);
    ASSERT_FALSE (HasFatalFailure());

    // Its quit signals are caught by then; SIGHUP is not, and is ignored.
    ASSERT_TRUE (applicationCatches (run.app, SIGTERM));
    const auto ignored = statusField (run.app, "SigIgn");
    ASSERT_FALSE (ignored.empty());
    EXPECT_EQ ((std::stoull (ignored, nullptr, 16) >> (SIGHUP - 1)) & 1, 1u);
    EXPECT_FALSE (applicationCatches (run.app, SIGHUP));

    run.expectOrderlyQuitOnSigterm();
}

// The settings reach the file a little after they change, without a quit:
// a kill loses at most the last seconds. Each write replaces the file whole
// (a new file renamed over it) and leaves nothing else behind.
TEST (StandaloneStartStop, SavesItsSettingsSoonAfterTheyChangeSoThatAKillLosesLittle)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    StandaloneRun run;
    waitUntilPlaying (run);
    ASSERT_FALSE (HasFatalFailure());

    // Its first settings, written while it runs.
    ASSERT_TRUE (eventually ([&]
    {
        const auto settings = readFile (run.settingsFile);
        return settings.find ("name=\"filterState\" val=\"3") != std::string::npos || run.hasExited();
    }, 120s)) << run.log();
    ASSERT_FALSE (run.hasExited()) << run.log();

    struct stat before {};
    ASSERT_EQ (::stat (run.settingsFile.c_str(), &before), 0);

    // The user moves the window.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    auto* display = openDisplay (run.displayName());
    ASSERT_NE (display, nullptr);
    Window window = 0;
    ASSERT_TRUE (eventually ([&] { return (window = findWindowNamed (display, DefaultRootWindow (display), "Veltane")) != 0; }, 120s));
    XMoveWindow (display, window, 123, 234);
    XSync (display, False);

    const bool saved = eventually ([&]
    {
        const auto settings = readFile (run.settingsFile);
        return (settings.find ("name=\"windowX\" val=\"123\"") != std::string::npos
                  && settings.find ("name=\"windowY\" val=\"234\"") != std::string::npos)
               || run.hasExited();
    }, 120s);
    XCloseDisplay (display);

    ASSERT_TRUE (saved) << readFile (run.settingsFile);
    ASSERT_FALSE (run.hasExited()) << run.log();

    struct stat after {};
    ASSERT_EQ (::stat (run.settingsFile.c_str(), &after), 0);
    EXPECT_NE (after.st_ino, before.st_ino) << "the file was written in place";

    ASSERT_EQ (::kill (run.app, SIGKILL), 0);
    EXPECT_TRUE (eventually ([&] { return run.hasExited(); }, 120s));

    const auto settings = readFile (run.settingsFile);
    EXPECT_NE (settings.find ("name=\"windowX\" val=\"123\""), std::string::npos) << settings;
    EXPECT_NE (settings.find ("name=\"filterState\" val=\"3"), std::string::npos) << settings;
    EXPECT_NE (settings.find ("</PROPERTIES>"), std::string::npos) << settings;

    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator (run.settingsFile.parent_path()))
        names.push_back (entry.path().filename().string());
    // No temporary file is left behind; the owner's lock file stays, empty.
    std::sort (names.begin(), names.end());
    EXPECT_EQ (names, (std::vector<std::string> { "Veltane.settings", "Veltane.settings.lock" }));
}

// Two instances with one HOME: the first one owns the settings file. The
// second says so, on standard error and in a notice bar (its window is one
// notice taller), and never writes the file: the first one's last save is
// what stays, whatever the second changed and whenever it quits.
TEST (StandaloneStartStop, ASecondInstanceSaysItsChangesAreNotSavedAndLeavesTheFileToTheFirst)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    StandaloneRun first;
    waitUntilPlaying (first);
    ASSERT_FALSE (HasFatalFailure());
    expectKnobsShow (first);
    ASSERT_FALSE (HasFailure()) << first.log();

    LaunchOptions options;
    options.sharedHome = first.homePath;
    options.name = "second";
    StandaloneRun second (options);
    waitUntilPlaying (second);
    ASSERT_FALSE (HasFatalFailure());
    expectKnobsShow (second);
    ASSERT_FALSE (HasFailure()) << second.log();

    // It said so once, naming the file.
    std::vector<std::string> lines;
    EXPECT_TRUE (eventually ([&] { lines = applicationLines (second.log()); return ! lines.empty() || second.hasExited(); }, 60s));
    ASSERT_EQ (lines.size(), 1u) << second.log();
    EXPECT_NE (lines[0].find ("another veltane-standalone"), std::string::npos) << lines[0];
    EXPECT_NE (lines[0].find (second.settingsFile.string()), std::string::npos) << lines[0];
    EXPECT_NE (lines[0].find ("not be saved"), std::string::npos) << lines[0];
    EXPECT_TRUE (applicationLines (first.log()).empty()) << first.log();

    // Its window shows one notice more than the first one's.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    auto windowHeight = [] (StandaloneRun& run, Display*& display, Window& window)
    {
        display = openDisplay (run.displayName());
        XWindowAttributes attributes {};

        if (display == nullptr || ! eventually ([&] { return (window = findWindowNamed (display, DefaultRootWindow (display), "Veltane")) != 0; }, 60s)
             || XGetWindowAttributes (display, window, &attributes) == 0)
            return 0;

        return attributes.height;
    };

    Display* firstDisplay = nullptr;
    Display* secondDisplay = nullptr;
    Window firstWindow = 0, secondWindow = 0;
    const auto firstHeight = windowHeight (first, firstDisplay, firstWindow);
    const auto secondHeight = windowHeight (second, secondDisplay, secondWindow);
    EXPECT_EQ (secondHeight, firstHeight + 30);

    // The first one's settings, written while it runs, then its quit.
    ASSERT_TRUE (eventually ([&] { return readFile (first.settingsFile).find ("name=\"filterState\" val=\"3") != std::string::npos; }, 120s));
    XMoveWindow (firstDisplay, firstWindow, 321, 432);
    XSync (firstDisplay, False);
    ASSERT_TRUE (eventually ([&] { return readFile (first.settingsFile).find ("name=\"windowX\" val=\"321\"") != std::string::npos; }, 120s))
        << readFile (first.settingsFile);
    XCloseDisplay (firstDisplay);
    ASSERT_EQ (::kill (first.app, SIGTERM), 0);
    EXPECT_EQ (first.exitStatus(), 0) << first.log();
    const auto saved = readFile (first.settingsFile);
    EXPECT_NE (saved.find ("name=\"windowX\" val=\"321\""), std::string::npos) << saved;

    // The second one changes its window and quits: the file stays the first one's.
    XMoveWindow (secondDisplay, secondWindow, 123, 234);
    XSync (secondDisplay, False);
    XWindowAttributes moved {};
    int x = 0, y = 0;
    Window child = 0;
    EXPECT_TRUE (eventually ([&]
    {
        XGetWindowAttributes (secondDisplay, secondWindow, &moved);
        XTranslateCoordinates (secondDisplay, secondWindow, DefaultRootWindow (secondDisplay), 0, 0, &x, &y, &child);
        return x == 123 && y == 234;
    }, 60s));
    XCloseDisplay (secondDisplay);

    ASSERT_EQ (::kill (second.app, SIGTERM), 0);
    EXPECT_EQ (second.exitStatus(), 0) << second.log();
    EXPECT_EQ (readFile (second.settingsFile), saved);
    EXPECT_EQ (applicationLines (second.log()).size(), 1u) << second.log();
}

// A settings file it cannot read: it starts with defaults, keeps the file
// beside it before replacing it, and says which file and where the copy is. A
// file that is not there, or that it reads, is no such case.
TEST (StandaloneStartStop, KeepsASettingsFileItCannotReadBesideItAndSaysWhere)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    struct Case
    {
        const char* name;
        std::string content;
        const char* copyName = "Veltane.settings.unreadable";
        std::string takenCopy = {};   // a copy of an earlier start, kept as it is
    };

    const auto xml = validSettings (randomStateText (311));

    // Settings whose audio set-up holds `inner`; what JUCE's XML reader could
    // not read on its stack (deep) or in time in proportion to the size (wide).
    auto holding = [] (const std::string& inner)
    {
        auto settings = validSettings ("");
        return settings.replace (settings.find ("/>\n  </VALUE>"), 2, ">" + inner + "</DEVICESETUP>");
    };
    const auto attributes = veltane::test::withAttributes (200000, 200000);

    const Case cases[] = {
        { "4 KB of random bytes", randomBytes (4096) },
        { "XML cut off at 300 bytes", xml.substr (0, 300) },
        { "50 MB of random bytes", randomBytes (50 << 20) },
        { "a processor state that is not in JUCE's text form", validSettings ("not base64 at all!") },
        { "a processor state of random bytes", xml },
        { "the copy's name already taken", randomBytes (4096), "Veltane.settings.unreadable.2", "an earlier copy" },
        { "100,000 nested elements in a setting", holding (veltane::test::nested (100000)) },
        { "1,000,000 unclosed nested elements in a setting", holding (veltane::test::nested (1000000, false)) },
        { "20,000 nested elements in a setting", holding (veltane::test::nested (20000)) },
        { "200,000 attribute names on one element", holding (attributes) },
    };

    fs::path lastSettings;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        LaunchOptions options;
        options.prepareHome = [&] (const fs::path& home)
        {
            writeFile (settingsPath (home), c.content);

            if (! c.takenCopy.empty())
                writeFile (home / ".config" / "Veltane.settings.unreadable", c.takenCopy);
        };

        StandaloneRun run (options);
        waitUntilPlaying (run);
        ASSERT_FALSE (HasFatalFailure());
        run.expectOrderlyQuitOnSigterm();

        const auto copy = run.settingsFile.parent_path() / c.copyName;
        EXPECT_TRUE (readFile (copy) == c.content) << "no faithful copy at " << copy;

        if (! c.takenCopy.empty())
            EXPECT_EQ (readFile (run.settingsFile.parent_path() / "Veltane.settings.unreadable"), c.takenCopy);

        const auto lines = applicationLines (run.log());
        ASSERT_EQ (lines.size(), 1u) << run.log();
        EXPECT_NE (lines[0].find (run.settingsFile.string() + " "), std::string::npos) << lines[0];
        EXPECT_NE (lines[0].find (copy.string()), std::string::npos) << lines[0];

        lastSettings = run.settingsFile;
        ASSERT_FALSE (HasFatalFailure());

        // The file it wrote in its place reads back: started again on it, it
        // keeps no copy and says nothing.
        if (&c == &cases[0])
        {
            const auto written = readFile (run.settingsFile);
            LaunchOptions again;
            again.prepareHome = [&] (const fs::path& home) { writeFile (settingsPath (home), written); };

            StandaloneRun second (again);
            waitUntilPlaying (second);
            ASSERT_FALSE (HasFatalFailure());
            second.expectOrderlyQuitOnSigterm();
            EXPECT_TRUE (applicationLines (second.log()).empty()) << second.log();
            EXPECT_FALSE (fs::exists (second.settingsFile.string() + ".unreadable"));
        }
    }
}

namespace
{
    /// The Drive value in the processor state of a settings file's text (JUCE's
    /// text form of the state's bytes: the byte count, a dot, six bits a
    /// character), or -1 when there is none. In the state, the "PARAM" node of
    /// drive holds "ID" "drive" and then "V", a double: a size of 9, the
    /// double's type byte and its 8 bytes.
    double stateDrive (const std::string& settings)
    {
        const std::string key = "name=\"filterState\" val=\"";
        const auto start = settings.find (key);

        if (start == std::string::npos)
            return -1;

        const auto text = settings.substr (start + key.size(), settings.find ('"', start + key.size()) - start - key.size());
        const auto dot = text.find ('.');

        if (dot == std::string::npos)
            return -1;

        static const std::string alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
        std::string bytes (std::stoul (text.substr (0, dot)), '\0');
        size_t bit = 0;

        for (auto c : text.substr (dot + 1))
        {
            const auto value = alphabet.find (c);

            for (int i = 0; i < 6 && value != std::string::npos; ++i, ++bit)
                if (bit / 8 < bytes.size() && ((value >> i) & 1) != 0)
                    bytes[bit / 8] = (char) (bytes[bit / 8] | (1 << (bit % 8)));
        }

        const auto drive = bytes.find (std::string ("drive\0V\0\x01\x09\x04", 11));

        if (drive == std::string::npos || drive + 11 + 8 > bytes.size())
            return -1;

        double value = 0;
        std::memcpy (&value, bytes.data() + drive + 11, 8);
        return value;
    }

    /// The processor state of a new processor with Drive at 12 dB (it starts
    /// at 6), in JUCE's text form, as the application saves it.
    const std::string driveTwelveState =
        "311.TIWYrY2a..P.A.UPRETSSA..Af.TAIUPMAP.BjDQ.DvAEPlboYWY.XE.Aj.A........n.D.PEjTA0D.AHPRDAP.ITva0Q2Qgkla.XE.Aj.A"
        "............PEjTA0D.AHPRDAP.ITvcucmTgQWY.XE.Aj.A..........D.PEjTA0D.AHPRDAP.JTvcucGQkAGcnAfU.DPBD.....zLyL8O..UPRETS"
        ".Df.IQD.AzPAlwVczQWYxIUXzUF.VAP.IP........fK.A.TAIUPMAP.BjDQ.DfCEXFa0QGckIGQkAGcnAfU.DPBD.....zLyL7O..UPRETS.Df.IQD"
        ".AbPAt8VZyUF.VAP.IP.....nYlYx+..TAIUPMAP.BjDQ.DfAEP2atUF.VAP.IP........zu.A.";
}

// A processor state that the application refuses is never decoded: it starts
// with the processor's defaults (Drive 6), keeps one copy of the file, and the
// file is replaced at once, so that the next start (after a kill, before any
// save of its own) reads it without a word. Among the refused: counts in
// front of the dot that the characters do not carry (JUCE would allocate
// them: 3 GB aborts, a gigabyte shows the state it holds), and a document
// type (its entities expand without bound, and can name other files). A
// state it reads is kept, and shows.
TEST (StandaloneStartStop, NeverDecodesAProcessorStateItRefusedAndStartsCleanTheNextTime)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    ASSERT_EQ (stateDrive (validSettings (driveTwelveState)), 12.0);

    struct Case
    {
        const char* name;
        std::string content;
        bool refused = true;
    };

    const auto characters = driveTwelveState.substr (driveTwelveState.find ('.'));
    auto withDocumentType = validSettings (driveTwelveState);
    withDocumentType.insert (withDocumentType.find ("<PROPERTIES>"), "<!DOCTYPE PROPERTIES [ <!ENTITY x \"321\"> ]>\n");
    withDocumentType.replace (withDocumentType.find ("val=\"282\""), 9, "val=\"&x;\"");

    const Case cases[] = {
        { "a count of 3000000000", validSettings ("3000000000.TIWYrY2a") },
        { "a count of 999999999 in front of a state of Drive 12", validSettings ("999999999" + characters) },
        { "a document type", withDocumentType },
        { "a state of Drive 12", validSettings (driveTwelveState), false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        LaunchOptions options;
        options.prepareHome = [&] (const fs::path& home) { writeFile (settingsPath (home), c.content); };
        StandaloneRun first (options);
        waitUntilPlaying (first);
        ASSERT_FALSE (HasFatalFailure());

        const auto lines = applicationLines (first.log());
        EXPECT_EQ (lines.size(), c.refused ? 1u : 0u) << first.log();
        ASSERT_EQ (::kill (first.app, SIGKILL), 0);
        EXPECT_TRUE (eventually ([&] { return first.hasExited(); }, 120s));

        const auto config = first.settingsFile.parent_path();
        EXPECT_EQ (fs::exists (config / "Veltane.settings.unreadable"), c.refused);
        if (c.refused)
            EXPECT_TRUE (readFile (config / "Veltane.settings.unreadable") == c.content);

        // Started again on what the first one left.
        const auto left = readFile (first.settingsFile);
        LaunchOptions again;
        again.prepareHome = [&] (const fs::path& home)
        {
            writeFile (settingsPath (home), left);
            if (c.refused)
                writeFile (home / ".config" / "Veltane.settings.unreadable", c.content);
        };

        StandaloneRun second (again);
        waitUntilPlaying (second);
        ASSERT_FALSE (HasFatalFailure());
        second.expectOrderlyQuitOnSigterm();
        EXPECT_TRUE (applicationLines (second.log()).empty()) << second.log();
        EXPECT_FALSE (fs::exists (second.settingsFile.string() + ".unreadable.2"));
        EXPECT_EQ (stateDrive (readFile (second.settingsFile)), c.refused ? 6.0 : 12.0) << readFile (second.settingsFile);
    }
}

// A quit signal at any moment of the start keeps the processor state the
// settings held: as soon as the application catches the signal (before JUCE's
// start, its audio device and its editor), and once it plays. The state
// reaches the processor as a message queued at the start; a quit taken
// before that message would save the processor's defaults over it.
TEST (StandaloneStartStop, AQuitSignalAtAnyMomentOfTheStartKeepsTheSavedState)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    const struct { const char* name; int signal; bool playing; } cases[] = {
        { "SIGTERM as soon as it is caught", SIGTERM, false },
        { "SIGHUP as soon as it is caught", SIGHUP, false },
        { "SIGTERM once playing", SIGTERM, true },
        { "SIGHUP once playing", SIGHUP, true },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LaunchOptions options;
        options.prepareHome = [&] (const fs::path& home) { writeFile (settingsPath (home), validSettings (driveTwelveState)); };
        StandaloneRun run (options);
        ASSERT_GT (run.runner, 0) << "cannot start xvfb-run";
        ASSERT_GT (run.waitForPid(), 0) << "the application did not start:\n" << run.log();

        if (c.playing)
            waitUntilPlaying (run);
        else
            EXPECT_TRUE (eventually ([&] { return applicationCatches (run.app, c.signal) || run.hasExited(); }, 120s));

        ASSERT_FALSE (HasFatalFailure());
        ASSERT_FALSE (run.hasExited()) << "the application ended early:\n" << run.log();
        ASSERT_EQ (::kill (run.app, c.signal), 0);
        run.expectOrderlyQuit();
        EXPECT_EQ (stateDrive (readFile (run.settingsFile)), 12.0) << readFile (run.settingsFile);
        EXPECT_TRUE (applicationLines (run.log()).empty()) << run.log();
    }
}

// Dotfile managers keep the settings file as a symbolic link: it stays one,
// and the file it leads to gets every save (a new file renamed over it, as
// always). What a save cut short left there, a temporary file of the name
// saves give them, is removed as the owner starts; nothing else is: not the
// user's copy of the settings there, nor a file of the name saves gave their
// temporary files before they had a name of their own.
TEST (StandaloneStartStop, WritesThroughALinkedSettingsFileAndRemovesWhatACutOffSaveLeft)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    // Without a window position, which the application then saves.
    auto settings = validSettings (driveTwelveState);
    settings.erase (settings.find ("  <VALUE name=\"windowX\""), settings.find ("</PROPERTIES>") - settings.find ("  <VALUE name=\"windowX\""));

    LaunchOptions options;
    options.prepareHome = [&] (const fs::path& home)
    {
        writeFile (home / "dotfiles" / "Veltane.settings", settings);
        // Cut off as the application writes (JUCE's XML, lines ending in CR LF).
        writeFile (home / "dotfiles" / ".Veltane.settings.veltane-save-k3Jx9Q",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name=\"filterSt");
        writeFile (home / "dotfiles" / ".Veltane.settings.notes", "the user's own");
        writeFile (home / "dotfiles" / ".Veltane.settings.backup", settings);
        writeFile (home / "dotfiles" / ".Veltane.settings.old123", settings.substr (0, 100));
        fs::create_directories (home / ".config");
        fs::create_symlink ("../dotfiles/Veltane.settings", settingsPath (home));
    };

    StandaloneRun run (options);
    const auto dotfiles = run.homePath / "dotfiles";
    struct stat before {};
    ASSERT_EQ (::stat ((dotfiles / "Veltane.settings").c_str(), &before), 0);

    waitUntilPlaying (run);
    ASSERT_FALSE (HasFatalFailure());
    EXPECT_FALSE (fs::exists (dotfiles / ".Veltane.settings.veltane-save-k3Jx9Q"));

    // Saved while it runs, through the link.
    EXPECT_TRUE (eventually ([&] { return readFile (dotfiles / "Veltane.settings").find ("name=\"windowX\"") != std::string::npos
                                          || run.hasExited(); }, 120s))
        << readFile (dotfiles / "Veltane.settings");
    EXPECT_TRUE (fs::is_symlink (run.settingsFile));

    run.expectOrderlyQuitOnSigterm();
    EXPECT_TRUE (applicationLines (run.log()).empty()) << run.log();

    ASSERT_TRUE (fs::is_symlink (run.settingsFile));
    EXPECT_EQ (fs::read_symlink (run.settingsFile), "../dotfiles/Veltane.settings");
    struct stat after {};
    ASSERT_EQ (::stat ((dotfiles / "Veltane.settings").c_str(), &after), 0);
    EXPECT_NE (after.st_ino, before.st_ino) << "the file was written in place";
    EXPECT_EQ (stateDrive (readFile (dotfiles / "Veltane.settings")), 12.0);

    std::vector<std::string> names;
    for (const auto& folder : { dotfiles, run.homePath / ".config" })
        for (auto& entry : fs::directory_iterator (folder))
            names.push_back (entry.path().filename().string());
    std::sort (names.begin(), names.end());
    EXPECT_EQ (names, (std::vector<std::string> { ".Veltane.settings.backup", ".Veltane.settings.notes", ".Veltane.settings.old123",
                                                  "Veltane.settings", "Veltane.settings", "Veltane.settings.lock" }));
    EXPECT_EQ (readFile (dotfiles / ".Veltane.settings.backup"), settings);
}

// Where the lock that keeps a second instance off the settings cannot be
// taken (here its path is a directory; a link, a file system without locks),
// the application says so, on standard error and in its notice bar (its
// window one notice taller than another's), and saves its settings as a
// single instance does.
TEST (StandaloneStartStop, SaysWhenItCannotGuardTheSettingsAndStillSavesThem)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    StandaloneRun plain;
    LaunchOptions options;
    options.prepareHome = [] (const fs::path& home) { fs::create_directories (home / ".config" / "Veltane.settings.lock"); };
    StandaloneRun unguarded (options);

    waitUntilPlaying (plain);
    waitUntilPlaying (unguarded);
    ASSERT_FALSE (HasFatalFailure());
    expectKnobsShow (plain);
    expectKnobsShow (unguarded);

    const auto lines = applicationLines (unguarded.log());
    ASSERT_EQ (lines.size(), 1u) << unguarded.log();
    EXPECT_NE (lines[0].find ("Veltane.settings.lock"), std::string::npos) << lines[0];
    EXPECT_NE (lines[0].find ("directory"), std::string::npos) << lines[0];
    EXPECT_NE (lines[0].find ("second veltane-standalone"), std::string::npos) << lines[0];
    EXPECT_NE (lines[0].find (unguarded.settingsFile.string()), std::string::npos) << lines[0];

    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    auto windowHeight = [] (StandaloneRun& run)
    {
        auto* display = openDisplay (run.displayName());
        Window window = 0;
        XWindowAttributes attributes {};

        if (display == nullptr)
            return 0;

        if (! eventually ([&] { return (window = findWindowNamed (display, DefaultRootWindow (display), "Veltane")) != 0; }, 60s)
             || XGetWindowAttributes (display, window, &attributes) == 0)
            attributes.height = 0;

        XCloseDisplay (display);
        return attributes.height;
    };

    const auto plainHeight = windowHeight (plain);
    EXPECT_GT (plainHeight, 0);
    EXPECT_EQ (windowHeight (unguarded), plainHeight + 30);

    plain.expectOrderlyQuitOnSigterm();
    unguarded.expectOrderlyQuitOnSigterm();
    EXPECT_TRUE (fs::is_directory (unguarded.settingsFile.string() + ".lock"));
}

// Settings that cannot be written: one line on standard error that names the
// file and the reason, and a quit that could not save ends with a non-zero
// status. A file the user made read-only stays as it is.
TEST (StandaloneStartStop, ReportsSettingsItCannotSaveAndEndsWithAFailureStatus)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    const auto earlier = validSettings ("");

    struct Case
    {
        const char* name;
        const char* reason;
        std::function<bool (const fs::path& home)> prepare;   // false: not possible here
        std::function<void (const fs::path& home)> undo = {};
        std::vector<std::string> prefix = {};
    };

    // Root writes into a read-only folder; without its override it does not.
    std::vector<std::string> withoutOverride;
    if (::geteuid() == 0)
        withoutOverride = { "setpriv", "--bounding-set=-dac_override,-dac_read_search", "--" };

    const Case cases[] = {
        { "a directory at the file's path", "directory",
          [] (const fs::path& home) { fs::create_directories (settingsPath (home)); return true; } },
        { "a file the user made read-only", "read-only",
          [&] (const fs::path& home)
          {
              writeFile (settingsPath (home), earlier);
              fs::permissions (settingsPath (home), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
              return true;
          } },
        { "an immutable file", "not permitted",
          [&] (const fs::path& home)
          {
              writeFile (settingsPath (home), earlier);
              return std::system (("chattr +i '" + settingsPath (home).string() + "' 2>/dev/null").c_str()) == 0;
          },
          [] (const fs::path& home) { std::system (("chattr -i '" + settingsPath (home).string() + "' 2>/dev/null").c_str()); } },
        { "a read-only ~/.config", "Permission denied",
          [&] (const fs::path& home)
          {
              if (::geteuid() == 0 && ! commandExists ("setpriv"))
                  return false;

              fs::create_directories (home / ".config");
              fs::permissions (home / ".config", fs::perms::owner_read | fs::perms::owner_exec);
              return true;
          },
          [] (const fs::path& home) { fs::permissions (home / ".config", fs::perms::owner_all); },
          withoutOverride },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        bool possible = true;
        fs::perms permissions {};
        LaunchOptions options;
        options.prepareHome = [&] (const fs::path& home)
        {
            possible = c.prepare (home);
            permissions = fs::status (settingsPath (home)).permissions();
        };
        options.prefix = c.prefix;

        StandaloneRun run (options);
        struct Undo { const Case& c; const fs::path& home; ~Undo() { if (c.undo) c.undo (home); } } undo { c, run.home.path };

        if (! possible)
        {
            std::cout << "[ SKIPPED  ] " << c.name << ": not possible on this machine\n";
            continue;
        }

        waitUntilPlaying (run);
        ASSERT_FALSE (HasFatalFailure());
        ASSERT_EQ (::kill (run.app, SIGTERM), 0);

        const auto status = run.exitStatus();
        EXPECT_NE (status, 0) << run.log();
        EXPECT_NE (status, -1) << "no quit after SIGTERM:\n" << run.log();

        const auto lines = applicationLines (run.log());
        ASSERT_EQ (lines.size(), 1u) << run.log();
        EXPECT_NE (lines[0].find (run.settingsFile.string()), std::string::npos) << lines[0];
        EXPECT_NE (lines[0].find (c.reason), std::string::npos) << lines[0];

        if (fs::is_regular_file (run.settingsFile))
        {
            EXPECT_EQ (readFile (run.settingsFile), earlier);
            EXPECT_EQ (fs::status (run.settingsFile).permissions(), permissions);
        }
    }
}

// JUCE asks the desktop settings for the display scale by starting gsettings
// and waits 200 ms for it; a slow one ends later, and nothing may leave it
// behind as a zombie while the application runs.
TEST (StandaloneStartStop, LeavesNoSettingsHelperAsAZombie)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    if (! fs::exists ("/usr/bin/gsettings") && ! fs::exists ("/usr/bin/dconf"))
        GTEST_SKIP() << "no desktop-settings helper on this machine";

    LaunchOptions options;
    options.held = true;
    options.environment = { "LD_PRELOAD=" VELTANE_SLOW_SETTINGS_HELPER };
    StandaloneRun run (options);
    ASSERT_GT (run.runner, 0);

    // A desktop's work area, as a window manager publishes it: with it JUCE
    // asks the desktop settings for the display scale.
    {
        auto* display = openDisplay (run.displayName());
        ASSERT_NE (display, nullptr);
        long area[4] = { 0, 0, 1280, 1024 };
        XChangeProperty (display, DefaultRootWindow (display), XInternAtom (display, "_NET_WORKAREA", False),
                         XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*> (area), 4);
        XCloseDisplay (display);
    }

    run.release();
    waitUntilPlaying (run);
    ASSERT_FALSE (HasFatalFailure());
    expectKnobsShow (run);

    EXPECT_TRUE (eventually ([&] { return veltane::test::zombieChildrenOf (run.app).empty() || run.hasExited(); }, 60s))
        << "never waited for: " << veltane::test::zombieChildrenOf (run.app).size() << " children";
    ASSERT_FALSE (run.hasExited()) << run.log();
    run.expectOrderlyQuitOnSigterm();
}

// GTK scales its windows by GDK_SCALE, or by the Gdk/WindowScalingFactor a
// desktop at 200 % publishes (which JUCE also reads, so the whole window is
// then twice the size), and WebKit scales the page by the desktop's Xft/DPI
// over 96 (GNOME at 200 % publishes all three: the window scale, Xft/DPI 192
// and the unscaled DPI 96): the page must fill the editor as it does without
// any of them, not be drawn twice or four times too large and cut off.
TEST (StandaloneDisplay, TheEditorLooksTheSameOnA200PercentDesktop)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    // The application's editor, settled, and the application quit again.
    auto editorImage = [] (StandaloneRun& run, const std::function<void (Display*)>& prepare = {})
    {
        PixelImage image;

        if (run.runner <= 0)
            return image;

        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        auto* display = openDisplay (run.displayName());

        if (display == nullptr)
            return image;

        if (prepare)
            prepare (display);

        run.release();

        if (run.waitForPid() > 0)
            image = settledEditorImage (run, display);

        // Closed first: the X server goes with the application.
        XCloseDisplay (display);

        if (run.app > 0)
            run.expectOrderlyQuitOnSigterm();

        return image;
    };

    LaunchOptions options;
    options.held = true;
    options.environment = { "GDK_SCALE=1" };
    StandaloneRun plainRun (options);
    const auto plain = editorImage (plainRun);
    ASSERT_EQ (plain.width, 715);
    ASSERT_EQ (plain.height, 400);
    const auto plainAccent = accentPixelsByThird (plain);

    {
        SCOPED_TRACE ("GDK_SCALE=2");
        options.environment = { "GDK_SCALE=2" };
        StandaloneRun run (options);
        const auto scaled = editorImage (run);
        EXPECT_EQ (scaled.width, 715);
        EXPECT_EQ (scaled.height, 400);
        const auto differing = scaled.shareDifferingFrom (plain, 24);
        std::printf ("GDK_SCALE=2: %.4f %% of the editor's pixels differ\n", differing * 100.0);
        EXPECT_LT (differing, 0.005);
    }

    // Each desktop, and the scale at which JUCE then shows the window (it
    // reads the window scale alone).
    struct Desktop { veltane::test::DesktopSettings desktop; int windowScale; };
    const Desktop desktops[] { { veltane::test::windowScale2Alone(), 2 },
                               { veltane::test::gnomeAt200Percent(), 2 },
                               { veltane::test::xftDpi192Alone(), 1 } };

    for (auto& [desktop, windowScale] : desktops)
    {
        SCOPED_TRACE (desktop.name);

        // Twice the window needs more than the usual screen.
        options.environment = {};
        options.screen = windowScale == 2 ? "2000x1400x24" : "1280x1024x24";
        StandaloneRun run (options);
        bool published = false;
        const auto scaled = editorImage (run, [&] (Display* display) { published = publishDesktop (display, desktop); });
        ASSERT_TRUE (published);
        ASSERT_EQ (scaled.width, 715 * windowScale);
        ASSERT_EQ (scaled.height, 400 * windowScale);

        // Drawn at twice the resolution: the same page once halved, but for
        // the edges of text and arcs, which fall differently.
        const auto shown = windowScale == 2 ? scaled.halved() : scaled;
        const auto differing = shown.shareDifferingFrom (plain, windowScale == 2 ? 48 : 24);
        std::printf ("%s: %.4f %% of the editor's pixels differ (at 1:1)\n", desktop.name, differing * 100.0);
        EXPECT_LT (differing, windowScale == 2 ? 0.02 : 0.005);

        // Every knob is there, at its size: a page drawn too large shows a
        // few of them, larger.
        const auto accent = accentPixelsByThird (shown);

        for (size_t third = 0; third < 3; ++third)
        {
            SCOPED_TRACE ("third " + std::to_string (third + 1));
            EXPECT_GT (accent[third], plainAccent[third] * 3 / 4);
            EXPECT_LT (accent[third], plainAccent[third] * 5 / 4);
        }
    }
}

// JUCE centres a new window on the display; on a screen smaller than the
// window (1280 by 1024 at GNOME's 200 %: a window of 1434 device pixels) it
// must still start on the screen, its title bar and Options button in reach.
TEST (StandaloneDisplay, TheWindowStartsOnTheScreenOfA200PercentDesktop)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    LaunchOptions options;
    options.held = true;
    StandaloneRun run (options);
    ASSERT_GT (run.runner, 0) << "cannot start xvfb-run";
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    auto* display = openDisplay (run.displayName());
    ASSERT_NE (display, nullptr);
    ASSERT_TRUE (publishDesktop (display, veltane::test::gnomeAt200Percent()));
    run.release();
    ASSERT_GT (run.waitForPid(), 0) << "the application did not start:\n" << run.log();

    // The window at the editor's size (twice 715, and JUCE's border).
    Window window = 0;
    XWindowAttributes attributes {};
    int x = 0, y = 0;
    EXPECT_TRUE (eventually ([&]
    {
        XSync (display, False);
        window = findWindowNamed (display, DefaultRootWindow (display), "Veltane");
        Window child = 0;

        if (window == 0 || XGetWindowAttributes (display, window, &attributes) == 0
             || ! XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child))
            return run.hasExited();

        return (attributes.map_state == IsViewable && attributes.width >= 1430) || run.hasExited();
    }, 120s)) << "window " << window << ": " << attributes.width << "x" << attributes.height;
    ASSERT_FALSE (run.hasExited()) << run.log();

    EXPECT_GE (x, 0);
    EXPECT_GE (y, 0);
    EXPECT_LT (x, 1280 / 2);
    EXPECT_LT (y, 1024 / 2);

    XCloseDisplay (display);
    run.expectOrderlyQuitOnSigterm();
}

// A menu over the page, once closed, leaves the part it covered to be drawn
// again; the page must show there what it showed before, not a white block
// until the page itself changes. Without a window manager, as a desktop
// without a compositor has none between the windows either.
TEST (StandaloneDisplay, RepaintsWhatTheOptionsMenuCovered)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    StandaloneRun run;
    ASSERT_GT (run.runner, 0) << "cannot start xvfb-run";
    ASSERT_GT (run.waitForPid(), 0) << "the application did not start:\n" << run.log();
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    auto* display = openDisplay (run.displayName());
    ASSERT_NE (display, nullptr);

    int xtestEvent = 0, xtestError = 0, major = 0, minor = 0;
    ASSERT_TRUE (XTestQueryExtension (display, &xtestEvent, &xtestError, &major, &minor)) << "the X server has no XTest";

    const auto before = settledEditorImage (run, display);
    ASSERT_FALSE (HasFailure());

    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round + 1));

        // The Options button sits at the left of the window's title bar.
        const auto popupsBefore = mappedPopups (display);
        const auto window = findWindowNamed (display, DefaultRootWindow (display), "Veltane");
        ASSERT_NE (window, 0u);
        clickAt (display, window, 38, 13);

        Window menu = 0;
        ASSERT_TRUE (eventually ([&]
        {
            for (auto w : mappedPopups (display))
                if (popupsBefore.count (w) == 0)
                    menu = w;

            return menu != 0 || run.hasExited();
        }, 60s)) << "no menu opened";
        ASSERT_NE (menu, 0u) << run.log();

        // The key goes where the keyboard focus is. The click gave it to the
        // Options button, in the application's own window, but the web view
        // takes it whenever its page asks for it (a page that settles late,
        // on a loaded machine): an Escape then goes to the page, and the
        // menu, which only the application's window hears, stays open. So
        // the key waits until the focus is in the application's window and
        // not in the page, and is pressed again while the menu stays open
        // (the page may have taken the focus between the look and the key).
        Window focus = 0;
        const auto focusIsTheWindows = [&]
        {
            focus = keyboardFocus (display);
            const auto view = findEditorView (display);
            return isInside (display, focus, window) && (view == 0 || ! isInside (display, focus, view));
        };

        bool menuClosed = false;
        const auto giveUp = std::chrono::steady_clock::now() + 120s;

        while (! menuClosed && ! run.hasExited() && std::chrono::steady_clock::now() < giveUp)
        {
            ASSERT_TRUE (eventually ([&] { return focusIsTheWindows() || run.hasExited(); }, 60s))
                << "the keyboard focus stayed at window 0x" << std::hex << focus;

            pressKey (display, XK_Escape);
            menuClosed = eventually ([&] { return mappedPopups (display).count (menu) == 0; }, 5s);
        }

        ASSERT_TRUE (menuClosed) << "the menu did not close";
        const auto closed = std::chrono::steady_clock::now();

        PixelImage after;
        const bool repainted = eventually ([&]
        {
            after = imageOf (display, findEditorView (display));
            return after == before;
        }, 60s);
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - closed);

        EXPECT_TRUE (repainted) << after.shareDifferingFrom (before, 0) * 100.0 << " % of the editor's pixels still differ";
        std::printf ("the page was whole again %lld ms after the menu closed\n", (long long) delay.count());
        RecordProperty ("repaintDelayMs" + std::to_string (round + 1), std::to_string (delay.count()));
    }

    XCloseDisplay (display);
    run.expectOrderlyQuitOnSigterm();
}
