// The living children of a process, as /proc shows them.
#pragma once

#include <sys/types.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltane::test
{

struct ChildProcess
{
    pid_t pid;
    std::string name;   // the kernel keeps 15 characters ("WebKitWebProces")
    long residentKiB;
};

/// The resident memory of a process by its status file ("/proc/self/status").
inline long residentKiBOf (const std::string& statusPath)
{
    std::ifstream status (statusPath);
    std::string line;

    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::atol (line.c_str() + 6);

    return 0;
}

/// `parent`'s children that have not ended and whose names begin with `namePrefix`.
inline std::vector<ChildProcess> livingChildrenOf (pid_t parent, const std::string& namePrefix)
{
    std::vector<ChildProcess> found;

    if (auto* proc = opendir ("/proc"))
    {
        while (auto* entry = readdir (proc))
        {
            const auto pid = static_cast<pid_t> (std::atoi (entry->d_name));

            if (pid <= 0)
                continue;

            const auto folder = "/proc/" + std::string (entry->d_name);
            std::ifstream stat (folder + "/stat");
            std::string text;
            std::getline (stat, text);

            // pid (comm) state ppid ...: comm may hold spaces and parentheses.
            const auto open = text.find ('('), close = text.rfind (')');

            if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
                continue;

            std::istringstream rest (text.substr (close + 2));
            char state = 0;
            long parentPid = 0;
            rest >> state >> parentPid;
            const auto name = text.substr (open + 1, close - open - 1);

            if (parentPid == parent && state != 'Z' && name.rfind (namePrefix, 0) == 0)
                found.push_back ({ pid, name, residentKiBOf (folder + "/status") });
        }

        closedir (proc);
    }

    return found;
}

/// The web engine's processes (page and network processes) among `parent`'s children.
inline std::vector<ChildProcess> webEngineChildrenOf (pid_t parent)
{
    return livingChildrenOf (parent, "WebKit");
}

/// One line per process: pid, name and resident memory.
inline std::string describe (const std::vector<ChildProcess>& children)
{
    std::string text;

    for (auto& c : children)
        text += "  " + std::to_string (c.pid) + " " + c.name + ", " + std::to_string (c.residentKiB / 1024) + " MB resident\n";

    return text;
}

} // namespace veltane::test
