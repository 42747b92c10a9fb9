// veltane-standalone left alone: what it costs while nothing changes, with the
// window open and no audio device, and whether the size of its settings file
// changes that. Needs a display (run under xvfb-run). Prints, for a settings
// file of a few kilobytes, for one of 50 MB (a value of that size among the
// usual ones) and for the baseline, a bare JUCE window of the same size
// (bench_bare_juce_window: what JUCE's window costs by itself), each the
// fastest of several interleaved rounds:
//
//   - the CPU time of the application and the web processes it started, per
//     second of wall time, in percent of one core (the scheduler's run time
//     of every thread, to the nanosecond: the tick-sampled user and system
//     times charge a short wake-up that meets a tick with the whole tick);
//   - the wake-ups per second of JUCE's timer thread, of the main thread and
//     of all the other threads of the application and its web processes
//     together;
//   - the resident memory of the application;
//   - the time from its start to the first of two quiet seconds in a row
//     (in each, its threads ran or waited to run for under a tenth of a
//     second: on a loaded machine a starved start is not quiet), to one second;
//   - the time from SIGTERM to its exit (the settings are written on the way);
//
// and the ratios of the small and the large file's CPU time to the bare
// window's, and of the large file's to the small one's (1.00: the size costs
// nothing while idle).
//
// Every JUCE window runs a timer at the display's refresh rate (its repaints
// wait for it), which is most of what an idle JUCE window costs. JUCE takes
// that rate from the display's RandR mode where the window system publishes
// a work area (any desktop's window manager does), and uses 100 Hz where it
// finds none (a bare Xvfb). So the three cases run twice: on the display as
// it is, and then, where the display reports no refresh rate and lets its
// mode be set (Xvfb does), at 60 Hz, as on a usual desktop: the bench adds a
// 60 Hz mode of the same size, and a work area where there is none, and puts
// the display back as it was at the end. A display that reports a rate of its
// own (a real desktop) is left alone and runs once.
//
//   bench_standalone_idle [seconds per round=10] [rounds=3]
//
// With VELTANE_IDLE_BENCH_COMPARE set to the path of another build of
// veltane-standalone, that build runs with the small file in the same rounds
// (a fourth case), and its ratio to this one's is printed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

extern char** environ;

namespace
{
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    using clock_type = std::chrono::steady_clock;

