// veltane-clap's editor at a host's scale, as the host's window shows it: the
// page is drawn at the scale too, so it fills the scaled window rather than
// its top-left corner.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"
#include "clap_host/gui/support/loop_host.h"

#include <gtest/gtest.h>

#include <chrono>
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
}

TEST (EditorScale, ThePageFillsTheEditorAtTheHostsScale)
{
    X11HostWindow window (1500, 900);
    ASSERT_TRUE (window.isOpen()) << "no X display";
    ASSERT_TRUE (window.keepChildImages()) << "the X server cannot keep window images";

    TestHost host;
    Instance instance (host);
    ASSERT_NE (instance.plugin, nullptr) << builtPlugin().error();
    const auto* gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    ASSERT_NE (gui, nullptr);

    ASSERT_TRUE (gui->create (instance.plugin, CLAP_WINDOW_API_X11, false));
    clap_window_t parent {};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = window.id();
    ASSERT_TRUE (gui->set_parent (instance.plugin, &parent));

    // Waits for the editor's window to show the page filling it at a scale.
    auto expectFilledAt = [&] (double scale)
    {
        // The page appears once WebKit has loaded and drawn it, which takes a
        // while on a busy machine; a page left at its unscaled size leaves the
        // quarter black however long it is given.
        X11HostWindow::Image image;
        Look look;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);

        while (std::chrono::steady_clock::now() < deadline)
        {
            host.runMainLoop (instance.plugin, 100);
            auto children = window.children();
            ASSERT_EQ (children.size(), 1u);
            image = window.imageOf (children.front());

            if (image.width == static_cast<int> (715 * scale) && image.height == static_cast<int> (400 * scale))
            {
                look = lookAt (image, scale);

                if (look.fillsTheWindow())
                    break;
            }
        }

        EXPECT_EQ (image.width, static_cast<int> (715 * scale));
        EXPECT_EQ (image.height, static_cast<int> (400 * scale));
        const auto& quarter = look.bottomRightQuarter;
        EXPECT_GT (quarter.panel, quarter.area / 5) << "the groups' panels do not reach the bottom-right quarter";
        EXPECT_GT (quarter.accent, 0) << "no knob is drawn in the bottom-right quarter";
        EXPECT_LT (look.bottomPadding.panel, look.bottomPadding.area / 100) << "the groups run through the bottom padding";
    };

    for (double scale : { 2.0, 1.0, 2.0 })
    {
        SCOPED_TRACE (scale);
        ASSERT_TRUE (gui->set_scale (instance.plugin, scale));
        expectFilledAt (scale);
    }

    // The next editor opens at the scale the host set before.
    SCOPED_TRACE ("reopened");
    gui->destroy (instance.plugin);
    host.runMainLoop (instance.plugin, 30);
    ASSERT_TRUE (gui->create (instance.plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE (gui->set_parent (instance.plugin, &parent));
    expectFilledAt (2.0);

    gui->destroy (instance.plugin);
    host.runMainLoop (instance.plugin, 30);
}
