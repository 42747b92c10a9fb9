// Debian's qtractor, as a musician uses it: a session saved with Veltane
// values other than the defaults opens without "[modified]" in the window
// title, and saves the same states again.
//
// qtractor keeps each plug-in parameter's value and, at every value rescan a
// plug-in asks for, compares it with get_value; a difference counts as a
// change of the plug-in's own and marks the session modified. It loads a
// plug-in's state before it applies the values of its session, so a value
// rescan from inside state.load finds differences whenever the session's
// values are not the defaults. A small control plug-in
// (qtractor/control_plugin.c) that does only that shows the rule in qtractor
// itself, and so that this test can see a modified session when there is one.
//
// Each test runs qtractor on an X server and a JACK server (dummy driver) of
// its own, with a home folder of its own, and ALSA's sequencer replaced by a
// stand-in (qtractor/alsa_seq_stub.c), since a container has none. Everything
// it starts goes when the test ends, also when it fails.

#include "clap_host/support/test_host.h"
#include "common/own_x_server.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace clap_test;

namespace
{
    using clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;

    //==============================================================================
    /// A program started by the test in a process group of its own, ended with
    /// everything it started in turn when the object goes. It also goes when
    /// the test process dies.
    class Child
    {
    public:
        Child (std::vector<std::string> args, const std::vector<std::string>& changes, const fs::path& output)
        {
            // Everything the child needs is made here: between fork and exec
            // a process with threads may only make calls that take no lock.
            // "NAME=" in the changes takes NAME out of the environment.
            std::vector<std::string> environment;

            for (char** e = environ; *e != nullptr; ++e)
                environment.emplace_back (*e);

            for (auto& change : changes)
            {
                const auto name = change.substr (0, change.find ('=') + 1);
                environment.erase (std::remove_if (environment.begin(), environment.end(),
                                                   [&] (auto& e) { return e.rfind (name, 0) == 0; }),
                                   environment.end());

                if (change.size() > name.size())
                    environment.push_back (change);
            }

            std::vector<char*> argv, envp;

            for (auto& a : args)
                argv.push_back (a.data());

            for (auto& e : environment)
                envp.push_back (e.data());

            argv.push_back (nullptr);
            envp.push_back (nullptr);

            pid = fork();

            if (pid == 0)
            {
                setpgid (0, 0);
                prctl (PR_SET_PDEATHSIG, SIGKILL);

                const int out = open (output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

                if (out >= 0)
                {
                    dup2 (out, 1);
                    dup2 (out, 2);
                }

                execvpe (argv[0], argv.data(), envp.data());
                _exit (127);
            }

            if (pid > 0)
                setpgid (pid, pid);
        }

        ~Child() { stop (SIGKILL); }

        /// True while the program runs (a zombie has ended).
        bool isRunning()
        {
            if (pid <= 0)
                return false;

            int status = 0;

            if (waitpid (pid, &status, WNOHANG) == pid)
            {
                exitStatus = status;
                pid = -1;
                return false;
            }

            return true;
        }

        /// Waits for the program to end, at most until the deadline; its exit
        /// status, or -1.
        int wait (std::chrono::milliseconds limit)
        {
            const auto deadline = clock::now() + limit;

            while (isRunning() && clock::now() < deadline)
                std::this_thread::sleep_for (20ms);

            return pid > 0 ? -1 : exitStatus;
        }

        /// Sends the signal to the program's group and waits for the program;
        /// whatever is left of the group (a helper it started) is killed.
        void stop (int signal)
        {
            if (pid <= 0)
                return;

            const pid_t group = pid;
            kill (-group, signal);

            if (wait (10s) < 0)
            {
                kill (-group, SIGKILL);
                wait (10s);
            }

            kill (-group, SIGKILL);
            pid = -1;
        }

        pid_t id() const { return pid; }

    private:
        pid_t pid = -1;
        int exitStatus = -1;
    };

    /// Runs a program to its end (with a deadline); true when it exited with 0
    /// and, when given, printed this text.
    bool runsWithOutput (std::vector<std::string> args, const std::vector<std::string>& environment,
                         const std::string& expected, const fs::path& scratch)
    {
        const auto output = scratch / "command.out";
        fs::remove (output);
        Child child (std::move (args), environment, output);

        if (child.wait (90s) != 0)
            return false;

        std::ifstream in (output);
        std::stringstream text;
        text << in.rdbuf();
        return expected.empty() || text.str().find (expected) != std::string::npos;
    }

