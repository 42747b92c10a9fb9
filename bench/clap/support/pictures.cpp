/*
 * Compares two window images pixel by pixel and writes one out as a binary PPM file. Both read
 * each pixel as a packed word whose bytes at bits 0, 8 and 16 are the colour channels.
 */
#include "support/pictures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace clap_bench
{
    size_t pixelsThatDiffer (const clap_test::X11HostWindow::Image& a, const clap_test::X11HostWindow::Image& b)
    {
        // Images of different sizes count as wholly different, so the larger pixel count is
        // returned. For example, 100x50 against 100x60 gives 6000.
        if (a.width != b.width || a.height != b.height)
            return std::max (a.pixels.size(), b.pixels.size());

        constexpr int tolerance = 2;
        size_t n = 0;

        for (size_t i = 0; i < a.pixels.size(); ++i)
            for (int shift : { 0, 8, 16 })
                if (std::abs (int ((a.pixels[i] >> shift) & 0xff) - int ((b.pixels[i] >> shift) & 0xff)) > tolerance)
                {
                    ++n;
                    break;
                }

        return n;
    }

    void writePicture (const clap_test::X11HostWindow::Image& image, const char* path)
    {
        // If the file cannot be opened, nothing is written and no error is reported.
        if (auto* f = std::fopen (path, "wb"))
        {
            std::fprintf (f, "P6\n%d %d\n255\n", image.width, image.height);

            for (auto p : image.pixels)
            {
                // Bits 16 to 23 go first in the file and bits 0 to 7 last. Each cast keeps only
                // the low byte of the shifted value.
                const unsigned char rgb[] = { static_cast<unsigned char> (p >> 16), static_cast<unsigned char> (p >> 8), static_cast<unsigned char> (p) };
                std::fwrite (rgb, 1, 3, f);
            }

            std::fclose (f);
        }
    }
}
