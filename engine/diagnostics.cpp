/*
 * Reads diagnostic messages from JSON values and formats them as compiler-style text. loadFromJSON
 * fills a message through the helpers here, which turn missing or malformed fields into empty
 * strings or 0. addFromJSONString parses one JSON text and passes either a single object or each
 * list element through loadFromJSON. toString writes a heading of the form file:line:column:
 * severity: description, then either the source line with a caret under the column or an empty
 * line. Line and column count from 1, and 0 marks them unknown throughout.
 */
#include "engine/diagnostics.h"

#include "kit/json.h"
#include "kit/value.h"

#include <charconv>
#include <utility>

namespace trel
{

namespace
{
    // A missing or non-string member reads as an empty string, so no optional field can make
    // loading fail.
    std::string readString (const kit::value::ValueView& v)
    {
        if (v.isString())
            return std::string (v.getString());

        return {};
    }

    // 2^63: every double below it truncates to an int64 without overflow.
    constexpr double int64Limit = 9223372036854775808.0;

    uint64_t truncatePositive (double d)
    {
        // NaN, negatives, fractions below 1 and anything too big for an int64
        // all mean "unknown".
        if (! (d >= 1.0 && d < int64Limit))
            return 0;

        // The range check keeps the value below 2^63, so both conversions are defined: 12.9 gives
        // 12, while 0.5 and -3 already gave 0 above.
        return static_cast<uint64_t> (static_cast<int64_t> (d));
    }

    // Trims blanks, then reads the whole remainder as an integer or, failing that, as a
    // floating-point number; any text left over means unknown. " 42 " gives 42. "3.7" fails as an
    // integer at '.' and gives 3 as a double. "-5", "7x" and "+5" give 0, since from_chars takes
    // no '+'.
    uint64_t parseDecimal (std::string_view s)
    {
        constexpr std::string_view space = " \t\n\v\f\r";
        auto start = s.find_first_not_of (space);

        if (start == std::string_view::npos)
            return 0;

        // start found a non-blank, so find_last_not_of cannot be npos here, and the substring runs
        // from the first non-blank to the last.
        s = s.substr (start, s.find_last_not_of (space) - start + 1);
        auto first = s.data(), last = s.data() + s.size();

        int64_t i = 0;
        auto intResult = std::from_chars (first, last, i);

        if (intResult.ec == std::errc() && intResult.ptr == last)
            return i > 0 ? static_cast<uint64_t> (i) : 0;

        double d = 0;
        auto floatResult = std::from_chars (first, last, d);

        if (floatResult.ec == std::errc() && floatResult.ptr == last)
            return truncatePositive (d);

        return 0;
    }

    // A line or column number: any number (truncated) or a string holding a
    // decimal number. JSON texts come from outside, so a negative or absurd
    // number is taken as "unknown" rather than wrapped into a huge unsigned.
    uint64_t readLineOrColumn (const kit::value::ValueView& v)
    {
        if (v.isInt32())    { auto n = v.getInt32(); return n > 0 ? static_cast<uint64_t> (n) : 0; }
        if (v.isInt64())    { auto n = v.getInt64(); return n > 0 ? static_cast<uint64_t> (n) : 0; }
        if (v.isFloat32())  return truncatePositive (static_cast<double> (v.getFloat32()));
        if (v.isFloat64())  return truncatePositive (v.getFloat64());
        // Booleans, objects, lists and any other kind read as unknown.
        if (v.isString())   return parseDecimal (v.getString());

        return 0;
    }

