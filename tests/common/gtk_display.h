// Waits for GTK to reach the X display the tests were given.
#pragma once

#include "kit/web_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace veltane::test
{

// False without a display to use. The display is shared with every test
// running beside this one, and a server started without -noreset drops
// connections while it resets after its last client left, so GTK gets a
// generous time to connect; a display named but never reached fails the
// test.
inline bool haveDisplay()
{
    auto* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
        return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

    while (! kit::ui::ensureGtkInitialised())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << "cannot connect to the X display " << display;
            return false;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    return true;
}

} // namespace veltane::test