    std::string readFile (const fs::path& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    /// The titles of every window on the display.
    std::vector<std::string> windowTitles (const std::string& displayName)
    {
        std::vector<std::string> titles;
        Display* display = XOpenDisplay (displayName.c_str());

        if (display == nullptr)
            return titles;

        std::function<void (Window)> visit = [&] (Window w)
        {
            char* name = nullptr;

            if (XFetchName (display, w, &name) != 0 && name != nullptr)
            {
                titles.emplace_back (name);
                XFree (name);
            }

            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;

            if (XQueryTree (display, w, &root, &parent, &children, &count) != 0)
            {
                for (unsigned int i = 0; i < count; ++i)
                    visit (children[i]);

                if (children != nullptr)
                    XFree (children);
            }
        };

        visit (DefaultRootWindow (display));
        XCloseDisplay (display);
        return titles;
    }

    //==============================================================================
    std::string base64 (const std::vector<uint8_t>& bytes)
    {
        static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;

        for (size_t i = 0; i < bytes.size(); i += 3)
        {
            uint32_t n = uint32_t (bytes[i]) << 16;

            if (i + 1 < bytes.size()) n |= uint32_t (bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) n |= bytes[i + 2];

            text += digits[(n >> 18) & 63];
            text += digits[(n >> 12) & 63];
            text += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
            text += i + 2 < bytes.size() ? digits[n & 63] : '=';
        }

        return text;
    }

    std::vector<uint8_t> fromBase64 (const std::string& text)
    {
        std::vector<uint8_t> bytes;
        uint32_t bits = 0;
        int count = 0;

        for (char c : text)
        {
            int v = c >= 'A' && c <= 'Z' ? c - 'A'
                  : c >= 'a' && c <= 'z' ? c - 'a' + 26
                  : c >= '0' && c <= '9' ? c - '0' + 52
                  : c == '+' ? 62 : c == '/' ? 63 : -1;

            if (v < 0)
                continue;

            bits = (bits << 6) | uint32_t (v);

            if ((count += 6) >= 8)
            {
                count -= 8;
                bytes.push_back (uint8_t ((bits >> count) & 0xff));
            }
        }

        return bytes;
    }

    /// A plug-in state as qtractor keeps it in a session: the byte count (four
    /// bytes, most significant first) and the zlib stream, in base64.
    std::string sessionConfigFor (const std::vector<uint8_t>& state)
    {
        uLongf size = compressBound (static_cast<uLong> (state.size()));
        std::vector<uint8_t> packed (4 + size);
        const auto n = static_cast<uint32_t> (state.size());
        packed[0] = uint8_t (n >> 24); packed[1] = uint8_t (n >> 16); packed[2] = uint8_t (n >> 8); packed[3] = uint8_t (n);

        if (compress (packed.data() + 4, &size, state.data(), static_cast<uLong> (state.size())) != Z_OK)
            return {};

        packed.resize (4 + size);
        return base64 (packed);
    }

    std::vector<uint8_t> stateFromSessionConfig (const std::string& text)
    {
        auto packed = fromBase64 (text);

        if (packed.size() < 4)
            return {};

        uLongf size = (uLongf (packed[0]) << 24) | (uLongf (packed[1]) << 16) | (uLongf (packed[2]) << 8) | packed[3];
        std::vector<uint8_t> state (size);

        if (uncompress (state.data(), &size, packed.data() + 4, static_cast<uLong> (packed.size() - 4)) != Z_OK)
            return {};

        state.resize (size);
        return state;
    }

    /// The texts between <config key="state"> and </config>, in order.
    std::vector<std::string> stateConfigsIn (const std::string& session)
    {
        std::vector<std::string> configs;
        const std::string open = "<config key=\"state\">", close = "</config>";

        for (auto at = session.find (open); at != std::string::npos; at = session.find (open, at + 1))
        {
            const auto start = at + open.size();
            const auto end = session.find (close, start);

            if (end == std::string::npos)
                break;

            configs.push_back (session.substr (start, end - start));
        }

        return configs;
    }

    //==============================================================================
    /// One plug-in of a session: its library, index and label, whether it is
    /// active, its state and its parameters (index, name, value).
    struct SessionPlugin
    {
        std::string file;
        int index = 0;
        std::string label;
        bool active = true;
        std::vector<uint8_t> state;
        struct Param { int index; std::string name; double value; };
        std::vector<Param> params;
    };

    std::string xmlEscaped (const std::string& text)
    {
        std::string out;

        for (char c : text)
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string (1, c);

        return out;
    }

    /// A session with one audio track per list of plug-ins, in the form
    /// qtractor 0.9 saves.
    std::string sessionText (const std::string& name, const fs::path& folder,
                             const std::vector<std::vector<SessionPlugin>>& tracks)
    {
        std::ostringstream s;
        s << "<!DOCTYPE qtractorSession>\n"
          << "<session name=\"" << name << "\" version=\"Qtractor 0.9.31\">\n"
          << " <properties>\n  <directory>" << xmlEscaped (folder.string()) << "</directory>\n"
          << "  <sample-rate>48000</sample-rate>\n  <tempo>120</tempo>\n  <ticks-per-beat>960</ticks-per-beat>\n"
          << "  <beats-per-bar>4</beats-per-bar>\n  <beat-divisor>2</beat-divisor>\n </properties>\n"
          << " <files>\n  <audio-list/>\n  <midi-list/>\n </files>\n"
          << " <tracks>\n";

        for (size_t t = 0; t < tracks.size(); ++t)
        {
            s << "  <track name=\"Audio " << (t + 1) << "\" type=\"audio\">\n"
              << "   <properties>\n    <input-bus>Master</input-bus>\n    <output-bus>Master</output-bus>\n   </properties>\n"
              << "   <state>\n    <mute>0</mute>\n    <solo>0</solo>\n    <record>0</record>\n    <monitor>0</monitor>\n"
              << "    <gain>1</gain>\n    <panning>0</panning>\n   </state>\n"
              << "   <plugins>\n";

            for (auto& p : tracks[t])
            {
                s << "    <plugin type=\"CLAP\">\n"
                  << "     <filename>" << xmlEscaped (p.file) << "</filename>\n"
                  << "     <index>" << p.index << "</index>\n"
                  << "     <label>" << xmlEscaped (p.label) << "</label>\n"
                  << "     <preset></preset>\n     <direct-access-param>-1</direct-access-param>\n"
                  << "     <activated>" << (p.active ? 1 : 0) << "</activated>\n"
                  << "     <configs>\n      <config key=\"state\">" << sessionConfigFor (p.state) << "</config>\n     </configs>\n"
                  << "     <params>\n";

                for (auto& param : p.params)
                {
                    char value[64];
                    std::snprintf (value, sizeof (value), "%g", param.value);
                    s << "      <param index=\"" << param.index << "\" name=\"" << xmlEscaped (param.name) << "\">"
                      << value << "</param>\n";
                }

                s << "     </params>\n     <controllers/>\n    </plugin>\n";
            }

            s << "   </plugins>\n  </track>\n";
        }

        s << " </tracks>\n</session>\n";
        return s.str();
    }

    /// Veltane with these parameter values (CLAP ids and normalised values) as
    /// a session holds it: its state saved after the host set them, and every
    /// parameter's value as get_value gives it.
    SessionPlugin veltaneWith (const std::vector<std::pair<const char*, double>>& values, bool active)
    {
        SessionPlugin p;
        p.file = VELTANE_CLAP_PATH;
        p.label = "Veltane";
        p.active = active;

        TestHost host;
        Instance instance (host);

        if (instance.plugin == nullptr)
            return p;

        auto* params = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
        InputEvents in;

        for (auto& [id, value] : values)
            in.addParamValue (0, clapId (id), value);

        OutputEvents out;
        params->flush (instance.plugin, in.list(), out.list());
        instance.save (p.state);

        for (uint32_t i = 0; i < params->count (instance.plugin); ++i)
        {
            clap_param_info_t info {};
            params->get_info (instance.plugin, i, &info);
            p.params.push_back ({ static_cast<int> (i), info.name, instance.paramValue (info.id) });
        }

        return p;
    }

    SessionPlugin control (bool rescansOnLoad, double value)
    {
        SessionPlugin p;
        p.file = VELTANE_CONTROL_PLUGIN;
        p.index = rescansOnLoad ? 1 : 0;
        p.label = rescansOnLoad ? "Control Rescanning" : "Control";

        char text[64];
        std::snprintf (text, sizeof (text), "%.17g", value);
        p.state.assign (text, text + std::strlen (text));
        p.params.push_back ({ 0, "Level", value });
        return p;
    }

    //==============================================================================
    /// qtractor with a session, on servers of its own.
    struct Qtractor
    {
        explicit Qtractor (const fs::path& sessionFile)
            : session (sessionFile)
        {
            marker = folder.path / "marker";
        }

        ~Qtractor() { stopAll(); }

        /// Starts JACK and qtractor and waits until the window title names the
        /// session and the control plug-in (the last plug-in of each session)
        /// has been activated.
        ///
        /// On a loaded machine a JACK client's connect now and then fails on
        /// the server's side (its first notice to the client finds the
        /// client's socket closed: "Cannot create new client" in jackd's
        /// log), and qtractor then opens without audio and without the
        /// session. That is JACK's and not what these tests look at, so such a
        /// start is made again, a few times.
        bool openSession (std::chrono::seconds limit)
        {
            if (folder.path.empty() || x.displayName().empty())
                return false;

            for (attempt = 1; attempt <= 4; ++attempt)
            {
                stopAll();

                if (! startJack())
                {
                    std::fprintf (stderr, "JACK did not start (attempt %d)\n", attempt);
                    continue;
                }

                startQtractor();

                switch (waitUntilLoaded (limit))
                {
                    case Outcome::loaded:       return true;
                    case Outcome::jackRefused:
                        std::fprintf (stderr, "JACK refused qtractor (attempt %d)\n", attempt);
                        continue;
                    case Outcome::notLoaded:    return false;
                }
            }

            return false;
        }

        /// qtractor's main window title once it names the session, or empty.
        std::string sessionTitle()
        {
            for (auto& title : windowTitles (x.displayName()))
                if (title.rfind (session.string(), 0) == 0)
                    return title;

            return {};
        }

        /// Watches the title for a while; true when it ever said "[modified]".
        bool titleSaysModifiedWithin (std::chrono::milliseconds span)
        {
            const auto end = clock::now() + span;

            do
            {
                if (sessionTitle().find ("[modified]") != std::string::npos)
                    return true;

                std::this_thread::sleep_for (100ms);
            }
            while (clock::now() < end);

            return false;
        }

        /// Every attempt's logs, qtractor's and jackd's.
        std::string log()
        {
            std::string text;

            for (int a = 1; a <= attempt && a <= 4; ++a)
                text += "--- attempt " + std::to_string (a) + "\n" + readFile (logFile ("qtractor", a))
                      + readFile (logFile ("jackd", a));

            return text;
        }

        veltane::test::TempFolder folder { "veltane-qtractor" };
        veltane::test::OwnXServer x;
        fs::path session, marker;
        std::unique_ptr<Child> jack, qtractor;

    private:
        enum class Outcome { loaded, jackRefused, notLoaded };

        int attempt = 0;
        std::string jackName;
        size_t jackLogBeforeQtractor = 0;

        fs::path logFile (const char* program, int a) const
        {
            return folder.path / (std::string (program) + "-" + std::to_string (a) + ".log");
        }

        bool jackRefusedQtractor() const
        {
            const auto text = readFile (logFile ("jackd", attempt));
            return text.find ("Cannot create new client", jackLogBeforeQtractor) != std::string::npos;
        }

        void stopAll()
        {
            // Ended at once: a modified session would ask whether to save it.
            qtractor.reset();

            if (jack != nullptr)
                jack->stop (SIGTERM);

            jack.reset();
        }

        bool startJack()
        {
            // A JACK server of this test's own, so that tests side by side
            // never meet; qtractor finds it by its name.
            jackName = "veltane-test-" + std::to_string (getpid()) + "-" + folder.path.filename().string()
                     + "-" + std::to_string (attempt);
            jack = std::make_unique<Child> (std::vector<std::string> { "jackd", "--no-realtime", "-n", jackName,
                                                                       "-d", "dummy", "-r", "48000", "-p", "1024" },
                                            std::vector<std::string> { "JACK_NO_AUDIO_RESERVATION=1" },
                                            logFile ("jackd", attempt));

            return runsWithOutput ({ "jack_wait", "-s", jackName, "-w", "-t", "60" }, { "JACK_NO_START_SERVER=1" },
                                   "", folder.path);
        }

        void startQtractor()
        {
            const auto home = folder.path / "home";
            fs::create_directories (home / ".config");
            fs::remove (marker);
            jackLogBeforeQtractor = readFile (logFile ("jackd", attempt)).size();

            qtractor = std::make_unique<Child> (
                std::vector<std::string> { "qtractor", session.string() },
                std::vector<std::string> {
                    "DISPLAY=" + x.displayName(),
                    "HOME=" + home.string(),
                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                    "XDG_RUNTIME_DIR=" + folder.path.string(),
                    "JACK_DEFAULT_SERVER=" + jackName,
                    "JACK_NO_START_SERVER=1",
                    "LD_PRELOAD=" VELTANE_ALSA_SEQ_STUB,
                    "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "LANGUAGE=",
                    "NSM_URL=", "SESSION_MANAGER=",
                    "VELTANE_CONTROL_MARKER=" + marker.string(),
                },
                logFile ("qtractor", attempt));
        }

        Outcome waitUntilLoaded (std::chrono::seconds limit)
        {
            const auto deadline = clock::now() + limit;

            while (clock::now() < deadline && qtractor->isRunning())
            {
                if (! sessionTitle().empty() && readFile (marker).find ("activated") != std::string::npos)
                    return Outcome::loaded;

                if (jackRefusedQtractor())
                    return Outcome::jackRefused;

                std::this_thread::sleep_for (100ms);
            }

            return jackRefusedQtractor() ? Outcome::jackRefused : Outcome::notLoaded;
        }
    };

    struct QtractorSessionTest : testing::Test
    {
        void SetUp() override
        {
            ASSERT_FALSE (sessionFolder.path.empty());
            ASSERT_NE (builtPlugin().factory(), nullptr) << builtPlugin().error();
        }

        fs::path writeSession (const std::string& name, const std::vector<std::vector<SessionPlugin>>& tracks)
        {
            const auto file = sessionFolder.path / (name + ".qts");
            std::ofstream (file) << sessionText (name, sessionFolder.path, tracks);
            return file;
        }

        veltane::test::TempFolder sessionFolder { "veltane-session" };
    };
}

// The control: qtractor marks a session modified when a plug-in asks for a
// value rescan from inside state.load, and this test sees it.
TEST_F (QtractorSessionTest, AValueRescanFromInsideStateLoadOpensTheSessionModified)
{
    const auto file = writeSession ("control", { { control (true, 0.5) } });

    Qtractor q (file);
    ASSERT_TRUE (q.openSession (90s)) << q.log();
    EXPECT_TRUE (q.titleSaysModifiedWithin (30s)) << q.sessionTitle();
}

// Three instances with values other than the defaults, one of them bypassed,
// and the control plug-in, which asks for nothing, after them.
TEST_F (QtractorSessionTest, ASessionWithChangedValuesOpensUnmodifiedAndSavesTheSameStates)
{
    const std::vector<std::vector<SessionPlugin>> tracks {
        { veltaneWith ({ { "drive", 0.5 }, { "outGain", 0.5 }, { "noise", 0.5 } }, true),
          veltaneWith ({ { "wowDepth", 0.7 }, { "tone", 0.123456789 } }, true) },
        { veltaneWith ({ { "flutterDepth", 0.9 }, { "drive", 1.0 } }, false),
          control (false, 0.5) },
    };

    for (auto& track : tracks)
        for (auto& p : track)
            ASSERT_FALSE (p.state.empty());

    const auto file = writeSession ("changed", tracks);
    const auto written = readFile (file);

    Qtractor q (file);
    ASSERT_TRUE (q.openSession (90s)) << q.log();
    EXPECT_FALSE (q.titleSaysModifiedWithin (3s)) << q.sessionTitle();

    // qtractor saves the session on SIGUSR1: the states it gets from the
    // instances are the ones it loaded.
    // It truncates the file and writes it again in place, so a read may
    // catch half of it, or begin in the old file and end in the new one:
    // what counts is a whole new document that stays the same from one look
    // to the next.
    ASSERT_EQ (kill (q.qtractor->id(), SIGUSR1), 0);
    std::vector<std::string> saved;
    std::string previous;
    const auto deadline = clock::now() + 60s;

    while (clock::now() < deadline)
    {
        const auto now = readFile (file);
        const std::string close = "</session>";
        const auto end = now.find_last_not_of (" \n");
        const bool whole = end != std::string::npos && end + 1 >= close.size()
                        && now.compare (end + 1 - close.size(), close.size(), close) == 0;

        if (now != written && whole && now == previous)
        {
            saved = stateConfigsIn (now);
            break;
        }

        previous = now;
        std::this_thread::sleep_for (250ms);
    }

    ASSERT_EQ (saved.size(), 4u) << readFile (file);

    for (size_t t = 0, i = 0; t < tracks.size(); ++t)
        for (auto& p : tracks[t])
            EXPECT_EQ (stateFromSessionConfig (saved[i++]), p.state) << "plug-in " << i;

    EXPECT_FALSE (q.titleSaysModifiedWithin (1s)) << q.sessionTitle();
}
