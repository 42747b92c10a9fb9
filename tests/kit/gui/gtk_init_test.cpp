// GTK initialisation for the browser views: retried after a failure (no
// display), idempotent once it worked, on the X11 backend, and without
// switching the process locale (which would change how the C library formats
// and reads numbers everywhere in the host).

#include "kit/web_view.h"

#include <gtest/gtest.h>

// After gtest: X11's headers define macros (None, Bool...) that clash with it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>
#include <string>

TEST (GtkInitialisation, RetriesAfterFailureThenSucceedsOnceKeepingTheLocale)
{
    const char* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const std::string savedDisplay = display;

    // A locale in the environment that GTK would switch to if allowed.
    setenv ("LC_ALL", "C.UTF-8", 1);
    ASSERT_NE (std::setlocale (LC_ALL, "C"), nullptr);

    unsetenv ("DISPLAY");
    unsetenv ("WAYLAND_DISPLAY");
    EXPECT_FALSE (kit::ui::ensureGtkInitialised());

    setenv ("DISPLAY", savedDisplay.c_str(), 1);
    EXPECT_TRUE (kit::ui::ensureGtkInitialised());
    EXPECT_TRUE (kit::ui::ensureGtkInitialised());

    auto* gdkDisplay = gdk_display_get_default();
    ASSERT_NE (gdkDisplay, nullptr);
    EXPECT_TRUE (GDK_IS_X11_DISPLAY (gdkDisplay));

    EXPECT_STREQ (std::setlocale (LC_NUMERIC, nullptr), "C");
    EXPECT_STREQ (std::setlocale (LC_ALL, nullptr), "C");
}
