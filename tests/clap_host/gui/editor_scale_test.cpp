// veltane-clap's editor at a host's scale, as the host's window shows it: the
// page is drawn at the scale too, so it fills the scaled window rather than
// its top-left corner; and what GTK and a desktop scale by themselves
// (GDK_SCALE, a desktop's window scale and Xft/DPI) leaves the page as it is.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"
#include "clap_host/gui/support/loop_host.h"

#include "common/own_x_server.h"
#include "common/run_again.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "common/xsettings_owner.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

using namespace clap_test;

namespace
{
    struct Counts
    {
        int panel = 0, accent = 0, area = 0;

        void add (uint32_t p)   { panel += isGroupPanel (p); accent += isAccent (p); ++area; }
    };

    struct Look
    {
        Counts bottomRightQuarter, bottomPadding;

        // The page fills the window at the right zoom: the right half of the
        // wobble group and the texture group, knobs and all, reach into the
        // bottom-right quarter, and the view's 20 px padding below the groups
        // is clear of them. Drawn unscaled, the quarter stays black; drawn at
        // the wrong zoom, the groups run through the bottom padding.
        bool fillsTheWindow() const
        {
            return bottomRightQuarter.panel > bottomRightQuarter.area / 5 && bottomRightQuarter.accent > 0
                && bottomPadding.panel < bottomPadding.area / 100;
        }
    };

    Look lookAt (const X11HostWindow::Image& image, double scale)
    {
        Look look;

        for (int y = image.height / 2; y < image.height; ++y)
            for (int x = image.width / 2; x < image.width; ++x)
                look.bottomRightQuarter.add (image.at (x, y));

        for (int y = image.height - static_cast<int> (15 * scale); y < image.height - static_cast<int> (5 * scale); ++y)
            for (int x = 0; x < image.width; ++x)
                look.bottomPadding.add (image.at (x, y));

        return look;
    }
    // An editor open in the host's window, until destroyed.
    struct OpenEditor
    {
        OpenEditor (TestHost& h, Instance& i, X11HostWindow& w) : host (h), instance (i), window (w)
        {
            if (window.isOpen() && instance.plugin != nullptr)
            {
                gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
                open();
            }
        }

        ~OpenEditor() { close(); }

        void open()
        {
            parent.api = CLAP_WINDOW_API_X11;
            parent.x11 = window.id();
            isOpen = gui != nullptr && gui->create (instance.plugin, CLAP_WINDOW_API_X11, false)
                       && gui->set_parent (instance.plugin, &parent);
        }

        void close()
        {
            if (gui != nullptr && isOpen)
            {
                gui->destroy (instance.plugin);
                host.runMainLoop (instance.plugin, 30);
            }

            isOpen = false;
        }

        // Waits for the editor's window to show the page filling it at a
        // scale, and gives what it shows.
        X11HostWindow::Image waitForPageFilling (double scale)
        {
            // The page appears once WebKit has loaded and drawn it, which
            // takes a while on a busy machine; a page left at its unscaled
            // size leaves the quarter black however long it is given.
            X11HostWindow::Image image;
            Look look;
            const int width = static_cast<int> (std::lround (715 * scale)), height = static_cast<int> (std::lround (400 * scale));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);

            while (std::chrono::steady_clock::now() < deadline)
            {
                host.runMainLoop (instance.plugin, 100);
                auto children = window.children();
                EXPECT_EQ (children.size(), 1u);

                if (children.size() != 1)
                    return {};

                auto previous = image;
                image = window.imageOf (children.front());

                // Filling the window, and drawn to the end: the same twice.
                if (image.width == width && image.height == height)
                {
                    look = lookAt (image, scale);

                    if (look.fillsTheWindow() && image == previous)
                        break;
                }
            }

            EXPECT_EQ (image.width, width);
            EXPECT_EQ (image.height, height);
            const auto& quarter = look.bottomRightQuarter;
            EXPECT_GT (quarter.panel, quarter.area / 5) << "the groups' panels do not reach the bottom-right quarter";
            EXPECT_GT (quarter.accent, 0) << "no knob is drawn in the bottom-right quarter";
            EXPECT_LT (look.bottomPadding.panel, look.bottomPadding.area / 100) << "the groups run through the bottom padding";
            return image;
        }

