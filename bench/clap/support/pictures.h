#pragma once

// Pictures of editor windows, as the benchmarks that check what a page shows
// compare and keep them.

#include "clap_host/gui/support/x11_host_window.h"

#include <cstddef>

namespace clap_bench
{
    /// Pixels that differ by more than the odd step of a colour channel (all
    /// of them when the sizes differ): two editors on the same values draw the
    /// shadows at the window's bottom a step apart in places, a knob on another
    /// value differs by far more.
    size_t pixelsThatDiffer (const clap_test::X11HostWindow::Image& a, const clap_test::X11HostWindow::Image& b);

    /// A picture as a PPM file (to look at when the pictures differ).
    void writePicture (const clap_test::X11HostWindow::Image& image, const char* path);
}
