// The automation the flood benchmarks send: a value for every parameter and block.
#pragma once

#include <cstdint>

namespace veltane::bench
{

// A fresh pseudo-random proportion (0 to 1) for every parameter and block.
inline double proportionFor (uint32_t block, uint32_t parameter)
{
    auto x = block * 2654435761u + parameter * 40503u + 12345u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<double> (x % 10007u) / 10006.0;
}

} // namespace veltane::bench
