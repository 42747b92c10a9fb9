#pragma once

// Small text helpers shared by the kit: UTF-8 structure checks, line/column
// positions for error reports and locale-independent float-to-text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit::text
{

/// A position in a text, both counted from 1; 0 means "unknown".
struct LineAndColumn
{
    uint64_t line = 0, column = 0;

    bool isValid() const { return line != 0 && column != 0; }

    /// "line:column", or an empty string when the position is unknown.
    std::string toString() const;

    bool operator== (const LineAndColumn&) const = default;
};

/// The line and column of the byte at `byteOffset` (clamped to the text's
/// size). Each line feed starts a new line; the column counts characters,
/// i.e. UTF-8 sequences, so a multi-byte character moves it on by one.
LineAndColumn findLineAndColumn (std::string_view text, size_t byteOffset);

/// The offset of the first byte that breaks the UTF-8 structure, or
/// std::string_view::npos when there is none. A break is a continuation byte
/// (0x80-0xBF) where a character should begin, a lead byte whose continuation
/// bytes are missing or cut off by the end of the text, a byte 0xF8-0xFF, or
/// a four-byte sequence for a code point above U+10FFFF. Zero bytes are
/// ordinary characters here.
size_t findInvalidUTF8Data (std::string_view text);

inline bool isValidUTF8 (std::string_view text)    { return findInvalidUTF8Data (text) == std::string_view::npos; }

/// Reads one UTF-8 sequence at `text[pos]` (pos < size) by the rules of
/// findInvalidUTF8Data. On success returns the code point and moves `pos`
/// past the sequence; on an ill-formed sequence returns -1 and moves `pos`
/// on by one byte.
int32_t decodeUTF8 (std::string_view text, size_t& pos);

/// As decodeUTF8, but also refuses the sequences that the structure check
/// lets pass although they are not well-formed UTF-8: a longer form than the
/// code point needs (C0 80 for U+0000) and the surrogates U+D800 to U+DFFF.
/// Such a sequence gives -1 and moves `pos` on by one byte.
int32_t decodeWellFormedUTF8 (std::string_view text, size_t& pos);

/// Appends the UTF-8 form of a code point (up to U+10FFFF) to `dest`.
void appendUTF8 (std::string& dest, uint32_t codePoint);

/// The shortest decimal text that reads back as exactly the same value (for
/// the float overload: the same 32-bit float), written without regard to the
/// process locale:
///  - plain notation when the shortest form's leading digit lies between
///    10^-6 and 10^20, always with a digit after the point: 44100.0, 0.15,
///    0.000001, -0.0;
///  - exponent notation otherwise, with no ".0" on a whole mantissa and no '+'
///    on the exponent: 1e-7, 1.5e21, 2.5e-300;
///  - "nan", "inf" and "-inf" for the non-finite values (callers that need
///    other texts check for those themselves).
/// maxDecimalPlaces > 0 cuts (does not round) the digits after the point to
/// that many and then drops trailing zeros down to one; 0 or less means no
/// limit. omitPointIfWhole drops a remaining ".0".
std::string floatToString (double value, int maxDecimalPlaces = 0, bool omitPointIfWhole = false);
std::string floatToString (float value, int maxDecimalPlaces = 0, bool omitPointIfWhole = false);

/// The text without the white space (space and the characters 9 to 13) at
/// either end; independent of the process locale.
std::string_view trim (std::string_view) noexcept;

/// The text with ASCII letters lower-cased; every other byte unchanged.
std::string toLowerCase (std::string_view);

} // namespace kit::text