        TestHost& host;
        Instance& instance;
        X11HostWindow& window;
        const clap_plugin_gui_t* gui = nullptr;
        clap_window_t parent {};
        bool isOpen = false;
    };

    // The host's window with the editor open in it.
    struct EditorInHostWindow
    {
        X11HostWindow window { 1500, 900 };
        bool keepsImages = window.isOpen() && window.keepChildImages();
        TestHost host;
        Instance instance { host };
        OpenEditor editor { host, instance, window };

        /// Why the editor cannot be looked at; empty when it can.
        std::string problem() const
        {
            if (! window.isOpen())          return "no X display";
            if (! keepsImages)              return "the X server cannot keep window images";
            if (instance.plugin == nullptr) return builtPlugin().error();
            if (! editor.isOpen)            return "the editor did not open";
            return {};
        }

        /// What the editor shows once the page fills it at the host's scale.
        X11HostWindow::Image showAt (double scale)
        {
            EXPECT_TRUE (editor.gui->set_scale (instance.plugin, scale));
            return editor.waitForPageFilling (scale);
        }
    };

    constexpr const char* imagesFolderVariable = "VELTANE_EDITOR_IMAGES";
    constexpr const char* hostRunsGtkVariable = "VELTANE_HOST_RUNS_GTK";
    constexpr const char* desktopVariable = "VELTANE_DESKTOP";

    // The desktops a child publishes on its display before the host or the
    // plug-in connects to it, by the name the parent passes in desktopVariable.
    const veltane::test::DesktopSettings* desktopNamed (std::string_view name)
    {
        static const veltane::test::DesktopSettings gnome = veltane::test::gnomeAt200Percent(),
                                                    xftDpi = veltane::test::xftDpi192Alone();
        return name == "gnome" ? &gnome : name == "xft-dpi" ? &xftDpi : nullptr;
    }
}

TEST (EditorScale, ThePageFillsTheEditorAtTheHostsScale)
{
    EditorInHostWindow session;
    ASSERT_EQ (session.problem(), "");

    for (double scale : { 2.0, 1.0, 1.5, 2.0 })
    {
        SCOPED_TRACE (scale);
        session.showAt (scale);
    }

    // The next editor opens at the scale the host set before.
    SCOPED_TRACE ("reopened");
    session.editor.close();
    session.editor.open();
    ASSERT_TRUE (session.editor.isOpen);
    session.editor.waitForPageFilling (2.0);
}

