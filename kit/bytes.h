#pragma once

// Reads and writes of plain values at any byte address: packed value data and
// queue records put values where their alignment is not guaranteed.

#include <cstring>
#include <type_traits>

namespace kit::bytes
{

template <typename T>
T readUnaligned (const void* source) noexcept
{
    static_assert (std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy (&v, source, sizeof (T));
    return v;
}

template <typename T>
void writeUnaligned (void* dest, T v) noexcept
{
    static_assert (std::is_trivially_copyable_v<T>);
    std::memcpy (dest, &v, sizeof (T));
}

} // namespace kit::bytes
