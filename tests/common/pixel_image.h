// What a window showed, as 0xRRGGBB pixels row by row, and the comparisons the
// display tests make between two such images.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace veltane::test
{

struct PixelImage
{
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;

    uint32_t at (int x, int y) const { return pixels[static_cast<size_t> (y * width + x)]; }
    bool isEmpty() const { return pixels.empty(); }

    bool operator== (const PixelImage&) const = default;

    /// Half the size, each pixel the mean of the four it covers.
    PixelImage halved() const
    {
        PixelImage half { width / 2, height / 2, {} };
        half.pixels.reserve (static_cast<size_t> (half.width * half.height));

        for (int y = 0; y < half.height; ++y)
        {
            for (int x = 0; x < half.width; ++x)
            {
                uint32_t mean = 0;

                for (int shift : { 16, 8, 0 })
                {
                    uint32_t sum = 0;

                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx)
                            sum += (at (2 * x + dx, 2 * y + dy) >> shift) & 0xff;

                    mean |= ((sum + 2) / 4) << shift;
                }

                half.pixels.push_back (mean);
            }
        }

        return half;
    }

    /// The share (0 to 1) of pixels in which some colour channel differs from
    /// the other image's by more than `tolerance`; 1 for images of different
    /// sizes.
    double shareDifferingFrom (const PixelImage& other, int tolerance) const
    {
        if (width != other.width || height != other.height || pixels.empty())
            return 1.0;

        size_t differing = 0;

        for (size_t i = 0; i < pixels.size(); ++i)
        {
            for (int shift : { 16, 8, 0 })
            {
                const int a = static_cast<int> ((pixels[i] >> shift) & 0xff);
                const int b = static_cast<int> ((other.pixels[i] >> shift) & 0xff);

                if (std::abs (a - b) > tolerance)
                {
                    ++differing;
                    break;
                }
            }
        }

        return static_cast<double> (differing) / static_cast<double> (pixels.size());
    }

    /// As a plain file (width, height, pixels), for a process that compares
    /// it with another process's image.
    bool save (const std::filesystem::path& file) const
    {
        std::ofstream out (file, std::ios::binary);
        out.write (reinterpret_cast<const char*> (&width), sizeof (width));
        out.write (reinterpret_cast<const char*> (&height), sizeof (height));
        out.write (reinterpret_cast<const char*> (pixels.data()), static_cast<std::streamsize> (pixels.size() * sizeof (uint32_t)));
        return out.good();
    }

    static PixelImage load (const std::filesystem::path& file)
    {
        PixelImage image;
        std::ifstream in (file, std::ios::binary);
        in.read (reinterpret_cast<char*> (&image.width), sizeof (image.width));
        in.read (reinterpret_cast<char*> (&image.height), sizeof (image.height));

        if (! in || image.width <= 0 || image.height <= 0 || image.width > 20000 || image.height > 20000)
            return {};

        image.pixels.resize (static_cast<size_t> (image.width) * static_cast<size_t> (image.height));
        in.read (reinterpret_cast<char*> (image.pixels.data()), static_cast<std::streamsize> (image.pixels.size() * sizeof (uint32_t)));
        return in ? image : PixelImage {};
    }
};

} // namespace veltane::test
