#pragma once

// Lenient readers for values that come from outside: the members of view
// requests, manifest fields and endpoint annotations. Every reader here gives a
// default instead of throwing when a member is absent, of another kind, or a
// string the value cannot resolve (no string dictionary).

#include "kit/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace trel::client_values
{

/// The text of a string value; nothing for any other kind or an unreadable string.
inline std::optional<std::string_view> readString (const kit::value::ValueView& v)
{
    if (! v.isString())
        return {};

    try
    {
        return v.getString();
    }
    catch (const kit::value::Error&)
    {
        return {};
    }
}

/// The member's text when it is a string, else the empty text.
inline std::string readText (const kit::value::ValueView& message, std::string_view member)
{
    return std::string (readString (message[member]).value_or (std::string_view()));
}

/// The decimal number at the start of a text (after leading white space), as
/// the longest prefix that reads as one; nothing when there is none.
inline std::optional<double> parseLeadingNumber (std::string_view text)
{
    size_t start = 0;

    while (start < text.size() && (text[start] == ' ' || (text[start] >= '\t' && text[start] <= '\r')))
        ++start;

    if (start < text.size() && text[start] == '+')
        ++start;

    double result = 0;
    auto [end, error] = std::from_chars (text.data() + start, text.data() + text.size(), result);

    if (error == std::errc::result_out_of_range)
        return {};

    if (error != std::errc() || end == text.data() + start)
        return {};

    return result;
}

/// The numeric reading of a value: numbers of any width, booleans as 0 or 1,
/// and text that begins with a number. Nothing for anything else (void,
/// non-numeric text, containers) and for NaN.
inline std::optional<double> readNumber (const kit::value::ValueView& v)
{
    std::optional<double> result;

    if (v.isInt() || v.isFloat())
        result = v.get<double>();
    else if (v.isBool())
        result = v.getBool() ? 1.0 : 0.0;
    else if (auto text = readString (v))
        result = parseLeadingNumber (*text);

    if (result && std::isnan (*result))
        return {};

    return result;
}

/// readNumber, saturated into an integer type, or the default.
template <typename Int>
Int readInteger (const kit::value::ValueView& v, Int defaultValue)
{
    auto n = readNumber (v);

    if (! n)
        return defaultValue;

    constexpr auto lo = static_cast<double> (std::numeric_limits<Int>::min());
    constexpr auto hi = static_cast<double> (std::numeric_limits<Int>::max());

    if (*n <= lo)  return std::numeric_limits<Int>::min();
    if (*n >= hi)  return std::numeric_limits<Int>::max();
    return static_cast<Int> (*n);
}

/// A flag: a bool as itself, a number when non-zero, the text "true" or a text
/// that begins (after white space, as strtol reads it) with a non-zero integer.
/// Anything else gives the default.
inline bool readFlag (const kit::value::ValueView& v, bool defaultValue)
{
    if (v.isBool())
        return v.getBool();

    if (v.isInt() || v.isFloat())
        return v.get<double>() != 0;

    if (auto text = readString (v))
    {
        if (*text == "true")
            return true;

        auto digits = *text;

        while (! digits.empty() && (digits.front() == ' ' || (digits.front() >= '\t' && digits.front() <= '\r')))
            digits.remove_prefix (1);

        if (! digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix (1);

        if (digits.empty() || digits.front() < '0' || digits.front() > '9')
            return defaultValue;

        for (auto c : digits)
        {
            if (c < '0' || c > '9')
                break;

            if (c != '0')
                return true;
        }

        return false;
    }

    return defaultValue;
}

} // namespace trel::client_values