    bool isTrailingSpace (char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    bool isContinuationByte (char c)
    {
        // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a code point.
        return (static_cast<unsigned char> (c) & 0xc0) == 0x80;
    }

    // Code points are counted by their lead bytes, so a stray byte in a line
    // that did not come through the JSON reader still counts as one.
    uint64_t countCodePoints (std::string_view s)
    {
        uint64_t n = 0;

        for (auto c : s)
            if (! isContinuationByte (c))
                ++n;

        return n;
    }

    // The excerpt is drawn only when the column falls within the line's code points; otherwise a
    // lone newline keeps the message's two-line ending. For the line "x = y;" and column 5, it
    // writes the line, then four spaces and a caret under 'y'.
    void appendSourceExcerpt (std::string& out, const FullCodeLocation& location)
    {
        auto& line = location.sourceLine;
        auto column = location.lineAndColumn.column;

        if (line.empty() || column < 1 || countCodePoints (line) < column)
        {
            out += '\n';
            return;
        }

        auto trimmedLength = line.size();

        // Trailing blanks, including a CRLF line's '\r', are left off the printed line. The caret
        // loop below still walks the untrimmed line, so a column on a trailing blank still gets
        // its caret.
        while (trimmedLength > 0 && isTrailingSpace (line[trimmedLength - 1]))
            --trimmedLength;

        out.append (line, 0, trimmedLength);
        out += '\n';

        // One filler per code point before the caret; tabs stay tabs so that
        // the caret lines up however the reader's terminal expands them.
        uint64_t fillersLeft = column - 1;

        // Continuation bytes are skipped, so each multi-byte character takes one filler. For "é=1"
        // and column 3, 'é' and '=' each add one space, and the caret lands under '1'.
        for (size_t i = 0; i < line.size() && fillersLeft > 0; ++i)
        {
            if (isContinuationByte (line[i]))
                continue;

            out += (line[i] == '\t' ? '\t' : ' ');
            --fillersLeft;
        }

        out += "^\n";
    }
}

//==============================================================================
DiagnosticMessage DiagnosticMessage::createError (std::string desc, FullCodeLocation loc)
{
    DiagnosticMessage m;
    m.location = std::move (loc);
    m.description = std::move (desc);
    m.type = Type::error;
    m.category = Category::compile;
    return m;
}

std::string_view DiagnosticMessage::getSeverityWord() const
{
    switch (type)
    {
        case Type::warning:  return "warning";
        case Type::note:     return "note";
        case Type::error:
        case Type::internalError:
        // The default also covers values outside the enum, which print as errors.
        default:             return "error";
    }
}

bool DiagnosticMessage::loadFromJSON (const kit::value::ValueView& v)
{
    // Checked before anything is assigned, so a rejected view leaves every field as it was.
    if (! v.isObject() || ! v.hasObjectMember ("message"))
        return false;

    description = readString (v["message"]);
    location.fileName = readString (v["fileName"]);
    location.sourceLine = readString (v["sourceLine"]);
    location.lineAndColumn.line = readLineOrColumn (v["lineNumber"]);
    location.lineAndColumn.column = readLineOrColumn (v["columnNumber"]);

    auto severity = readString (v["severity"]);
    // A missing or unrecognised severity makes the message an error, so it counts in hasErrors.
    type = severity == "warning" ? Type::warning
         : severity == "note"    ? Type::note
                                 : Type::error;

    auto categoryName = readString (v["category"]);
    category = categoryName == "compile" ? Category::compile
             : categoryName == "runtime" ? Category::runtime
                                         : Category::none;
    return true;
}

std::string DiagnosticMessage::toString() const
{
    std::string out;
    auto& fileName = location.fileName;
    auto& lc = location.lineAndColumn;

    if (lc.line != 0 && lc.column != 0)
    {
        if (! fileName.empty())
        {
            out += fileName;
            out += ':';
        }

        out += std::to_string (lc.line);
        out += ':';
        out += std::to_string (lc.column);
        out += ": ";
    }
    else if (! fileName.empty())
    {
        out += fileName;
        out += ": ";
    }

    out += getSeverityWord();
    out += ": ";
    out += description;
    out += '\n';

    appendSourceExcerpt (out, location);
    return out;
}

//==============================================================================
void DiagnosticMessageList::add (const DiagnosticMessage& m)    { messages.push_back (m); }
void DiagnosticMessageList::add (DiagnosticMessage&& m)         { messages.push_back (std::move (m)); }

void DiagnosticMessageList::append (const DiagnosticMessageList& other)
{
    messages.insert (messages.end(), other.messages.begin(), other.messages.end());
}

bool DiagnosticMessageList::addFromJSONString (std::string_view jsonText)
{
    // Parse errors (bad UTF-8 included) propagate before anything is added.
    auto json = kit::json::parse (jsonText);
    // Tracks only messages appended by this call; errors already in the list do not affect the
    // result.
    bool addedError = false;

    auto addOne = [&] (const kit::value::ValueView& element)
    {
        DiagnosticMessage m;

        if (m.loadFromJSON (element))
        {
            addedError = addedError || m.isError();
            messages.push_back (std::move (m));
        }
    };

    // Any other JSON value, such as a number, string or null, appends nothing and returns true.
    if (json.isObject())
    {
        addOne (json.getView());
    }
    else if (json.isArray() || json.isVector())
    {
        auto view = json.getView();

        // Elements that are not message objects fail loadFromJSON inside addOne and are skipped.
        for (uint32_t i = 0; i < view.size(); ++i)
            addOne (view[i]);
    }

    return ! addedError;
}

bool DiagnosticMessageList::hasErrors() const
{
    for (auto& m : messages)
        if (m.isError())
            return true;

    return false;
}

std::string DiagnosticMessageList::toString() const
{
    std::string out;

    for (auto& m : messages)
        out += m.toString();

    return out;
}

} // namespace trel
