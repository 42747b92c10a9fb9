// The children of a process that have ended but were never waited for.
#pragma once

#include <sys/types.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltane::test
{

/// The names of `parent`'s children that have ended but were never waited for.
inline std::vector<std::string> zombieChildrenOf (pid_t parent)
{
    std::vector<std::string> names;

    if (auto* dir = opendir ("/proc"))
    {
        while (auto* entry = readdir (dir))
        {
            std::ifstream stat (std::string ("/proc/") + entry->d_name + "/stat");
            std::string line;

            if (! std::getline (stat, line))
                continue;

            // pid (comm) state ppid ...: comm may hold spaces and parentheses.
            auto close = line.rfind (')');

            if (close == std::string::npos)
                continue;

            std::istringstream rest (line.substr (close + 1));
            char state = 0;
            long parentPid = 0;
            rest >> state >> parentPid;

            if (parentPid == parent && state == 'Z')
                names.push_back (line.substr (line.find ('(') + 1, close - line.find ('(') - 1));
        }

        closedir (dir);
    }

    return names;
}

} // namespace veltane::test
