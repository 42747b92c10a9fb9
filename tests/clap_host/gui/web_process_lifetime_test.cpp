// The web processes behind veltane-clap's editors, seen from the host: each
// page runs in a WebKit process, a child of the host's process. A host that
// removes the plug-in (closes the editors and destroys every instance) must
// not keep paying for them: once the last editor has closed, none of them may
// stay, with one editor open before and with many, even when the host runs
// its loop for the plug-in no more.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/loop_host.h"
#include "clap_host/gui/support/x11_host_window.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace clap_test;

namespace
{
    long residentKiBOf (const std::string& statusPath)
    {
        std::ifstream status (statusPath);
        std::string line;

        while (std::getline (status, line))
            if (line.rfind ("VmRSS:", 0) == 0)
                return std::atol (line.c_str() + 6);

        return 0;
    }

    struct Child { int pid; std::string name; long residentKiB; };

    /// The host process's living children that are WebKit's page processes.
    std::vector<Child> webProcesses()
    {
        std::vector<Child> found;

        if (auto* proc = opendir ("/proc"))
        {
            while (auto* entry = readdir (proc))
            {
                const int pid = std::atoi (entry->d_name);

                if (pid <= 0)
                    continue;

                const auto folder = "/proc/" + std::string (entry->d_name);
                std::ifstream stat (folder + "/stat");
                std::string text;
                std::getline (stat, text);
                const auto open = text.find ('('), close = text.rfind (')');

                if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
                    continue;

                std::istringstream rest (text.substr (close + 2));
                char state = 0;
                int parent = 0;
                rest >> state >> parent;

                // The kernel keeps 15 characters of the name ("WebKitWebProces").
                const auto name = text.substr (open + 1, close - open - 1);

                if (parent == getpid() && state != 'Z' && name.rfind ("WebKitWebProc", 0) == 0)
                    found.push_back ({ pid, name, residentKiBOf (folder + "/status") });
            }

            closedir (proc);
        }

        return found;
    }

    std::string describe (const std::vector<Child>& children)
    {
        std::string text;

        for (auto& c : children)
            text += "  " + std::to_string (c.pid) + " " + c.name + ", " + std::to_string (c.residentKiB / 1024) + " MB resident\n";

        return text;
    }

    struct Editor
    {
        TestHost host;
        std::unique_ptr<Instance> instance = std::make_unique<Instance> (host);
        X11HostWindow window;
        const clap_plugin_gui_t* gui = nullptr;
    };

    struct WebProcessLifetimeTest : testing::TestWithParam<int>
    {
        std::vector<std::unique_ptr<Editor>> editors;

        // Every instance's share of the host's loop in turn, until the
        // condition holds; the limit only stops a broken build from hanging.
        bool runUntil (const std::function<bool()>& condition, std::chrono::seconds limit)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (! condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;

                for (auto& e : editors)
                    if (e->instance != nullptr && e->instance->plugin != nullptr)
                        e->host.runMainLoop (e->instance->plugin, 2);
            }

            return true;
        }
    };
}

TEST_P (WebProcessLifetimeTest, NoPageProcessStaysOnceTheHostHasRemovedThePlugIn)
{
    const int count = GetParam();
    const auto residentBefore = residentKiBOf ("/proc/self/status");

    for (int i = 0; i < count; ++i)
    {
        auto e = std::make_unique<Editor>();
        ASSERT_TRUE (e->window.isOpen()) << "no X display";
        ASSERT_NE (e->instance->plugin, nullptr) << builtPlugin().error();
        e->window.keepChildImages();
        e->gui = e->instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
        ASSERT_NE (e->gui, nullptr);
        clap_window_t parent {};
        parent.api = CLAP_WINDOW_API_X11;
        parent.x11 = e->window.id();
        ASSERT_TRUE (e->gui->create (e->instance->plugin, CLAP_WINDOW_API_X11, false));
        ASSERT_TRUE (e->gui->set_parent (e->instance->plugin, &parent));
        e->gui->show (e->instance->plugin);
        editors.push_back (std::move (e));
    }

    // Every editor shows its page, so every page has its process.
    const bool allShown = runUntil ([&]
    {
        for (auto& e : editors)
        {
            const auto children = e->window.children();

            if (children.empty() || ! showsThePage (e->window.imageOf (children.front())))
                return false;
        }

        return true;
    }, std::chrono::seconds (120));

    ASSERT_TRUE (allShown) << "not every editor showed its page";
    const auto open = webProcesses();
    EXPECT_GE (open.size(), size_t (count)) << describe (open);

    // The host removes the plug-in in one go: every editor closed, every
    // instance destroyed, and the plug-in's loop is never run again.
    for (auto& e : editors)
        e->gui->destroy (e->instance->plugin);

    for (auto& e : editors)
        e->instance.reset();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

    while (! webProcesses().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

    const auto left = webProcesses();
    EXPECT_TRUE (left.empty()) << "page processes left after the last editor closed:\n" << describe (left);

    std::printf ("host resident memory before the first of %d editors: %ld MB; after the last: %ld MB;"
                 " with them open, %zu page processes\n",
                 count, residentBefore / 1024, residentKiBOf ("/proc/self/status") / 1024, open.size());
}

INSTANTIATE_TEST_SUITE_P (Editors, WebProcessLifetimeTest, testing::Values (1, 16));
