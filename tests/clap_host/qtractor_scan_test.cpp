// A real host's view of veltane-clap.clap: Debian's qtractor ships the helper
// its plug-in scan runs in a separate process. Given "CLAP:<path>" on standard
// input it loads the library, creates each plug-in it describes and prints one
// line per plug-in:
//   CLAP|<name>|<audio ins>:<audio outs>|<midi ins>:<midi outs>|<params in>:<params out>|<flags>|<path>|<index>|<id>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
    const char* const scanner = "/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan";

    std::vector<std::string> split (const std::string& line, char separator)
    {
        std::vector<std::string> fields;
        std::stringstream s (line);

        for (std::string field; std::getline (s, field, separator);)
            fields.push_back (field);

        return fields;
    }
}

TEST (QtractorScan, ListsThePluginWithItsNamePortsAndParameters)
{
    ASSERT_EQ (access (scanner, X_OK), 0) << scanner << " is missing: install the qtractor package";

    const std::string command = std::string ("printf 'CLAP:%s\\n' '") + VELTANE_CLAP_PATH + "' | " + scanner;
    auto* pipe = popen (command.c_str(), "r");
    ASSERT_NE (pipe, nullptr);

    std::string output;
    char buffer[512];

    while (auto n = fread (buffer, 1, sizeof (buffer), pipe))
        output.append (buffer, n);

    const int status = pclose (pipe);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << output;

    std::vector<std::string> fields;

    for (auto& line : split (output, '\n'))
        if (line.rfind ("CLAP|", 0) == 0)
            fields = split (line, '|');

    ASSERT_GE (fields.size(), 7u) << "no plug-in line in:\n" << output;
    EXPECT_EQ (fields[1], "Veltane");
    EXPECT_EQ (fields[2], "2:2");      // audio inputs : outputs
    EXPECT_EQ (fields[3], "0:0");      // MIDI inputs : outputs
    EXPECT_EQ (split (fields[4], ':').front(), "8");
    EXPECT_EQ (fields[6], VELTANE_CLAP_PATH);
}
