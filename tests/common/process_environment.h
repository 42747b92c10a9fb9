// The process's environment as a sorted list of "NAME=value" entries, for
// checking that something left what the host set exactly as it was.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <unistd.h>

namespace veltane::test
{

inline std::vector<std::string> processEnvironment()
{
    std::vector<std::string> all;

    for (char** e = environ; *e != nullptr; ++e)
        all.emplace_back (*e);

    std::sort (all.begin(), all.end());
    return all;
}

} // namespace veltane::test
