// Pieces of settings documents that JUCE's XML reader would take too long or
// too deep to read, made to a given size (for the settings tests and the
// settings reading benchmark).
#pragma once

#include <cstddef>
#include <string>

namespace veltane::test
{

inline std::string repeated (const std::string& piece, size_t count)
{
    std::string text;
    text.reserve (piece.size() * count);

    for (size_t i = 0; i < count; ++i)
        text += piece;

    return text;
}

/// `levels` elements, each inside the one before; closed or not.
inline std::string nested (size_t levels, bool closed = true)
{
    return repeated ("<a>", levels) + (closed ? repeated ("</a>", levels) : std::string());
}

/// One element with `count` attributes, whose names go round `names`
/// different ones.
inline std::string withAttributes (size_t count, size_t names)
{
    std::string text = "<DEVICESETUP";

    for (size_t i = 0; i < count; ++i)
        text += " a" + std::to_string (i % names) + "=\"1\"";

    return text + "/>";
}

} // namespace veltane::test
