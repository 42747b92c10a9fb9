// An X server of the test's own: an Xvfb that picks a free display itself,
// for what must not reach the tests that share the suite's display (a
// desktop's settings that every GTK client on a display follows). Taken down
// with the object.
#pragma once

#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
        // accepts connections.
        const auto fdText = std::to_string (pipeFds[1]);
        std::vector<std::string> args { "Xvfb", "-displayfd", fdText, "-screen", "0", screen, "-nolisten", "tcp", "-noreset" };
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back (a.data());
        argv.push_back (nullptr);

        if (posix_spawnp (&server, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0)
            server = 0;

        ::close (pipeFds[1]);
        std::string number;
        char c;

        while (server > 0 && ::read (pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;

        ::close (pipeFds[0]);

        if (! number.empty())
            name = ":" + number;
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
    pid_t server = 0;
    std::string name;
};

} // namespace veltane::test