// GTK scales its windows by GDK_SCALE (or a desktop's
// Gdk/WindowScalingFactor), and WebKit its pages by GTK's font resolution (a
// desktop's Xft/DPI over 96), on top of the page's zoom: the page must look
// the same with them as without, at every scale of the host, in a host that
// runs GTK itself as in one that does not. GTK reads these settings once per
// process, so each runs in a process of its own, which leaves its images in
// a folder for this one to compare. A desktop's settings reach every GTK
// client of a display, so a process that publishes them has an X server of
// its own.
TEST (EditorScale, ThePageLooksTheSameUnderGtkAndDesktopScales)
{
    const std::vector<double> hostScales { 1.0, 1.5, 2.0 };

    if (const char* folder = std::getenv (imagesFolderVariable))
    {
        // Published before anything else connects, as a desktop's settings
        // daemon runs before its applications start, and kept until the end.
        std::unique_ptr<Display, int (*) (Display*)> desktop (nullptr, XCloseDisplay);

        if (const char* name = std::getenv (desktopVariable))
        {
            desktop.reset (XOpenDisplay (nullptr));
            ASSERT_NE (desktop, nullptr);
            ASSERT_NE (desktopNamed (name), nullptr) << name;
            ASSERT_TRUE (veltane::test::publishXSettings (desktop.get(), desktopNamed (name)->settings));
        }

        // A host built on GTK has initialised it before any plug-in: its
        // windows' scale and its font resolution are the host's, and the
        // plug-in's zoom allows for them.
        const bool hostRunsGtk = std::getenv (hostRunsGtkVariable) != nullptr;
        auto hostFontResolution = []
        {
            gint dpi = 0;
            g_object_get (gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
            return dpi;
        };
        gint hostDpi = 0;

        if (hostRunsGtk)
        {
            ASSERT_TRUE (gtk_init_check (nullptr, nullptr));
            hostDpi = hostFontResolution();
        }

        EditorInHostWindow session;
        ASSERT_EQ (session.problem(), "");

        for (double scale : hostScales)
        {
            SCOPED_TRACE (scale);
            ASSERT_TRUE (session.showAt (scale).save (std::filesystem::path (folder) / std::to_string (scale)));
        }

        // The host's own GTK keeps the font resolution the desktop gave it.
        if (hostRunsGtk)
        {
            EXPECT_EQ (hostFontResolution(), hostDpi);
        }

        return;
    }

    const auto self = std::string (::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name())
                    + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string pattern = (std::filesystem::temp_directory_path() / "veltane-scale-XXXXXX").string();
    ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
    const std::filesystem::path folder (pattern);

    // GTK at scale 1, at GDK_SCALE=2 in a host without GTK (whose GTK is the
    // plug-in's alone) and in a host that runs GTK itself, and each of these
    // in both: GNOME's desktop at 200 % (a window scale of 2, Xft/DPI 192
    // and the unscaled DPI 96), and a desktop that publishes Xft/DPI 192 alone.
    const auto gtkHost = std::string (hostRunsGtkVariable) + "=1";
    struct Run { const char* name; std::vector<std::string> environment; const char* desktop = nullptr; };
    const std::vector<Run> runs { { "plain", { "GDK_SCALE=1" } },
                                  { "scaled", { "GDK_SCALE=2" } },
                                  { "scaled-gtk-host", { "GDK_SCALE=2", gtkHost } },
                                  { "gnome", { "GDK_SCALE" }, "gnome" },
                                  { "gnome-gtk-host", { "GDK_SCALE", gtkHost }, "gnome" },
                                  { "xft-dpi", { "GDK_SCALE" }, "xft-dpi" },
                                  { "xft-dpi-gtk-host", { "GDK_SCALE", gtkHost }, "xft-dpi" } };

    for (auto& run : runs)
    {
        std::filesystem::create_directory (folder / run.name);
        auto environment = run.environment;
        environment.push_back (std::string (imagesFolderVariable) + "=" + (folder / run.name).string());
        std::optional<veltane::test::OwnXServer> server;

        if (run.desktop != nullptr)
        {
            server.emplace ("1600x1000x24");
            ASSERT_NE (server->displayName(), "") << "Xvfb did not start";
            environment.push_back ("DISPLAY=" + server->displayName());
            environment.push_back (std::string (desktopVariable) + "=" + run.desktop);
        }

        EXPECT_TRUE (veltane::test::runThisProgramAgain (self, environment)) << "the editor " << run.name << " failed (see above)";
    }

    for (double scale : hostScales)
    {
        SCOPED_TRACE ("host scale " + std::to_string (scale));
        const auto plain = veltane::test::PixelImage::load (folder / "plain" / std::to_string (scale));
        ASSERT_FALSE (plain.isEmpty());

        for (auto* name : { "scaled", "scaled-gtk-host", "gnome", "gnome-gtk-host", "xft-dpi", "xft-dpi-gtk-host" })
        {
            SCOPED_TRACE (name);
            const auto scaled = veltane::test::PixelImage::load (folder / name / std::to_string (scale));
            ASSERT_FALSE (scaled.isEmpty());
            EXPECT_EQ (scaled.width, plain.width);
            EXPECT_EQ (scaled.height, plain.height);

            // Allows for text smoothing that may differ at an edge; a page
            // drawn at another size differs almost everywhere.
            const auto differing = scaled.shareDifferingFrom (plain, 24);
            std::printf ("host scale %.1f, %s: %.4f %% of the pixels differ from GTK scale 1\n", scale, name, differing * 100.0);

            // In a host's own GTK at a window scale of 2 (GDK_SCALE, or the
            // desktop's), the page is drawn at GTK's scale 2 and a zoom of
            // the host's scale over 2: at host scale 2 the same page, its text
            // smoothed for twice the pixels. Below that the zoom is under 1,
            // where WebKit raises small text to its minimum size; there only
            // the page's size and fill are checked (in the child). Everywhere
            // else, the page is the one drawn without the setting.
            const std::string_view run (name);

            if (run != "scaled-gtk-host" && run != "gnome-gtk-host")
            {
                EXPECT_LT (differing, 0.005);
            }
            else if (scale >= 2.0)
            {
                EXPECT_LT (differing, 0.03);
            }
        }
    }

    std::filesystem::remove_all (folder);
}
