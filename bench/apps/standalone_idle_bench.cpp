// veltane-standalone left alone: what it costs while nothing changes, with the
// window open and no audio device, and whether the size of its settings file
// changes that. Needs a display (run under xvfb-run). Prints, for a settings
// file of a few kilobytes, for one of 50 MB (a value of that size among the
// usual ones) and for the baseline, a bare JUCE window of the same size
// (bench_bare_juce_window: what JUCE's window costs by itself, its timer at
// the display's refresh rate among it), each the fastest of several
// interleaved rounds:
//
//   - the CPU time of the application and the web processes it started, per
//     second of wall time, in percent of one core;
//   - the wake-ups per second of JUCE's timer thread and of the main thread;
//   - the resident memory of the application;
//   - the time from its start to its first quiet second (under a tenth of a
//     core spent), to one second;
//   - the time from SIGTERM to its exit (the settings are written on the way);
//
// and the ratios of the small and the large file's CPU time to the bare
// window's, and of the large file's to the small one's (1.00: the size costs
// nothing while idle).
//
//   bench_standalone_idle [seconds per round=10] [rounds=3]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

    // utime + stime in clock ticks.
    long long cpuTicks (const fs::path& stat)
    {
        const auto f = statFields (stat);
        return f.size() > 12 ? std::stoll (f[11]) + std::stoll (f[12]) : 0;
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

    long long treeTicks (pid_t root)
    {
        long long total = 0;

        for (auto pid : processTree (root))
            total += cpuTicks (fs::path ("/proc") / std::to_string (pid) / "stat");

        return total;
    }

    // Context switches (voluntary and not) of the application's thread with
    // this name, or of its main thread when the name is empty.
    long long switches (pid_t pid, const std::string& threadName)
    {
        std::error_code ec;

        for (auto& task : fs::directory_iterator (fs::path ("/proc") / std::to_string (pid) / "task", ec))
        {
            const bool isMain = task.path().filename() == std::to_string (pid);

            if (threadName.empty() ? ! isMain : readFile (task.path() / "comm") != threadName + "\n")
                continue;

            std::istringstream status (readFile (task.path() / "status"));
            long long total = 0;

            for (std::string line; std::getline (status, line);)
                if (line.starts_with ("voluntary_ctxt_switches:") || line.starts_with ("nonvoluntary_ctxt_switches:"))
                    total += std::stoll (line.substr (line.find (':') + 1));

            return total;
        }

        return 0;
    }

    double residentMB (pid_t pid)
    {
        std::istringstream status (readFile (fs::path ("/proc") / std::to_string (pid) / "status"));

        for (std::string line; std::getline (status, line);)
            if (line.starts_with ("VmRSS:"))
                return std::stod (line.substr (6)) / 1024.0;

        return 0;
    }

    struct Round
    {
        double cpuPercent = 0, timerWakeups = 0, mainWakeups = 0, residentMB = 0, startSeconds = 0, quitSeconds = 0;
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

            // Settled: the start is over once a whole second goes by with less
            // than a tenth of a core spent (at most two minutes).
            const auto giveUp = clock_type::now() + 120s;
            std::this_thread::sleep_for (3s);

            for (auto before = treeTicks (app); clock_type::now() < giveUp;)
            {
                std::this_thread::sleep_for (1s);
                const auto now = treeTicks (app);
                const bool quiet = (now - before) * 100 / sysconf (_SC_CLK_TCK) < 10;
                before = now;

                if (quiet)
                    break;
            }

            // Up to the first quiet second.
            round.startSeconds = std::chrono::duration<double> (clock_type::now() - spawned).count() - 1.0;

            const auto ticksBefore = treeTicks (app);
            const auto timerBefore = switches (app, "JUCE Timer"), mainBefore = switches (app, "");
            const auto start = clock_type::now();
            std::this_thread::sleep_for (std::chrono::seconds (seconds));
            const auto wall = std::chrono::duration<double> (clock_type::now() - start).count();

            round.cpuPercent = 100.0 * (double) (treeTicks (app) - ticksBefore) / (double) sysconf (_SC_CLK_TCK) / wall;
            round.timerWakeups = (double) (switches (app, "JUCE Timer") - timerBefore) / wall;
            round.mainWakeups = (double) (switches (app, "") - mainBefore) / wall;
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

    const std::string small = settingsText ("a few words");
    const std::string large = settingsText (std::string (50u << 20, 'x'));

    struct Case { const char* name; const char* exe; const std::string* settings; Round best; bool any = false; };
    Case cases[] = { { "bare JUCE window", VELTANE_BARE_WINDOW_EXE, &small, {} },
                     { "small settings (1 KB)", VELTANE_STANDALONE_EXE, &small, {} },
                     { "large settings (50 MB)", VELTANE_STANDALONE_EXE, &large, {} } };

    for (int r = 0; r < rounds; ++r)
    {
        for (auto& c : cases)
        {
            const auto round = runOnce (c.exe, *c.settings, seconds);
            std::printf ("round %d, %s: %.2f %% of a core, %.0f timer and %.0f main-thread wake-ups/s, %.0f MB, started in %.0f s, quit in %.2f s%s\n",
                         r + 1, c.name, round.cpuPercent, round.timerWakeups, round.mainWakeups, round.residentMB,
                         round.startSeconds, round.quitSeconds, round.ok ? "" : " (did not run or quit properly)");
            std::fflush (stdout);

            if (round.ok && (! c.any || round.cpuPercent < c.best.cpuPercent))
            {
                c.best = round;
                c.any = true;
            }
        }
    }

    std::printf ("\nIdle, window open, no audio device (fastest round of %d, %d s each):\n", rounds, seconds);

    for (auto& c : cases)
        std::printf ("  %-24s %6.2f %% of a core, %5.0f timer / %5.0f main-thread wake-ups/s, %5.0f MB, started in %.0f s, quit in %.2f s\n",
                     c.name, c.best.cpuPercent, c.best.timerWakeups, c.best.mainWakeups, c.best.residentMB, c.best.startSeconds, c.best.quitSeconds);

    auto ratio = [&] (const Case& a, const Case& b)
    {
        return a.any && b.any && b.best.cpuPercent > 0 ? a.best.cpuPercent / b.best.cpuPercent : 0.0;
    };

    std::printf ("\nRatios (CPU per second, same run):\n");
    std::printf ("  small settings / bare JUCE window:  %.2f\n", ratio (cases[1], cases[0]));
    std::printf ("  large settings / bare JUCE window:  %.2f\n", ratio (cases[2], cases[0]));
    std::printf ("  large settings / small settings:    %.2f\n", ratio (cases[2], cases[1]));

    return cases[0].any && cases[1].any && cases[2].any ? 0 : 1;
}
