/*
 * Converts between JSON text and kit values. Parser is a recursive-descent reader: its constructor
 * checks the whole text as UTF-8 and cuts it at the first zero byte. parseTopLevel then hands off
 * to parseAnyValue, which recurses through parseObject, parseArray, parseString and parseNumber.
 * All of them advance one shared cursor and throw ParseError with a line and column taken from the
 * uncut text. A depth counter, raised on entering a container and lowered on leaving it, bounds
 * the recursion. Writer appends everything to one string, recursing into members and elements,
 * while startItem and endContainer place separators and indentation and appendEscapedQuoted emits
 * pure-ASCII string literals.
 */
#include "kit/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kit::json
{

namespace
{
    // Characters 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
    bool isWhitespace (char c)   { return c == ' ' || (c >= 9 && c <= 13); }
    bool isDigit (char c)        { return c >= '0' && c <= '9'; }

    // The -1 for any non-hex character is what parseHex4 turns into a syntax error.
    int hexDigitValue (char c)
    {
        if (c >= '0' && c <= '9')  return c - '0';
        if (c >= 'a' && c <= 'f')  return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')  return c - 'A' + 10;
        return -1;
    }

    // For a decimal number that std::from_chars found out of the double range:
    // whether it is too large (rather than too small). JSON number syntax has
    // already been checked, so the text is -?digits(.digits)?([eE][+-]?digits)?
    bool isHugeMagnitude (std::string_view number)
    {
        if (! number.empty() && number.front() == '-')
            number.remove_prefix (1);

        auto ePos = number.find_first_of ("eE");
        auto mantissa = number.substr (0, ePos);
        auto pointPos = mantissa.find ('.');
        auto integerDigits = mantissa.substr (0, pointPos);
        auto fractionDigits = pointPos == std::string_view::npos ? std::string_view() : mantissa.substr (pointPos + 1);

        // The decimal exponent of the first non-zero digit.
        int64_t leadingExponent = 0;
        // Example: integer digits "00123" give firstNonZero 2 and a leading exponent 5 - 2 - 1 =
        // 2, since the value is 1.23e2.
        auto firstNonZero = integerDigits.find_first_not_of ('0');

        if (firstNonZero != std::string_view::npos)
        {
            leadingExponent = static_cast<int64_t> (integerDigits.size() - firstNonZero) - 1;
        }
        else
        {
            auto firstInFraction = fractionDigits.find_first_not_of ('0');

            // An all-zero mantissa is zero whatever the exponent, so it counts as small.
            if (firstInFraction == std::string_view::npos)
                return false;

            // Example: "0.004" has fraction "004", firstInFraction 2 and leading exponent -3,
            // since the value is 4e-3.
            leadingExponent = -static_cast<int64_t> (firstInFraction) - 1;
        }

        if (ePos != std::string_view::npos)
        {
            auto expText = number.substr (ePos + 1);
            bool negative = false;

            // expText is never empty here, because parseNumber demanded at least one digit after
            // the e.
            if (expText.front() == '+' || expText.front() == '-')
            {
                negative = expText.front() == '-';
                expText.remove_prefix (1);
            }

            // Saturate: anything beyond a few thousand decides the outcome alone.
            int64_t exponent = 0;

            // The cap keeps exponent * 10 inside int64_t. Doubles overflow near 1e308 and
            // underflow near 1e-324, so a capped exponent still gives the right answer, as in
            // "1e99999999999999999999", which saturates and reads as huge.
            for (auto c : expText)
                exponent = std::min<int64_t> (exponent * 10 + (c - '0'), 1000000);

            leadingExponent += negative ? -exponent : exponent;
        }

        // A leading exponent of 0 or more means the value is at least 1, and an out-of-range value
        // that large can only have overflowed; underflow needs a value below 1.
        return leadingExponent >= 0;
    }

    class Parser
    {
    public:
        explicit Parser (std::string_view source) : fullText (source)
        {
            // The check covers all of source, bytes after a zero byte included. fail throws before
            // input is set, so no Parser is left half-built.
            if (auto badByte = text::findInvalidUTF8Data (source); badByte != std::string_view::npos)
                fail ("Illegal UTF8 data", badByte);

            // A zero byte ends the text wherever it appears.
            input = source.substr (0, source.find ('\0'));
        }

        // An empty or all-whitespace input returns the default (void) value without looking at
        // allowAnyValue.
        value::Value parseTopLevel (bool allowAnyValue)
        {
            skipWhitespace();

            if (atEnd())
                return {};

            auto c = peek();

            if (! allowAnyValue && c != '{' && c != '[')
                fail ("Expected an object or array", pos);

            return parseAnyValue();
        }

    private:
        // fullText is kept whole so that error offsets map to line and column in what the caller
        // passed. input is a prefix of it, so a pos into input is also a valid offset into
        // fullText.
        std::string_view fullText, input;
        size_t pos = 0;
        // The number of containers currently open. It is not unwound when fail throws, since the
        // Parser is discarded with the exception.
        int depth = 0;

        [[noreturn]] void fail (const char* message, size_t offset) const
        {
            throw ParseError (message, text::findLineAndColumn (fullText, offset));
        }

        bool atEnd() const   { return pos >= input.size(); }
        // Because input holds no zero byte, the '\0' returned at the end can never be mistaken for
        // text. It matches no case below, so running out of text falls into the ordinary error
        // paths.
        char peek() const    { return atEnd() ? '\0' : input[pos]; }

        void skipWhitespace()
        {
            while (! atEnd() && isWhitespace (input[pos]))
                ++pos;
        }

        // substr clamps at the end of input, so near the end a shorter slice simply compares
        // unequal.
        bool matchesLiteral (std::string_view literal) const
        {
            return input.substr (pos, literal.size()) == literal;
        }

        value::Value parseAnyValue()
        {
            // Only the literal's own letters are checked: in "truex" the value ends after true,
            // and the 'x' is left for the caller to accept or refuse.
            switch (peek())
            {
                case '{':  return parseObject();
                case '[':  return parseArray();
                case '"':  return value::createString (parseString());
                case '-':  return parseNumber();
                case 't':  if (matchesLiteral ("true"))  { pos += 4; return value::createBool (true); }   break;
                case 'f':  if (matchesLiteral ("false")) { pos += 5; return value::createBool (false); }  break;
                case 'n':  if (matchesLiteral ("null"))  { pos += 4; return {}; }                         break;
                default:   if (isDigit (peek())) return parseNumber();                                     break;
            }

            // fail is [[noreturn]], so no value needs returning after it.
            fail ("Syntax error", pos);
        }

        void enterContainer (size_t openPos)
        {
            // With the limit at 1000, the 1000th nested opening bracket is accepted and the 1001st
            // fails, with the error pointing at that bracket.
            if (++depth > maxNestingDepth)
                fail ("Too deeply nested", openPos);
        }

        /// Steps past the container's closing character if it is next.
        bool leaveContainerIfAt (char close)
        {
            if (peek() != close)
                return false;

            ++pos;
            // depth falls only when a container is properly closed, which keeps it equal to the
            // number of containers still open.
            --depth;
            return true;
        }

        /// After a member or element: true when a ',' announces another, false when
        /// the closing character ends the container; anything else is an error.
        bool anotherItemFollows (char close, const char* expected)
        {
            if (peek() == ',')
            {
                ++pos;
                return true;
            }

            if (leaveContainerIfAt (close))
                return false;

            fail (expected, pos);
        }

        value::Value parseObject()
        {
            // openPos is kept so that an unterminated object reports the position of its '{'.
            auto openPos = pos++;
            enterContainer (openPos);
            auto result = value::createObject ({});

            auto failIfAtEnd = [&]
            {
                if (atEnd())
                    fail ("Unexpected EOF in object declaration", openPos);
            };

            skipWhitespace();

            // Handles "{}" and "{ }" before the loop, which otherwise always expects a name.
            if (leaveContainerIfAt ('}'))
                return result;

            for (;;)
            {
                skipWhitespace();
                failIfAtEnd();

                // Trailing commas are refused here: in {"a":1,} the ',' leads back to this test,
                // which finds '}'.
                if (peek() != '"')
                    fail ("Expected a name", pos);

                auto namePos = pos;
                auto name = parseString();

                // Empty names are refused even though JSON grammar allows them.
                if (name.empty())
                    fail ("Property names cannot be empty", namePos);

                skipWhitespace();
                failIfAtEnd();

                if (peek() != ':')
                    fail ("Expected ':'", pos);

                ++pos;
                skipWhitespace();
                failIfAtEnd();
                result.addMember (name, parseAnyValue());
                skipWhitespace();
                failIfAtEnd();

                // Any character other than ',' or '}' after a member, such as a second value,
                // fails inside anotherItemFollows.
                if (! anotherItemFollows ('}', "Expected ',' or '}'"))
                    return result;
            }
        }

        value::Value parseArray()
        {
            auto openPos = pos++;
            enterContainer (openPos);
            auto result = value::createEmptyArray();

            auto failIfAtEnd = [&]
            {
                if (atEnd())
                    fail ("Unexpected EOF in array declaration", openPos);
            };

            skipWhitespace();

            if (leaveContainerIfAt (']'))
                return result;

            for (;;)
            {
                skipWhitespace();
                failIfAtEnd();
                // In "[1,]" the comma leads back here, and parseAnyValue fails with "Syntax error"
                // on the ']'.
                result.addArrayElement (parseAnyValue());
                skipWhitespace();
                failIfAtEnd();

                if (! anotherItemFollows (']', "Expected ',' or ']'"))
                    return result;
            }
        }

        value::Value parseNumber()
        {
            auto start = pos;
            bool isInteger = true;

            // Requires at least one digit, so "-", "1." and "1e" all fail, with the error at the
            // number's start.
            auto skipDigits = [&]
            {
                if (! isDigit (peek()))
                    fail ("Syntax error in number", start);

                while (isDigit (peek()))
                    ++pos;
            };

            if (peek() == '-')
                ++pos;

            if (peek() == '0')
            {
                ++pos;

                // A leading zero cannot be followed by digits, so "0123" fails while "0", "0.5"
                // and "0e1" pass.
                if (isDigit (peek()))
                    fail ("Syntax error in number", start);
            }
            else
            {
                skipDigits();
            }

            if (peek() == '.')
            {
                ++pos;
                isInteger = false;
                skipDigits();
            }

            if (peek() == 'e' || peek() == 'E')
            {
                ++pos;
                isInteger = false;

                if (peek() == '+' || peek() == '-')
                    ++pos;

                skipDigits();
            }

            auto number = input.substr (start, pos - start);
            auto begin = number.data(), end = begin + number.size();

            // Integers outside int64_t make from_chars report an error and drop through to the
            // double path, so "9223372036854775808" becomes 9.223372036854776e18. "-0" reads as
            // int64 0, without its sign.
            if (isInteger)
            {
                int64_t i = 0;
                auto [ptr, ec] = std::from_chars (begin, end, i);

                if (ec == std::errc() && ptr == end)
                    return value::createInt64 (i);
            }

            // std::from_chars is locale-independent, unlike strtod.
            double d = 0;
            auto [ptr, ec] = std::from_chars (begin, end, d);

            // On out of range, from_chars leaves d unchanged, so the value is chosen here: "1e400"
            // gives infinity and "-1e-400" gives -0.0.
            if (ec == std::errc::result_out_of_range)
            {
                d = isHugeMagnitude (number) ? std::numeric_limits<double>::infinity() : 0.0;

                // The sign is applied afterwards so that negative underflow keeps its sign as
                // -0.0.
                if (number.front() == '-')
                    d = -d;
            }
            else if (ec != std::errc() || ptr != end)
            {
                fail ("Syntax error in number", start);
            }

            return value::createFloat64 (d);
        }

        // Reads the four hex digits of a \u escape whose backslash is at escapePos.
        uint32_t parseHex4 (size_t stringStart, size_t escapePos)
        {
            // Each digit shifts the result four bits left: "00e9" builds 0, 0, 0xe, then 0xe9. An
            // EOF error points at the string's opening quote, and a bad digit at the escape's
            // backslash.
            uint32_t result = 0;

            for (int i = 0; i < 4; ++i)
            {
                if (atEnd())
                    fail ("Unexpected EOF in string constant", stringStart);

                auto digit = hexDigitValue (input[pos]);

                if (digit < 0)
                    fail ("Syntax error in unicode character", escapePos);

                result = (result << 4) | static_cast<uint32_t> (digit);
                ++pos;
            }

            return result;
        }

        std::string parseString()
        {
            auto start = pos++;
            std::string result;

            for (;;)
            {
                if (atEnd())
                    fail ("Unexpected EOF in string constant", start);

                auto c = input[pos];

                if (c == '"')
                {
                    ++pos;
                    return result;
                }

                if (c != '\\')
                {
                    // Copy the run of plain characters in one go.
                    auto runEnd = input.find_first_of ("\"\\", pos);

                    if (runEnd == std::string_view::npos)
                        runEnd = input.size();

                    result.append (input.substr (pos, runEnd - pos));
                    pos = runEnd;
                    continue;
                }

                auto escapePos = pos++;

                if (atEnd())
                    fail ("Unexpected EOF in string constant", start);

                switch (input[pos++])
                {
                    case '"':   result += '"';  break;
                    case '\\':  result += '\\'; break;
                    case '/':   result += '/';  break;
                    case 'a':   result += '\a'; break;  // written by older versions of the writer
                    case 'b':   result += '\b'; break;
                    case 'f':   result += '\f'; break;
                    case 'n':   result += '\n'; break;
                    case 'r':   result += '\r'; break;
                    case 't':   result += '\t'; break;

                    case 'u':
                    {
                        auto codePoint = parseHex4 (start, escapePos);

                        // A low surrogate arriving first has no high surrogate to pair with.
                        if (codePoint >= 0xdc00 && codePoint <= 0xdfff)
                            fail ("Syntax error in unicode character", escapePos);

                        if (codePoint >= 0xd800 && codePoint <= 0xdbff)
                        {
                            auto lowPos = pos;

                            if (! matchesLiteral ("\\u"))
                                fail ("Expected a unicode low surrogate codepoint", lowPos);

                            pos += 2;
                            auto low = parseHex4 (start, lowPos);

                            if (low < 0xdc00 || low > 0xdfff)
                                fail ("Expected a unicode low surrogate codepoint", lowPos);

                            codePoint = 0x10000 + ((codePoint - 0xd800) << 10) + (low - 0xdc00);
                        }

                        text::appendUTF8 (result, codePoint);
                        break;
                    }

                    default:
                        // Any other escaped character fails, with the error at its backslash.
                        fail ("Syntax error", escapePos);
                }
            }
        }
    };

    // Texts end at their first zero byte, as the kit's strings do.
    std::string_view upToZeroByte (std::string_view s)
    {
        return s.substr (0, s.find ('\0'));
    }

    void appendInteger (std::string& out, int64_t i)
    {
        // An int64_t needs at most 20 characters including its sign, so 32 bytes always suffice
        // for to_chars.
        char buffer[32];
        auto result = std::to_chars (buffer, buffer + sizeof (buffer), i);
        out.append (buffer, result.ptr);
    }

    void appendHexEscape (std::string& out, uint32_t unit)
    {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u";
        out += hex[(unit >> 12) & 15];
        out += hex[(unit >> 8) & 15];
        out += hex[(unit >> 4) & 15];
        out += hex[unit & 15];
    }

    // Every byte of s is written, a zero byte as \u0000.
    void appendEscapedQuoted (std::string& out, std::string_view s)
    {
        out += '"';

        size_t pos = 0;

        while (pos < s.size())
        {
            auto c = static_cast<uint8_t> (s[pos]);

            // Within printable ASCII only the quote and the backslash need a backslash before
            // them.
            if (c >= 32 && c <= 126)
            {
                if (c == '"' || c == '\\')
                    out += '\\';

                out += static_cast<char> (c);
                ++pos;
                continue;
            }

            // Zero, the other control characters, DEL and every byte of 128 or more fall through
            // to UTF-8 decoding below.
            switch (c)
            {
                case '\b':  out += "\\b"; ++pos; continue;
                case '\t':  out += "\\t"; ++pos; continue;
                case '\n':  out += "\\n"; ++pos; continue;
                case '\f':  out += "\\f"; ++pos; continue;
                case '\r':  out += "\\r"; ++pos; continue;
                default:    break;
            }

            // Only well-formed sequences are characters: a longer form than its
            // code point needs, or an encoded surrogate, would read back as
            // another text (C0 80 as a zero byte) or not at all.
            auto codePoint = text::decodeWellFormedUTF8 (s, pos);

            // A negative result marks bytes that are not a well-formed sequence, and they are
            // written as U+FFFD.
            if (codePoint < 0)
                codePoint = 0xfffd;

            if (codePoint < 0x10000)
            {
                appendHexEscape (out, static_cast<uint32_t> (codePoint));
            }
            else
            {
                auto offset = static_cast<uint32_t> (codePoint) - 0x10000;
                appendHexEscape (out, 0xd800 + (offset >> 10));
                appendHexEscape (out, 0xdc00 + (offset & 0x3ff));
            }
        }

        out += '"';
    }

    class Writer
    {
    public:
        explicit Writer (bool multi) : multiLine (multi) {}

        std::string out;

        // The type tests run in a fixed order, and a kind matching none of them is written as
        // null. indent is the column of the line holding this value in multi-line form.
        void write (const value::ValueView& v, int indent)
        {
            if (v.isVoid())          { out += "null"; return; }
            if (v.isBool())          { out += v.getBool() ? "true" : "false"; return; }
            if (v.isInt32())         { appendInteger (out, v.getInt32()); return; }
            if (v.isInt64())         { appendInteger (out, v.getInt64()); return; }
            if (v.isFloat32())       { out += doubleToString (static_cast<double> (v.getFloat32())); return; }
            if (v.isFloat64())       { out += doubleToString (v.getFloat64()); return; }
            if (v.isString())        { appendEscapedQuoted (out, upToZeroByte (v.getString())); return; }

            if (v.isObject())
            {
                auto num = v.size();

                if (num == 0)
                {
                    out += "{}";
                    return;
                }

                out += '{';

                for (uint32_t i = 0; i < num; ++i)
                {
                    startItem (i, indent);
                    auto member = v.getObjectMemberAt (i);
                    // Names keep their zero bytes: the reader reads them back.
                    appendEscapedQuoted (out, member.name);
                    out += ": ";
                    write (member.value, indent + 2);
                }

                endContainer ('}', indent);
                return;
            }

            if (v.isVector() || v.isArray())
            {
                auto num = v.size();

                if (num == 0)
                {
                    out += "[]";
                    return;
                }

                out += '[';

                // Array elements lie back to back in the raw data. Each run holds count elements
                // of one type, so the pointer moves by that run's elementSize per element.
                if (v.isArray())
                {
                    // Walk the runs of equal element types directly: indexing each
                    // element would rescan the runs and make mixed arrays quadratic.
                    auto data = static_cast<uint8_t*> (const_cast<void*> (v.getRawData()));
                    uint32_t index = 0;

                    for (auto& run : v.getType().getArrayRuns())
                    {
                        for (uint32_t i = 0; i < run.count; ++i)
                        {
                            startItem (index++, indent);
                            write (value::ValueView (run.elementType, data, v.getDictionary()), indent + 2);
                            data += run.elementSize;
                        }
                    }
                }
                else
                {
                    // Vectors are indexed directly.
                    for (uint32_t i = 0; i < num; ++i)
                    {
                        startItem (i, indent);
                        write (v[i], indent + 2);
                    }
                }

                endContainer (']', indent);
                return;
            }

            out += "null";
        }

    private:
        bool multiLine;

        // Multi-line: a comma ends the previous item, then a new line is indented two past the
        // parent. Compact: items are separated by ", ". Example of multi-line output for two
        // members at indent 0: {, newline, two spaces, "a": 1, comma, newline, two spaces, "b": 2,
        // newline, }.
        void startItem (uint32_t index, int parentIndent)
        {
            if (multiLine)
            {
                if (index > 0)
                    out += ',';

                out += '\n';
                out.append (static_cast<size_t> (parentIndent + 2), ' ');
            }
            else if (index > 0)
            {
                out += ", ";
            }
        }

        void endContainer (char closer, int indent)
        {
            // The closing bracket goes on its own line at the parent's indent, which is the
            // value's own indent argument.
            if (multiLine)
            {
                out += '\n';
                out.append (static_cast<size_t> (indent), ' ');
            }

            out += closer;
        }
    };
}

value::Value parse (std::string_view text)
{
    // Each call gets a new Parser, so no state carries over between calls; ParseError propagates
    // to the caller.
    return Parser (text).parseTopLevel (false);
}

value::Value parseValue (std::string_view text)
{
    return Parser (text).parseTopLevel (true);
}

std::string doubleToString (double value)
{
    // These values come back from parse as strings, not numbers, since the reader treats quoted
    // text only as strings.
    if (std::isnan (value))
        return "\"NaN\"";

    if (std::isinf (value))
        return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";

    return text::floatToString (value);
}

std::string getEscapedQuotedString (std::string_view text)
{
    std::string result;
    // Reserves the unescaped size plus the two quotes; escapes can make the result longer.
    result.reserve (text.size() + 2);
    appendEscapedQuoted (result, upToZeroByte (text));
    return result;
}

std::string toString (const value::ValueView& value, bool multiLine)
{
    Writer writer (multiLine);
    writer.write (value, 0);
    // Moving the buffer out avoids copying the finished text.
    return std::move (writer.out);
}

} // namespace kit::json
