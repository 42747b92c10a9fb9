// Runs the test program again in a process of its own, for what a process
// decides only once: GTK reads GDK_SCALE and the desktop's settings when it is
// first initialised, so a test that compares two such settings runs each in a
// child of its own and compares what the children report.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace veltane::test
{

/// Runs this program with only the tests that `gtestFilter` names, in this
/// process's environment with `environment` ("NAME=value" each) put in place
/// of any entry of the same names (a plain "NAME" removes it), and waits for it. The child's output goes
/// where this process's goes. True when it exited with status 0.
inline bool runThisProgramAgain (const std::string& gtestFilter, const std::vector<std::string>& environment)
{
    std::vector<std::string> args { std::filesystem::read_symlink ("/proc/self/exe").string(),
                                    "--gtest_filter=" + gtestFilter };
    std::vector<std::string> env;

    for (auto& e : environment)
        if (e.find ('=') != std::string::npos)
            env.push_back (e);

    auto nameOf = [] (std::string_view entry) { return entry.substr (0, entry.find ('=')); };

    auto replaced = [&] (std::string_view entry)
    {
        for (auto& e : environment)
            if (nameOf (entry) == nameOf (e))
                return true;

        return false;
    };

    for (char** e = environ; *e != nullptr; ++e)
        if (! replaced (*e))
            env.push_back (*e);

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back (a.data());
    for (auto& e : env)  envp.push_back (e.data());
    argv.push_back (nullptr);
    envp.push_back (nullptr);

    pid_t child = 0;
    int status = -1;

    if (posix_spawn (&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return false;

    while (waitpid (child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

} // namespace veltane::test
