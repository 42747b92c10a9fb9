// An X server of the test's own: an Xvfb that picks a free display itself,
// for what must not reach the tests that share the suite's display (a
// desktop's settings that every GTK client on a display follows, a host
// program's windows). Taken down with the object, and with the test process
// when that ends abruptly.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltane::test
{

class OwnXServer
{
public:
    explicit OwnXServer (const std::string& screen = "1280x1024x24")
    {
        int pipeFds[2];

        if (::pipe (pipeFds) != 0)
            return;

        // Xvfb writes the number of the display it took to the pipe once it
        // accepts connections. Everything the child needs is made before the
        // fork: a process with threads may only make calls that take no lock
        // between fork and exec.
        const auto fdText = std::to_string (pipeFds[1]);
        std::vector<std::string> args { "Xvfb", "-displayfd", fdText, "-screen", "0", screen, "-nolisten", "tcp", "-noreset" };
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back (a.data());
        argv.push_back (nullptr);

        server = ::fork();

        if (server == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);
            ::close (pipeFds[0]);
            ::execvp (argv[0], argv.data());
            ::_exit (127);
        }

        ::close (pipeFds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

        // A generous wait: a loaded machine starts a server slowly, but one
        // that never answers must not hang the test.
        while (server > 0 && std::chrono::steady_clock::now() < deadline && number.find ('\n') == std::string::npos)
        {
            pollfd p { pipeFds[0], POLLIN, 0 };

            if (::poll (&p, 1, 200) > 0)
            {
                char c[16];
                const auto n = ::read (pipeFds[0], c, sizeof (c));

                if (n <= 0)
                    break;

                number.append (c, static_cast<size_t> (n));
            }
        }

        ::close (pipeFds[0]);

        if (auto end = number.find ('\n'); end != std::string::npos && end > 0)
            name = ":" + number.substr (0, end);
    }

    ~OwnXServer()
    {
        if (server > 0)
        {
            ::kill (server, SIGTERM);
            ::waitpid (server, nullptr, 0);
        }
    }

    OwnXServer (const OwnXServer&) = delete;
    OwnXServer& operator= (const OwnXServer&) = delete;

    /// The display's name (":N"), or empty when the server did not start.
    const std::string& displayName() const { return name; }

private:
    pid_t server = -1;
    std::string name;
};

} // namespace veltane::test
