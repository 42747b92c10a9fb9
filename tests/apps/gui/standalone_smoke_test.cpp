// veltane-standalone as a user starts it: under its own Xvfb display, with a
// home folder of its own whose ALSA default device is the null device. It must
// come up, open the audio device and stay up; on SIGTERM it must quit in order
// and leave its settings file, with the processor state, in ~/.config.

#include <gtest/gtest.h>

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
}

TEST (StandaloneSmoke, RunsOnTheNullAudioDeviceAndSavesItsSettingsOnSigterm)
{
    if (! commandExists ("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    TempHome home;
    ASSERT_FALSE (home.path.empty());
    std::ofstream (home.path / ".asoundrc") << "pcm.!default { type null }\n";

    const auto pidFile = home.path / "app.pid";
    const auto logFile = home.path / "app.log";
    const auto settingsFile = home.path / ".config" / "Veltane.settings";

    // The shell records the application's own pid, so the signal reaches the
    // application itself rather than xvfb-run, and the display with its
    // authority, so the test can look at the application's window.
    std::vector<std::string> args { "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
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

    pid_t runner = 0;
    const int spawnError = posix_spawnp (&runner, "xvfb-run", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attributes);
    ASSERT_EQ (spawnError, 0) << "cannot start xvfb-run";

    int runnerStatus = 0;
    bool runnerExited = false;
    auto runnerHasExited = [&]
    {
        if (! runnerExited && ::waitpid (runner, &runnerStatus, WNOHANG) == runner)
            runnerExited = true;

        return runnerExited;
    };

    struct KillGroupOnFailure
    {
        pid_t group; const bool& exited;
        ~KillGroupOnFailure() { if (! exited) { ::kill (-group, SIGKILL); ::waitpid (group, nullptr, 0); } }
    } cleanup { runner, runnerExited };

    pid_t app = 0;
    ASSERT_TRUE (eventually ([&]
    {
        app = std::atoi (readFile (pidFile).c_str());
        return app > 0 || runnerHasExited();
    }, 30s)) << readFile (logFile);
    ASSERT_GT (app, 0) << "the application did not start:\n" << readFile (logFile);

    // Up and playing: the audio device opened and its thread runs.
    EXPECT_TRUE (eventually ([&] { return processHasThread (app, "JUCE ALSA") || runnerHasExited(); }, 30s));
    ASSERT_FALSE (runnerHasExited()) << "the application ended early:\n" << readFile (logFile);

    // Still up a little later.
    std::this_thread::sleep_for (2s);
    ASSERT_FALSE (runnerHasExited()) << "the application ended early:\n" << readFile (logFile);
    ASSERT_EQ (::kill (app, 0), 0);

    // Its window is sized for the tape editor: 715 wide plus JUCE's border, at
    // least 400 high (JUCE puts its title bar and muted-input notice above the
    // editor). The editor's own size, resizability and page are checked in
    // process by the standalone window test.
    {
        auto displayName = readFile (pidFile.string() + ".display");
        while (! displayName.empty() && displayName.back() == '\n')
            displayName.pop_back();

        setenv ("XAUTHORITY", (pidFile.string() + ".xauth").c_str(), 1);
        auto* display = XOpenDisplay (displayName.c_str());
        ASSERT_NE (display, nullptr) << displayName;

        Window window = 0;
        ASSERT_TRUE (eventually ([&] { return (window = findWindowNamed (display, DefaultRootWindow (display), "Veltane")) != 0; }, 30s));

        XWindowAttributes attributes {};
        XGetWindowAttributes (display, window, &attributes);
        EXPECT_GE (attributes.width, 715);
        EXPECT_LE (attributes.width, 725);   // the editor plus the window's thin border
        EXPECT_GE (attributes.height, 400);

        XCloseDisplay (display);
    }

    ASSERT_EQ (::kill (app, SIGTERM), 0);
    ASSERT_TRUE (eventually (runnerHasExited, 30s)) << "no orderly quit after SIGTERM:\n" << readFile (logFile);
    ASSERT_TRUE (WIFEXITED (runnerStatus));
    EXPECT_EQ (WEXITSTATUS (runnerStatus), 0) << readFile (logFile);

    ASSERT_TRUE (fs::exists (settingsFile)) << readFile (logFile);
    const auto settings = readFile (settingsFile);
    EXPECT_NE (settings.find ("<PROPERTIES>"), std::string::npos) << settings;
    EXPECT_NE (settings.find ("name=\"shouldMuteInput\" val=\"1\""), std::string::npos) << settings;
    EXPECT_NE (settings.find ("name=\"filterState\" val=\""), std::string::npos) << settings;
    EXPECT_EQ (settings.find ("name=\"filterState\" val=\"\""), std::string::npos) << settings;
    EXPECT_NE (settings.find ("name=\"windowX\""), std::string::npos) << settings;
}
