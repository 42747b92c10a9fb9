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

// Adds a value for every parameter in `infos` (CLAP parameter infos) to a
// block's input events (anything with addParamValue (time, id, value)).
template <typename Events, typename Infos>
void addValuesForBlock (Events& events, const Infos& infos, uint32_t block)
{
    for (uint32_t p = 0; p < infos.size(); ++p)
        events.addParamValue (0, infos[p].id, infos[p].min_value
                                 + proportionFor (block, p) * (infos[p].max_value - infos[p].min_value));
}

} // namespace veltane::bench
