/*
 * Implements the kit's text helpers: positions for error reports, UTF-8 decoding, checking and
 * encoding, locale-independent float formatting, and ASCII trimming and lower-casing. decodeUTF8
 * is the shared structural decoder: findInvalidUTF8Data calls it at each non-ASCII byte, and
 * decodeWellFormedUTF8 adds checks on its result. Both floatToString overloads share one template
 * that rewrites std::to_chars' shortest scientific output into plain or exponent notation.
 */
#include "kit/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace kit::text
{

std::string LineAndColumn::toString() const
{
    if (! isValid())
        return {};

    return std::to_string (line) + ":" + std::to_string (column);
}

static bool isContinuationByte (uint8_t b)   { return (b & 0xc0) == 0x80; }

LineAndColumn findLineAndColumn (std::string_view text, size_t byteOffset)
{
    byteOffset = std::min (byteOffset, text.size());

    LineAndColumn result { 1, 1 };

    for (size_t i = 0; i < byteOffset; ++i)
    {
        auto b = static_cast<uint8_t> (text[i]);

        if (b == '\n')
        {
            ++result.line;
            result.column = 1;
        }
        else if (! isContinuationByte (b))
        {
            // Only ASCII and lead bytes move the column, so "é" (C3 A9) counts once; a stray byte
            // such as 0xFF also counts as one character.
            ++result.column;
        }
    }

    return result;
}

int32_t decodeUTF8 (std::string_view text, size_t& pos)
{
    // The caller guarantees pos < text.size(); this read is not checked.
    auto lead = static_cast<uint8_t> (text[pos]);

    if (lead < 0x80)
    {
        ++pos;
        return lead;
    }

    size_t numExtra;
    uint32_t codePoint;

    // 0x80-0xBF are continuation bytes and 0xF8-0xFF begin no valid sequence, so both are refused
    // with a one-byte advance.
    if (lead < 0xc0)       { ++pos; return -1; }
    else if (lead < 0xe0)  { numExtra = 1; codePoint = lead & 0x1fu; }
    else if (lead < 0xf0)  { numExtra = 2; codePoint = lead & 0x0fu; }
    else if (lead < 0xf8)  { numExtra = 3; codePoint = lead & 0x07u; }
    else                   { ++pos; return -1; }

    // The lead needs numExtra bytes after it: "\xE2\x82" at pos 0 has 2 - 0 <= 2 and is refused.
    if (text.size() - pos <= numExtra)
    {
        ++pos;
        return -1;
    }

    for (size_t i = 1; i <= numExtra; ++i)
    {
        auto b = static_cast<uint8_t> (text[pos + i]);

        if (! isContinuationByte (b))
        {
            ++pos;
            return -1;
        }

        // Each continuation adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        codePoint = (codePoint << 6) | (b & 0x3fu);
    }

    // Only four-byte forms can exceed U+10FFFF (F7 BF BF BF decodes to 0x1FFFFF); overlong forms
    // and surrogates get through here.
    if (codePoint > 0x10ffff)
    {
        ++pos;
        return -1;
    }

    pos += numExtra + 1;
    return static_cast<int32_t> (codePoint);
}

int32_t decodeWellFormedUTF8 (std::string_view text, size_t& pos)
{
    auto start = pos;
    auto codePoint = decodeUTF8 (text, pos);

    if (codePoint < 0)
        return -1;

    // The length of the shortest encoding: C0 80 decodes to 0 in two bytes, but 0 needs one, so it
    // is refused.
    size_t shortestLength = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;

    if (pos - start != shortestLength || (codePoint >= 0xd800 && codePoint <= 0xdfff))
    {
        // Resetting to one past the start matches decodeUTF8's one-byte advance on error rather
        // than skipping the whole sequence.
        pos = start + 1;
        return -1;
    }

    return codePoint;
}

size_t findInvalidUTF8Data (std::string_view text)
{
    size_t pos = 0;

    while (pos < text.size())
    {
        // A fast path over runs of plain ASCII, which is nearly all of any JSON text.
        if (static_cast<uint8_t> (text[pos]) < 0x80)
        {
            ++pos;
            continue;
        }

        auto start = pos;

        // A valid sequence moves pos past itself; the first failure ends the scan and returns
        // where it began.
        if (decodeUTF8 (text, pos) < 0)
            return start;
    }

    return std::string_view::npos;
}

void appendUTF8 (std::string& dest, uint32_t c)
{
    if (c < 0x80)
    {
        dest += static_cast<char> (c);
    }
    else if (c < 0x800)
    {
        // The lead's high bits give the length and each continuation carries six bits: U+00E9
        // becomes C3 A9.
        dest += static_cast<char> (0xc0 | (c >> 6));
        dest += static_cast<char> (0x80 | (c & 0x3f));
    }
    else if (c < 0x10000)
    {
        dest += static_cast<char> (0xe0 | (c >> 12));
        dest += static_cast<char> (0x80 | ((c >> 6) & 0x3f));
        dest += static_cast<char> (0x80 | (c & 0x3f));
    }
    else
    {
        dest += static_cast<char> (0xf0 | ((c >> 18) & 0x07));
        dest += static_cast<char> (0x80 | ((c >> 12) & 0x3f));
        dest += static_cast<char> (0x80 | ((c >> 6) & 0x3f));
        dest += static_cast<char> (0x80 | (c & 0x3f));
    }
}

namespace
{
    // Cuts `digits` to at most maxDigits (when maxDigits > 0) and then drops trailing zeros.
    void trimFraction (std::string& digits, int maxDigits)
    {
        // Cutting comes before dropping zeros: "1000001" with maxDigits 3 becomes "100", then "1".
        if (maxDigits > 0 && digits.size() > static_cast<size_t> (maxDigits))
            digits.resize (static_cast<size_t> (maxDigits));

        while (! digits.empty() && digits.back() == '0')
            digits.pop_back();
    }

    template <typename FloatType>
    std::string formatFloat (FloatType value, int maxDecimalPlaces, bool omitPointIfWhole)
    {
        if (std::isnan (value))
            return "nan";

        if (std::isinf (value))
            return value > 0 ? "inf" : "-inf";

        // The shortest round-trip digits, in scientific form: "-d.ddde+XX". std::to_chars
        // never looks at the locale, unlike printf and the streams.
        char buffer[64];
        // Without a precision, to_chars gives the shortest round-trip digits for the argument's
        // own type, so 0.1f gives "1e-01", not the double's longer expansion.
        auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::scientific);
        std::string_view sci (buffer, static_cast<size_t> (result.ptr - buffer));

        std::string out;

        // The sign is moved to the output first, so -0.0 ("-0e+00") comes out as "-0.0".
        if (! sci.empty() && sci.front() == '-')
        {
            out += '-';
            sci.remove_prefix (1);
        }

        // The mantissa digits are gathered without the point: "4.41e+04" gives digits "441" and
        // exponent 4.
        auto ePos = sci.find ('e');
        std::string digits;

        for (auto c : sci.substr (0, ePos))
            if (c != '.')
                digits += c;

        int exponent = 0;
        auto expText = sci.substr (ePos + 1);

        if (! expText.empty() && expText.front() == '+')
            expText.remove_prefix (1);

        std::from_chars (expText.data(), expText.data() + expText.size(), exponent);

        // For plain notation with exponent >= 0, the integer part takes exponent + 1 digits,
        // zero-padded: 44100 gives "44100" and, with no fraction, "44100.0".
        if (exponent >= -6 && exponent < 21)
        {
            std::string integerPart, fraction;

            if (exponent >= 0)
            {
                auto numIntegerDigits = static_cast<size_t> (exponent) + 1;
                integerPart = digits.substr (0, numIntegerDigits);
                integerPart.resize (numIntegerDigits, '0');

                if (digits.size() > numIntegerDigits)
                    fraction = digits.substr (numIntegerDigits);
            }
            else
            {
                integerPart = "0";
                // A negative exponent puts -exponent - 1 zeros before the digits: 1.5e-03 gives
                // fraction "0015", so "0.0015".
                fraction = std::string (static_cast<size_t> (-exponent - 1), '0') + digits;
            }

            trimFraction (fraction, maxDecimalPlaces);
            out += integerPart;

            if (! fraction.empty())
                out += "." + fraction;
            else if (! omitPointIfWhole)
                out += ".0";

            return out;
        }

        // In exponent form, maxDecimalPlaces cuts the mantissa digits as well; std::to_string
        // drops the '+' and leading zeros, so 1.5e+21 becomes "1.5e21".
        auto fraction = digits.substr (1);
        trimFraction (fraction, maxDecimalPlaces);
        out += digits.front();

        if (! fraction.empty())
            out += "." + fraction;

        out += "e" + std::to_string (exponent);
        return out;
    }
}

std::string floatToString (double value, int maxDecimalPlaces, bool omitPointIfWhole)
{
    return formatFloat (value, maxDecimalPlaces, omitPointIfWhole);
}

std::string floatToString (float value, int maxDecimalPlaces, bool omitPointIfWhole)
{
    return formatFloat (value, maxDecimalPlaces, omitPointIfWhole);
}

//==============================================================================
std::string_view trim (std::string_view s) noexcept
{
    // The range covers tab, line feed, vertical tab, form feed and carriage return, compared as
    // plain bytes.
    auto isSpace = [] (char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };

    while (! s.empty() && isSpace (s.front()))  s.remove_prefix (1);
    while (! s.empty() && isSpace (s.back()))   s.remove_suffix (1);
    return s;
}

std::string toLowerCase (std::string_view s)
{
    std::string result (s);

    // Bytes of multi-byte UTF-8 are all 0x80 or above, so they pass through unchanged.
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');

    return result;
}

} // namespace kit::text