    std::string readFile (const fs::path& file)
    {
        std::ifstream in (file, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    // Fields of /proc/<pid>/stat after the command name (field 3 onwards).
    std::vector<std::string> statFields (const fs::path& stat)
    {
        const auto text = readFile (stat);
        const auto close = text.rfind (')');
        std::vector<std::string> fields;

        if (close == std::string::npos)
            return fields;

        std::istringstream in (text.substr (close + 2));
        for (std::string f; in >> f;)
            fields.push_back (f);

        return fields;
    }

    // The process and all its descendants.
    std::vector<pid_t> processTree (pid_t root)
    {
        std::map<pid_t, pid_t> parents;
        std::error_code ec;

        for (auto& entry : fs::directory_iterator ("/proc", ec))
        {
            const auto name = entry.path().filename().string();

            if (name.find_first_not_of ("0123456789") != std::string::npos)
                continue;

            const auto f = statFields (entry.path() / "stat");

            if (f.size() > 1)
                parents[(pid_t) std::stoi (name)] = (pid_t) std::stoi (f[1]);
        }

        std::vector<pid_t> tree { root };

        for (size_t i = 0; i < tree.size(); ++i)
            for (auto& [pid, parent] : parents)
                if (parent == tree[i])
                    tree.push_back (pid);

        return tree;
    }

    enum class ThreadKind { jucetimer, main, other };

    struct ThreadSample
    {
        ThreadKind kind;
        long long runNs, switches;
    };

    // Every thread of the application and its descendants, by thread id.
    // Thread names may hold spaces ("JUCE Timer"): they are read whole.
    std::map<pid_t, ThreadSample> sampleThreads (pid_t app)
    {
        std::map<pid_t, ThreadSample> threads;

        for (auto pid : processTree (app))
        {
            std::error_code ec;

            for (auto& task : fs::directory_iterator (fs::path ("/proc") / std::to_string (pid) / "task", ec))
            {
                const auto tidText = task.path().filename().string();
                std::istringstream schedstat (readFile (task.path() / "schedstat"));
                long long runNs = 0;

                if (! (schedstat >> runNs))
                    continue;

                std::istringstream status (readFile (task.path() / "status"));
                long long switches = 0;

                for (std::string line; std::getline (status, line);)
                    if (line.starts_with ("voluntary_ctxt_switches:") || line.starts_with ("nonvoluntary_ctxt_switches:"))
                        switches += std::stoll (line.substr (line.find (':') + 1));

                auto kind = ThreadKind::other;

                if (pid == app && tidText == std::to_string (app))
                    kind = ThreadKind::main;
                else if (pid == app && readFile (task.path() / "comm") == "JUCE Timer\n")
                    kind = ThreadKind::jucetimer;

                threads[(pid_t) std::stoi (tidText)] = { kind, runNs, switches };
            }
        }

        return threads;
    }

    // Time the whole tree ran or waited to run, in nanoseconds: a start that
    // is starved of CPU on a loaded machine spends little run time but much
    // time waiting, and is not taken for quiet.
    long long treeBusyNs (pid_t root)
    {
        long long total = 0;

        for (auto pid : processTree (root))
        {
            std::error_code ec;

            for (auto& task : fs::directory_iterator (fs::path ("/proc") / std::to_string (pid) / "task", ec))
            {
                std::istringstream schedstat (readFile (task.path() / "schedstat"));
                long long runNs = 0, waitNs = 0;

                if (schedstat >> runNs >> waitNs)
                    total += runNs + waitNs;
            }
        }

        return total;
    }

    double residentMB (pid_t pid)
    {
        std::istringstream status (readFile (fs::path ("/proc") / std::to_string (pid) / "status"));

        for (std::string line; std::getline (status, line);)
            if (line.starts_with ("VmRSS:"))
                return std::stod (line.substr (6)) / 1024.0;

        return 0;
    }

    //==============================================================================
    // The refresh rate JUCE gives its windows on this display, and a 60 Hz
    // mode for a display that reports none.
    class DisplayRate
    {
    public:
        DisplayRate() : display (XOpenDisplay (nullptr))
        {
            if (display != nullptr)
                root = DefaultRootWindow (display);
        }

        ~DisplayRate()
        {
            restore();

            if (display != nullptr)
                XCloseDisplay (display);
        }

        DisplayRate (const DisplayRate&) = delete;
        DisplayRate& operator= (const DisplayRate&) = delete;

        /// The rate of the first output's mode (0: none).
        double modeRate() const
        {
            double rate = 0;
            withFirstOutput ([&] (XRRScreenResources* resources, RROutput, XRRCrtcInfo* crtc, RRCrtc)
            {
                for (int i = 0; i < resources->nmode; ++i)
                    if (resources->modes[i].id == crtc->mode && resources->modes[i].hTotal > 0 && resources->modes[i].vTotal > 0)
                        rate = (double) resources->modes[i].dotClock / ((double) resources->modes[i].hTotal * (double) resources->modes[i].vTotal);
            });
            return rate;
        }

        /// What JUCE's window timer runs at here: the mode's rate where a work
        /// area is published, else 100 Hz.
        int juceRate() const
        {
            const auto rate = (int) std::lround (modeRate());
            return hasWorkArea() && rate > 0 ? rate : 100;
        }

        /// Sets a 60 Hz mode of the display's size, and a work area where
        /// there is none; false when the display does not take it.
        bool setSixtyHertz()
        {
            bool set = false;

            withFirstOutput ([&] (XRRScreenResources* resources, RROutput output, XRRCrtcInfo* crtc, RRCrtc crtcId)
            {
                // Blanking as a monitor's timings have it; only the rate counts.
                std::string name = std::to_string (crtc->width) + "x" + std::to_string (crtc->height) + "_60_bench";
                XRRModeInfo mode {};
                mode.width = crtc->width;
                mode.height = crtc->height;
                mode.hSyncStart = crtc->width + 48;
                mode.hSyncEnd = crtc->width + 160;
                mode.hTotal = crtc->width + 408;
                mode.vSyncStart = crtc->height + 1;
                mode.vSyncEnd = crtc->height + 4;
                mode.vTotal = crtc->height + 42;
                mode.dotClock = (unsigned long) mode.hTotal * mode.vTotal * 60;
                mode.name = name.data();
                mode.nameLength = (unsigned int) name.size();

                const auto id = XRRCreateMode (display, root, &mode);

                if (id == 0)
                    return;

                XRRAddOutputMode (display, output, id);

                if (XRRSetCrtcConfig (display, resources, crtcId, CurrentTime, crtc->x, crtc->y, id, crtc->rotation, &output, 1) != Success)
                {
                    XRRDeleteOutputMode (display, output, id);
                    XRRDestroyMode (display, id);
                    return;
                }

                saved = Saved { output, crtcId, crtc->mode, id, crtc->x, crtc->y, crtc->rotation, false };

                if (! hasWorkArea())
                {
                    const long area[4] = { 0, 0, (long) DisplayWidth (display, DefaultScreen (display)),
                                           (long) DisplayHeight (display, DefaultScreen (display)) };
                    XChangeProperty (display, root, workAreaAtom(), XA_CARDINAL, 32, PropModeReplace,
                                     reinterpret_cast<const unsigned char*> (area), 4);
                    saved->addedWorkArea = true;
                }

                XSync (display, False);
                set = true;
            });

            return set && juceRate() == 60;
        }

        void restore()
        {
            if (! saved.has_value() || display == nullptr)
                return;

            if (auto* resources = XRRGetScreenResources (display, root))
            {
                RROutput output = saved->output;
                XRRSetCrtcConfig (display, resources, saved->crtc, CurrentTime, saved->x, saved->y, saved->mode, saved->rotation, &output, 1);
                XRRFreeScreenResources (resources);
            }

            XRRDeleteOutputMode (display, saved->output, saved->addedMode);
            XRRDestroyMode (display, saved->addedMode);

            if (saved->addedWorkArea)
                XDeleteProperty (display, root, workAreaAtom());

            XSync (display, False);
            saved.reset();
        }

    private:
        Display* display = nullptr;
        Window root = 0;

        struct Saved
        {
            RROutput output;
            RRCrtc crtc;
            RRMode mode, addedMode;
            int x, y;
            Rotation rotation;
            bool addedWorkArea;
        };

        std::optional<Saved> saved;

        Atom workAreaAtom() const { return XInternAtom (display, "_NET_WORKAREA", False); }

        bool hasWorkArea() const
        {
            if (display == nullptr)
                return false;

            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            const bool found = XGetWindowProperty (display, root, workAreaAtom(), 0, 4, False, XA_CARDINAL,
                                                   &type, &format, &items, &after, &data) == Success
                               && type == XA_CARDINAL && items >= 4;

            if (data != nullptr)
                XFree (data);

            return found;
        }

        template <typename Fn>
        void withFirstOutput (Fn&& fn) const
        {
            int event = 0, error = 0;

            if (display == nullptr || ! XRRQueryExtension (display, &event, &error))
                return;

            auto* resources = XRRGetScreenResources (display, root);

            if (resources == nullptr)
                return;

            for (int i = 0; i < resources->noutput; ++i)
            {
                auto* output = XRRGetOutputInfo (display, resources, resources->outputs[i]);

                if (output == nullptr)
                    continue;

                auto* crtc = output->crtc != 0 ? XRRGetCrtcInfo (display, resources, output->crtc) : nullptr;
                const auto crtcId = output->crtc;
                XRRFreeOutputInfo (output);

                if (crtc != nullptr)
                {
                    fn (resources, resources->outputs[i], crtc, crtcId);
                    XRRFreeCrtcInfo (crtc);
                    break;
                }
            }

            XRRFreeScreenResources (resources);
        }
    };

    //==============================================================================
    struct Round
    {
        double cpuPercent = 0, timerWakeups = 0, mainWakeups = 0, otherWakeups = 0, residentMB = 0, startSeconds = 0, quitSeconds = 0;
        bool ok = false;
    };

    std::string settingsText (const std::string& extra)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
               "  <VALUE name=\"shouldMuteInput\" val=\"1\"/>\n"
               "  <VALUE name=\"windowX\" val=\"100\"/>\n"
               "  <VALUE name=\"windowY\" val=\"100\"/>\n"
               "  <VALUE name=\"notes\" val=\"" + extra + "\"/>\n"
               "</PROPERTIES>\n";
    }

    Round runOnce (const std::string& exePath, const std::string& settings, int seconds)
    {
        Round round;
        char folder[] = "/tmp/veltane-idle-bench-XXXXXX";

        if (::mkdtemp (folder) == nullptr)
            return round;

        const fs::path home = folder;
        fs::create_directories (home / ".config");
        std::ofstream (home / ".config" / "Veltane.settings", std::ios::binary) << settings;

        // No audio device: ALSA's default is a card that is not there.
        std::ofstream (home / ".asoundrc") << "pcm.!default { type hw card 63 }\nctl.!default { type hw card 63 }\n";

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (! std::string (*e).starts_with ("HOME="))
                env.push_back (*e);
        env.push_back ("HOME=" + home.string());

        std::vector<char*> envp;
        for (auto& e : env) envp.push_back (e.data());
        envp.push_back (nullptr);

        std::string exe = exePath;
        char* argv[] = { exe.data(), nullptr };

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, (home / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);

        pid_t app = 0;
        const bool started = posix_spawn (&app, argv[0], &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy (&actions);

        if (started)
        {
            const auto statPath = fs::path ("/proc") / std::to_string (app) / "stat";
            const auto spawned = clock_type::now();

            // Settled: the start is over once two whole seconds in a row go by
            // in which the application and its web processes ran or waited to
            // run for less than a tenth of a second (at most two minutes). The
            // measurement begins 20 s after the start at the earliest: the
            // page processes keep waking a few times a second for some seconds
            // after the page has loaded.
            const auto giveUp = clock_type::now() + 120s;
            const auto earliest = clock_type::now() + 20s;
            std::this_thread::sleep_for (3s);
            int quietSeconds = 0;
            auto sinceSpawn = [&] { return std::chrono::duration<double> (clock_type::now() - spawned).count(); };

            // Up to the first of the first two quiet seconds.
            round.startSeconds = -1;

            for (auto before = treeBusyNs (app); (quietSeconds < 2 || clock_type::now() < earliest) && clock_type::now() < giveUp;)
            {
                std::this_thread::sleep_for (1s);
                const auto now = treeBusyNs (app);
                quietSeconds = now - before < 100'000'000 ? quietSeconds + 1 : 0;
                before = now;

                if (quietSeconds == 2 && round.startSeconds < 0)
                    round.startSeconds = sinceSpawn() - 2.0;
            }

            if (round.startSeconds < 0)
                round.startSeconds = sinceSpawn();

            const auto before = sampleThreads (app);
            const auto start = clock_type::now();
            std::this_thread::sleep_for (std::chrono::seconds (seconds));
            const auto after = sampleThreads (app);
            const auto wall = std::chrono::duration<double> (clock_type::now() - start).count();

            // Threads that came or went meanwhile count for what was seen of them.
            long long runNs = 0, timer = 0, main = 0, other = 0;

            for (auto& [tid, now] : after)
            {
                const auto was = before.find (tid);
                const auto ns = now.runNs - (was != before.end() ? was->second.runNs : 0);
                const auto sw = now.switches - (was != before.end() ? was->second.switches : 0);
                runNs += ns;
                (now.kind == ThreadKind::jucetimer ? timer : now.kind == ThreadKind::main ? main : other) += sw;
            }

            round.cpuPercent = 100.0 * (double) runNs / 1e9 / wall;
            round.timerWakeups = (double) timer / wall;
            round.mainWakeups = (double) main / wall;
            round.otherWakeups = (double) other / wall;
            round.residentMB = residentMB (app);
            round.ok = fs::exists (statPath);

            const auto quitStart = clock_type::now();
            ::kill (app, SIGTERM);
            int status = 0;

            // At most a minute, then it is taken down.
            while (::waitpid (app, &status, WNOHANG) == 0)
            {
                if (clock_type::now() - quitStart > 60s)
                {
                    ::kill (app, SIGKILL);
                    ::waitpid (app, &status, 0);
                    round.ok = false;
                    break;
                }

                std::this_thread::sleep_for (10ms);
            }

            round.quitSeconds = std::chrono::duration<double> (clock_type::now() - quitStart).count();
        }

        std::error_code ignored;
        fs::remove_all (home, ignored);
        return round;
    }

    double loadAverage()
    {
        double load = 0;
        std::istringstream (readFile ("/proc/loadavg")) >> load;
        return load;
    }

    /// The three cases, interleaved round by round; true when all ran.
    bool runCases (int seconds, int rounds, int refreshHz)
    {
        const std::string small = settingsText ("a few words");
        const std::string large = settingsText (std::string (50u << 20, 'x'));

        struct Case { std::string name, exe; const std::string* settings; Round best; bool any = false; };
        std::vector<Case> cases { { "bare JUCE window", VELTANE_BARE_WINDOW_EXE, &small, {} },
                                  { "small settings (1 KB)", VELTANE_STANDALONE_EXE, &small, {} },
                                  { "large settings (50 MB)", VELTANE_STANDALONE_EXE, &large, {} } };

        // Another build of the application beside this one, in the same rounds.
        if (const char* other = std::getenv ("VELTANE_IDLE_BENCH_COMPARE"); other != nullptr && *other != 0)
            cases.push_back ({ "small settings, compared", other, &small, {} });

        std::printf ("\nDisplay refresh as JUCE's window timer takes it: %d Hz (load average %.2f)\n", refreshHz, loadAverage());

        for (int r = 0; r < rounds; ++r)
        {
            for (auto& c : cases)
            {
                const auto round = runOnce (c.exe, *c.settings, seconds);
                std::printf ("round %d, %s: %.2f %% of a core, %.0f timer, %.0f main-thread and %.0f other wake-ups/s, %.0f MB,"
                             " started in %.0f s, quit in %.2f s%s\n",
                             r + 1, c.name.c_str(), round.cpuPercent, round.timerWakeups, round.mainWakeups, round.otherWakeups, round.residentMB,
                             round.startSeconds, round.quitSeconds, round.ok ? "" : " (did not run or quit properly)");
                std::fflush (stdout);

                if (round.ok && (! c.any || round.cpuPercent < c.best.cpuPercent))
                {
                    c.best = round;
                    c.any = true;
                }
            }
        }

        std::printf ("\nIdle, window open, no audio device, display at %d Hz (fastest round of %d, %d s each; load average now %.2f):\n",
                     refreshHz, rounds, seconds, loadAverage());

        for (auto& c : cases)
            std::printf ("  %-24s %6.2f %% of a core, %5.0f timer / %5.0f main-thread / %4.0f other wake-ups/s, %5.0f MB,"
                         " started in %.0f s, quit in %.2f s\n",
                         c.name.c_str(), c.best.cpuPercent, c.best.timerWakeups, c.best.mainWakeups, c.best.otherWakeups, c.best.residentMB,
                         c.best.startSeconds, c.best.quitSeconds);

        auto ratio = [&] (const Case& a, const Case& b)
        {
            return a.any && b.any && b.best.cpuPercent > 0 ? a.best.cpuPercent / b.best.cpuPercent : 0.0;
        };

        std::printf ("\nRatios (CPU per second, same run, %d Hz):\n", refreshHz);
        std::printf ("  small settings / bare JUCE window:  %.2f\n", ratio (cases[1], cases[0]));
        std::printf ("  large settings / bare JUCE window:  %.2f\n", ratio (cases[2], cases[0]));
        std::printf ("  large settings / small settings:    %.2f\n", ratio (cases[2], cases[1]));

        if (cases.size() > 3)
        {
            std::printf ("  compared build / bare JUCE window:  %.2f\n", ratio (cases[3], cases[0]));
            std::printf ("  small settings / compared build:    %.2f\n", ratio (cases[1], cases[3]));
        }

        std::fflush (stdout);

        return std::all_of (cases.begin(), cases.end(), [] (auto& c) { return c.any; });
    }
}

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 10;
    const int rounds = argc > 2 ? std::max (1, std::atoi (argv[2])) : 3;

    if (std::getenv ("DISPLAY") == nullptr)
    {
        std::fprintf (stderr, "needs an X display (run under xvfb-run)\n");
        return 1;
    }

    DisplayRate display;
    const bool reportsNone = display.modeRate() <= 0;
    bool ok = runCases (seconds, rounds, display.juceRate());

    if (reportsNone)
    {
        if (display.setSixtyHertz())
            ok = runCases (seconds, rounds, display.juceRate()) && ok;
        else
            std::printf ("\nThe display reports no refresh rate and takes no mode of 60 Hz: no run at 60 Hz\n");

        display.restore();
    }

    return ok ? 0 : 1;
}
