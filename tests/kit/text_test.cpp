/*
 * Tests the kit::text helpers against fixed tables and randomised draws. They cover mapping a byte
 * offset to a 1-based line and character column, finding the first byte that breaks UTF-8
 * structure, and encoding and decoding code points with a lenient and a strict reader. They also
 * cover writing floating-point values as locale-independent shortest text with an optional cut on
 * decimals, and ASCII-only trimming and lower-casing. The float checks use std::to_chars and
 * std::from_chars both to read each text back bit for bit and to find the fewest digits an exact
 * text needs. LocaleGuard wraps the one test that changes the process locales.
 */
#include "kit/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <string>
#include <vector>

using kit::text::LineAndColumn;

namespace
{

//==============================================================================
struct PositionCase
{
    std::string text;
    // A byte offset into text, not a character index.
    size_t offset;
    // One-based line and column, where the column counts characters rather than bytes.
    LineAndColumn expected;
};

TEST (TextLineAndColumn, CountsLinesAndCharacters)
{
    const std::vector<PositionCase> cases
    {
        { "",                          0,  { 1, 1 } },
        { "abc",                       0,  { 1, 1 } },
        { "abc",                       2,  { 1, 3 } },
        { "abc",                       3,  { 1, 4 } },
        { "ab\ncd",                    3,  { 2, 1 } },
        { "ab\ncd",                    4,  { 2, 2 } },
        { "\n\n\nx",                   3,  { 4, 1 } },
        // Carriage returns are ordinary characters; only line feeds start lines.
        { "a\r\nb",                    1,  { 1, 2 } },
        { "a\r\nb",                    3,  { 2, 1 } },
        // Multi-byte characters count once each: euro (3 bytes), e-acute (2), emoji (4).
        { "\xe2\x82\xac" "x",          3,  { 1, 2 } },
        { "\xc3\xa9\xc3\xa9!",         4,  { 1, 3 } },
        { "\xf0\x9f\x8e\xb5" "ab",     5,  { 1, 3 } },
        { "\xe2\x82\xac\n\xe2\x82\xac" "x", 7, { 2, 2 } },
        // An offset past the end is clamped.
        { "ab",                       99,  { 1, 3 } },
    };

    for (auto& c : cases)
        EXPECT_EQ (kit::text::findLineAndColumn (c.text, c.offset), c.expected)
            << "text \"" << c.text << "\" offset " << c.offset;
}

TEST (TextLineAndColumn, ToString)
{
    EXPECT_EQ ((LineAndColumn { 3, 14 }).toString(), "3:14");
    // A default-constructed position is invalid and prints as an empty string rather than as
    // zeros.
    EXPECT_EQ (LineAndColumn().toString(), "");
    EXPECT_FALSE (LineAndColumn().isValid());
}

//==============================================================================
struct UTF8Case
{
    std::string text;
    size_t firstBadByte;   // npos: valid
};

TEST (TextUTF8, FindsFirstInvalidByte)
{
    // npos is the "no bad byte" answer, so a valid text and a failure at offset 0 stay distinct.
    constexpr auto valid = std::string_view::npos;

    // Each bad case gives the offset of the lead byte whose sequence fails, not the byte where the
    // failure is noticed. For example, in "x\xe2\x82" "a" the missing continuation is at offset 3,
    // but the expected answer is 1.
    const std::vector<UTF8Case> cases
    {
        { "",                                   valid },
        { "plain ascii {}[]",                   valid },
        { std::string ("a\0b", 3),              valid },
        { "\xc3\xa9",                           valid },   // U+00E9
        { "\xe2\x82\xac",                       valid },   // U+20AC
        { "\xf0\x9f\x8e\xb5",                   valid },   // U+1F3B5
        { "\xf4\x8f\xbf\xbf",                   valid },   // U+10FFFF, the last code point
        { "\x7f",                               valid },

        { "\x80",                               0 },       // continuation byte as a lead
        { "ab\xbf" "cd",                        2 },
        { "\xc3\xa9\xa9",                       2 },       // one continuation too many
        { "ab\xc3",                             2 },       // cut off by the end
        { "ab\xe2\x82",                         2 },
        { "\xf0\x9f\x8e",                       0 },
        { "\xc3" "a",                           0 },       // continuation missing
        { "x\xe2\x82" "a",                      1 },
        { "\xf8\x88\x80\x80\x80",               0 },       // 0xF8..0xFF never appear
        { "ok\xff",                             2 },
        { "\xfe",                               0 },
        { "\xf4\x90\x80\x80",                   0 },       // U+110000, beyond the range
        { "\xf7\xbf\xbf\xbf",                   0 },
        { "\xe2\x82\xac\xe2\x82",               3 },
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (kit::text::findInvalidUTF8Data (c.text), c.firstBadByte) << "case: " << testing::PrintToString (c.text);
        // isValidUTF8 must agree with findInvalidUTF8Data on every case, so the two cannot drift
        // apart.
        EXPECT_EQ (kit::text::isValidUTF8 (c.text), c.firstBadByte == valid);
    }
}

TEST (TextUTF8, EncodeDecodeRoundTrip)
{
    // The values sit on each side of every UTF-8 length boundary (one to two, two to three and
    // three to four bytes), plus zero and the highest code point.
    for (uint32_t codePoint : { 0x0u, 0x41u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0x20acu, 0xfffdu, 0xffffu,
                                0x10000u, 0x1f3b5u, 0x10ffffu })
    {
        std::string encoded;
        kit::text::appendUTF8 (encoded, codePoint);
        EXPECT_TRUE (kit::text::isValidUTF8 (encoded));

        size_t pos = 0;
        // decodeUTF8 advances pos past what it read, so a full round trip leaves pos at the end of
        // the encoding.
        EXPECT_EQ (kit::text::decodeUTF8 (encoded, pos), static_cast<int32_t> (codePoint));
        EXPECT_EQ (pos, encoded.size());
    }

    // An ill-formed sequence yields -1 and moves on by a single byte.
    std::string bad ("\xe2\x82" "a");
    size_t pos = 0;
    // The three bytes here are a lead, one continuation and a plain letter, and only the lead is
    // consumed.
    EXPECT_EQ (kit::text::decodeUTF8 (bad, pos), -1);
    EXPECT_EQ (pos, 1u);
}

// The structure check lets longer-than-needed forms and encoded surrogates
// pass; the strict reader refuses them a byte at a time, as it does every
// other ill-formed sequence.
TEST (TextUTF8, WellFormedDecodingRefusesOverlongFormsAndSurrogates)
{
    struct Case { std::string text; std::vector<int32_t> decoded; };

    // Ill-formed input yields one -1 per byte, so the number of -1 values equals the number of
    // bytes refused, and decoding picks up again at the next good byte, as the trailing 'a' shows.
    const std::vector<Case> cases
    {
        { "A",                          { 0x41 } },
        { std::string (1, '\0'),        { 0 } },
        { "\xc2\x80\xdf\xbf",           { 0x80, 0x7ff } },
        { "\xe0\xa0\x80\xed\x9f\xbf",   { 0x800, 0xd7ff } },
        { "\xee\x80\x80\xef\xbf\xbf",   { 0xe000, 0xffff } },
        { "\xf0\x90\x80\x80",           { 0x10000 } },
        { "\xf4\x8f\xbf\xbf",           { 0x10ffff } },

        { "\xc0\x80",                   { -1, -1 } },                // U+0000 in two bytes
        { "\xc1\xbf",                   { -1, -1 } },                // U+007F in two bytes
        { "\xe0\x80\x80",               { -1, -1, -1 } },
        { "\xe0\x9f\xbf",               { -1, -1, -1 } },            // U+07FF in three bytes
        { "\xf0\x80\x80\x80",           { -1, -1, -1, -1 } },
        { "\xf0\x8f\xbf\xbf",           { -1, -1, -1, -1 } },        // U+FFFF in four bytes
        { "\xed\xa0\x80",               { -1, -1, -1 } },            // a high surrogate
        { "\xed\xbf\xbf" "a",           { -1, -1, -1, 0x61 } },      // a low surrogate
        { "\xff\xe2\x82",               { -1, -1, -1 } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (testing::PrintToString (c.text));
        std::vector<int32_t> decoded;

        // The loop ends only because each call advances pos by at least one byte, even on -1.
        for (size_t pos = 0; pos < c.text.size();)
            decoded.push_back (kit::text::decodeWellFormedUTF8 (c.text, pos));

        EXPECT_EQ (decoded, c.decoded);
    }
}

//==============================================================================
TEST (TextFloatToString, DoubleTexts)
{
    // Plain notation is expected from 1e-6 up to just below 1e21, and exponent notation outside
    // that range. Whole numbers keep a ".0", negative zero keeps its sign, and non-finite values
    // print as nan, inf and -inf.
    const std::vector<std::pair<double, std::string>> cases
    {
        { 0.0,                      "0.0" },
        { -0.0,                     "-0.0" },
        { 1.0,                      "1.0" },
        { 6.0,                      "6.0" },
        { -24.0,                    "-24.0" },
        { 44100.0,                  "44100.0" },
        { 0.15,                     "0.15" },
        { 0.5,                      "0.5" },
        { 0.1 + 0.2,                "0.30000000000000004" },
        { 123456.789,               "123456.789" },
        { 1.0 / 3.0,                "0.3333333333333333" },
        { static_cast<double> (0.15f), "0.15000000596046448" },
        { 1e-6,                     "0.000001" },
        { 1.5e-6,                   "0.0000015" },
        { -2.5e-5,                  "-0.000025" },
        { 9.99e-7,                  "9.99e-7" },
        { 1e-7,                     "1e-7" },
        { 1.25e-300,                "1.25e-300" },
        { 1e20,                     "100000000000000000000.0" },
        { 123456789012345680000.0,  "123456789012345680000.0" },
        { 1e21,                     "1e21" },
        { 1.5e21,                   "1.5e21" },
        { -1.5e21,                  "-1.5e21" },
        { std::numeric_limits<double>::max(),        "1.7976931348623157e308" },
        { std::numeric_limits<double>::denorm_min(), "5e-324" },
        { std::numeric_limits<double>::quiet_NaN(),  "nan" },
        { std::numeric_limits<double>::infinity(),   "inf" },
        { -std::numeric_limits<double>::infinity(),  "-inf" },
    };

    for (auto& [value, expected] : cases)
        EXPECT_EQ (kit::text::floatToString (value), expected) << "value " << value;
}

TEST (TextFloatToString, FloatTextsAreShortestFor32Bits)
{
    // Floats are written with the fewest digits that identify the 32-bit value, so 0.15f gives
    // "0.15" here while its value widened to double gives "0.15000000596046448" above.
    const std::vector<std::pair<float, std::string>> cases
    {
        { 6.0f,       "6.0" },
        { 0.15f,      "0.15" },
        { 0.3f,       "0.3" },
        { 8000.0f,    "8000.0" },
        { -24.0f,     "-24.0" },
        { 0.0f,       "0.0" },
        { -0.0f,      "-0.0" },
        { 1e-6f,      "0.000001" },
        { 1e-7f,      "1e-7" },
        { 1.5e21f,    "1.5e21" },
        { 16777216.0f, "16777216.0" },
        { std::numeric_limits<float>::max(), "3.4028235e38" },
        { std::numeric_limits<float>::denorm_min(), "1e-45" },
        { std::numeric_limits<float>::quiet_NaN(), "nan" },
        { -std::numeric_limits<float>::infinity(), "-inf" },
    };

    for (auto& [value, expected] : cases)
        EXPECT_EQ (kit::text::floatToString (value), expected) << "value " << value;
}

TEST (TextFloatToString, DecimalPlaceLimitCutsWithoutRounding)
{
    struct Case { double value; int maxDecimals; bool omitPoint; std::string expected; };

    // Digits past the limit are cut, never rounded, so 0.999 becomes "0.99". Trailing zeros are
    // then dropped down to one digit, which omitPoint can remove too. A limit of 0 imposes no cut,
    // as "6.25" shows. In exponent form the limit applies to the mantissa.
    const std::vector<Case> cases
    {
        { 0.15,        1, false, "0.1" },
        { 2.0 / 3.0,   2, false, "0.66" },
        { 0.999,       2, false, "0.99" },
        { 2.50001,     2, false, "2.5" },     // "2.50" loses its trailing zero
        { 3.001,       2, false, "3.0" },     // ... but one digit stays
        { 3.001,       2, true,  "3" },
        { 6.0,         0, true,  "6" },
        { 6.0,         1, false, "6.0" },
        { 6.25,        0, true,  "6.25" },
        { -1.23456,    3, false, "-1.234" },
        { 1.23456e-9,  2, false, "1.23e-9" },
        { 1.23456e-9,  0, false, "1.23456e-9" },
    };

    for (auto& c : cases)
        EXPECT_EQ (kit::text::floatToString (c.value, c.maxDecimals, c.omitPoint), c.expected)
            << c.value << " max " << c.maxDecimals;

    // The float overload takes the same limit: its shortest text "0.15" is cut to "0.1".
    EXPECT_EQ (kit::text::floatToString (0.15f, 1), "0.1");
}

// The number of significant digits in a text written by floatToString.
size_t countSignificantDigits (const std::string& text)
{
    // Only the mantissa is counted, so "1.5e21" gives 2.
    auto mantissa = text.substr (0, text.find ('e'));
    std::string digits;

    for (auto c : mantissa)
        if (c >= '0' && c <= '9')
            digits += c;

    auto first = digits.find_first_not_of ('0');

    // An all-zero text such as "0.0" counts as one digit.
    if (first == std::string::npos)
        return 1;

    digits = digits.substr (first);

    // Plain texts of whole numbers carry zeros that only place the point.
    if (text.find ('e') == std::string::npos)
    {
        // Trailing zeros are stripped only when the text ends in ".0". For example, "16777216.0"
        // gives digits "167772160", then "16777216", so 8, while "0.15" keeps all of "15".
        auto point = text.find ('.');

        if (text.substr (point) == ".0")
            while (digits.size() > 1 && digits.back() == '0')
                digits.pop_back();
    }

    return digits.size();
}

// The fewest significant digits with which the value can be written so that it reads back exactly.
template <typename FloatType>
size_t minimumRoundTripDigits (FloatType value)
{
    for (int precision = 1; precision <= 17; ++precision)
    {
        char buffer[64];
        // Scientific format with precision - 1 decimals gives exactly precision significant
        // digits.
        auto end = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::scientific, precision - 1).ptr;
        FloatType back {};
        std::from_chars (buffer, end, back);

        if (back == value)
            return static_cast<size_t> (precision);
    }

    // The loop stops at 17 digits, which is always enough for a double and therefore for a float.
    return 17;
}

template <typename FloatType, typename BitsType>
void checkRandomRoundTrips (uint64_t seed)
{
    // A fixed seed makes every run draw the same values, so a failure can be reproduced.
    std::mt19937_64 rng (seed);

    for (int i = 0; i < 20000; ++i)
    {
        // For float, this conversion keeps only the low 32 bits of the 64-bit draw.
        auto bits = static_cast<BitsType> (rng());

        // Spread the draws over all magnitudes, and also over the plain-notation range.
        if (i % 2 == 0)
        {
            std::uniform_real_distribution<double> exponent (-8.0, 22.0);
            bits = std::bit_cast<BitsType> (static_cast<FloatType> (std::pow (10.0, exponent (rng))
                                                                       * (rng() % 2 ? 1.0 : -1.0)));
        }

        auto value = std::bit_cast<FloatType> (bits);

        // NaN and infinity have no numeric round trip, so they are skipped.
        if (! std::isfinite (value))
            continue;

        auto text = kit::text::floatToString (value);
        FloatType back {};
        auto [ptr, ec] = std::from_chars (text.data(), text.data() + text.size(), back);

        ASSERT_EQ (ec, std::errc()) << text;
        ASSERT_EQ (ptr, text.data() + text.size()) << text;
        // Bits are compared rather than values, so a sign lost on zero would also fail.
        ASSERT_EQ (std::bit_cast<BitsType> (back), std::bit_cast<BitsType> (value)) << text;
        // The text must be no longer than the shortest exact text std::to_chars can produce.
        ASSERT_EQ (countSignificantDigits (text), minimumRoundTripDigits (value)) << text;

        if (text.find ('e') == std::string::npos)
        {
            // Plain notation must always show a decimal point, as the ".0" on whole numbers does.
            ASSERT_NE (text.find ('.'), std::string::npos) << text;
        }
    }
}

TEST (TextFloatToString, RandomDoublesRoundTripInShortestForm)
{
    checkRandomRoundTrips<double, uint64_t> (0x5eed1234);
}

TEST (TextFloatToString, RandomFloatsRoundTripInShortestForm)
{
    checkRandomRoundTrips<float, uint32_t> (0x5eed5678);
}

//==============================================================================
// Restores the C and C++ global locales when a test ends.
struct LocaleGuard
{
    // The name is copied at once because a later std::setlocale call may overwrite the buffer it
    // returns.
    LocaleGuard() : savedC (std::setlocale (LC_ALL, nullptr)) {}
    ~LocaleGuard()
    {
        std::setlocale (LC_ALL, savedC.c_str());
        std::locale::global (savedCpp);
    }

