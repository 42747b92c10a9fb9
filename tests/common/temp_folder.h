// A new, empty folder under the system's temporary folder, removed with
// everything in it when the test is done.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace veltane::test
{

struct TempFolder
{
    /// Empty when no folder could be made.
    std::filesystem::path path;

    explicit TempFolder (const std::string& prefix = "veltane")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();

        if (::mkdtemp (pattern.data()) != nullptr)
            path = pattern;
    }

    ~TempFolder()
    {
        std::error_code ignored;

        if (! path.empty())
            std::filesystem::remove_all (path, ignored);
    }

    TempFolder (const TempFolder&) = delete;
    TempFolder& operator= (const TempFolder&) = delete;
};

} // namespace veltane::test
