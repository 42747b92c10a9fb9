#pragma once

// JSON reader and writer for kit values.
//
// Reading: integers that fit a signed 64-bit integer become int64; every
// other number (a fraction, an exponent, or an integer too big for int64)
// becomes float64, with overflow giving an infinity and underflow a zero of
// the right sign. Objects get an empty class name; arrays keep their elements
// in order. Texts must be well-formed UTF-8: the check runs over the whole
// text before parsing and reports the first bad byte as "Illegal UTF8 data".
// A zero byte ends the text wherever it appears.
//
// Writing: see toString().

#include "kit/text.h"
#include "kit/value.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace kit::json
{

/// A syntax error: what() is the message alone, lineAndColumn where it was
/// found (counted from 1; the column counts UTF-8 characters). Errors about
/// an object, array or string left open by the end of the text point at its
/// opening character.
struct ParseError : public std::runtime_error
{
    ParseError (const std::string& message, text::LineAndColumn position)
        : std::runtime_error (message), lineAndColumn (position) {}

    text::LineAndColumn lineAndColumn;
};

/// Containers nested deeper than this are refused with a ParseError
/// ("Too deeply nested") rather than recursing without bound.
constexpr int maxNestingDepth = 1000;

/// Parses a JSON document whose top level is an object or an array.
/// Whitespace (space and the characters 9 to 13) before it is skipped; a text
/// that holds nothing else, or reaches a zero byte first, gives a void value.
/// Any other first character raises "Expected an object or array". Whatever
/// follows the closing bracket of the top level is ignored.
value::Value parse (std::string_view text);

/// Parses a single JSON value of any kind (also a bare string, number,
/// boolean or null), with the same rules for leading whitespace, empty texts
/// and trailing text as parse().
value::Value parseValue (std::string_view text);

/// Writes a value as JSON text.
///  - void as null, booleans as true/false, int32/int64 as decimal integers;
///  - float32 (widened first) and float64 as the shortest text that reads back
///    as the same 64-bit value, with a digit after the point and exponent form
///    for very large or small magnitudes (text::floatToString); NaN and the
///    infinities as the quoted strings "NaN", "Infinity" and "-Infinity";
///  - strings as getEscapedQuotedString() does;
///  - objects as {"name": value, ...} in stored order (the class name is not
///    written), each name escaped like a string but in full: a zero byte in
///    it is written as \u0000; vectors and arrays as [a, b, ...].
/// Compact form: ", " between items, no padding inside brackets. Multi-line
/// form: each item on its own line, two more spaces of indent per level, the
/// closing bracket on its own line at the parent's indent, no final line
/// break. Empty objects and arrays stay {} and [] in both forms.
std::string toString (const value::ValueView& value, bool multiLine = false);

/// The text in double quotes, escaped so that the result is pure-ASCII valid
/// JSON. The text is read as UTF-8 up to its first zero byte. \" \\ \b \t \n
/// \f \r are used for those characters; every other code point below 32 or
/// above 126 becomes \u and four lower-case hex digits (a surrogate pair above
/// U+FFFF). A byte that is not part of a well-formed UTF-8 sequence (also one
/// of a longer form than its code point needs, such as C0 80, or of an encoded
/// surrogate) is written as \ufffd. Printable ASCII, '/' included, stays as it is.
std::string getEscapedQuotedString (std::string_view text);

/// The text of a number as toString() writes it inside a document: the
/// shortest round-trip form, or "NaN", "Infinity", "-Infinity" in quotes.
std::string doubleToString (double value);

} // namespace kit::json