    std::string savedC;
    // A default-constructed std::locale is a copy of the global C++ locale at construction time.
    std::locale savedCpp;
};

// Switches to a locale whose decimal separator is a comma; false when none is installed.
bool switchToCommaDecimalLocale()
{
    // Several spellings are tried because installed locale names differ between systems.
    for (auto name : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "de_DE", "fr_FR" })
    {
        if (std::setlocale (LC_ALL, name) == nullptr)
            continue;

        try
        {
            // The C++ library can reject a name that std::setlocale accepted, so the exception
            // only moves on to the next name.
            std::locale::global (std::locale (name));
        }
        catch (const std::runtime_error&)
        {
            continue;
        }

        // A locale that loads but uses another separator is passed over, and the guard undoes the
        // switch.
        if (std::strcmp (std::localeconv()->decimal_point, ",") == 0)
            return true;
    }

    return false;
}

TEST (TextFloatToString, IgnoresTheProcessLocale)
{
    LocaleGuard guard;

    // Without a comma locale the test cannot show anything, so it is skipped rather than passed.
    if (! switchToCommaDecimalLocale())
        GTEST_SKIP() << "no comma-decimal locale installed";

    // Each text must still use '.', which shows floatToString does not go through the process
    // locale.
    EXPECT_EQ (kit::text::floatToString (0.5), "0.5");
    EXPECT_EQ (kit::text::floatToString (1234567.25), "1234567.25");
    EXPECT_EQ (kit::text::floatToString (0.15f), "0.15");
    EXPECT_EQ (kit::text::floatToString (1.5e21), "1.5e21");
}

} // namespace

TEST (Text, TrimAndLowerCaseTouchOnlyASCIISpaceAndLetters)
{
    // All six ASCII white-space characters are removed from both ends, while inner spaces stay.
    EXPECT_EQ (kit::text::trim (" \t\n\v\f\r a b \r\n"), "a b");
    EXPECT_EQ (kit::text::trim ("   "), "");
    EXPECT_EQ (kit::text::trim (""), "");
    // The no-break space is two non-ASCII bytes, so trim leaves it in place on both sides.
    EXPECT_EQ (kit::text::trim ("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0"); // no-break space is not trimmed

    // Only A to Z change. The punctuation on either side of the two letter ranges and the
    // non-ASCII bytes are left as they are.
    EXPECT_EQ (kit::text::toLowerCase ("AbC-Z@[`{\xc3\x84"), "abc-z@[`{\xc3\x84");
}
