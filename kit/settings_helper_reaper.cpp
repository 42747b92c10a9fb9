/*
 * Reaps gsettings and dconf helpers started by the constructing thread during the reaper's
 * lifetime. The constructor snapshots this thread's children from /proc, and the destructor hands
 * each new child with a helper name to a detached waiting thread.
 */
#include "kit/settings_helper_reaper.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

namespace kit
{

namespace
{
    /// The processes the calling thread started that still exist (running, or
    /// ended and not yet waited for).
    std::vector<pid_t> childrenOfThisThread()
    {
        // The per-thread list leaves out other threads' children; an unreadable file gives an
        // empty list.
        std::ifstream list ("/proc/self/task/" + std::to_string (gettid()) + "/children");
        std::vector<pid_t> children;

        for (pid_t pid = 0; list >> pid;)
            children.push_back (pid);

        return children;
    }

    bool isSettingsHelper (pid_t pid)
    {
        std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
        std::string name;
        std::getline (comm, name);
        return name == "gsettings" || name == "dconf";
    }
}

SettingsHelperReaper::SettingsHelperReaper() : before (childrenOfThisThread()) {}

SettingsHelperReaper::~SettingsHelperReaper()
{
    for (auto pid : childrenOfThisThread())
    {
        // Children already present at construction, or with other names, are left alone.
        if (std::find (before.begin(), before.end(), pid) != before.end() || ! isSettingsHelper (pid))
            continue;

        try
        {
            // waitpid blocks until the helper ends, so it runs on a detached thread; if that
            // thread cannot start, the child is left unwaited.
            std::thread ([pid] { waitpid (pid, nullptr, 0); }).detach();
        }
        catch (...)
        {
        }
    }
}

} // namespace kit
