/*
 * Tests trel::DiagnosticMessage and DiagnosticMessageList. Table-driven cases load single messages
 * from JSON through addFromJSONString and compare the exact text that toString produces. They
 * cover the location prefix, the source excerpt with its caret line, and how loose JSON values for
 * severity, category, line and column are read. Further tests cover loadFromJSON rejecting
 * unusable input, the list's error tracking and append order, and the boolean result of
 * addFromJSONString. They also check that malformed input throws kit::json::ParseError without
 * touching the list, and a seeded random check tests caret placement.
 */
#include "engine/diagnostics.h"

#include "kit/json.h"
#include "kit/value.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{

using trel::DiagnosticMessage;
using trel::DiagnosticMessageList;
using Type = DiagnosticMessage::Type;
using Category = DiagnosticMessage::Category;

//==============================================================================
// One JSON message in, the exact text form out.
struct TextCase
{
    const char* name;
    const char* json;
    const char* expected;
};

// Each TextCase becomes one test instance through the INSTANTIATE_TEST_SUITE_P below.
class DiagnosticTextForm : public testing::TestWithParam<TextCase> {};

TEST_P (DiagnosticTextForm, MatchesExpectedText)
{
    DiagnosticMessageList list;
    // Reading is loose. Severity is warning or note only for those exact lowercase words, and
    // error otherwise. Line and column take numbers or decimal strings, with spaces around them
    // allowed and fractions truncated. Booleans, non-numeric text, negative values and
    // out-of-range values count as 0. A message, file name or source line that is not a string
    // counts as empty.
    list.addFromJSONString (GetParam().json);
    ASSERT_EQ (list.size(), 1u);
    // An excerpt appears only when the column is at least 1 and within the source line's length in
    // code points, counted before trailing white space is trimmed. The caret line then has column
    // - 1 fillers, a tab under each tab and a space under any other character, multi-byte ones
    // included. For "ab\tcd  e" at column 5 that gives two spaces, a tab, a space and the caret.
    EXPECT_EQ (list.toString(), GetParam().expected);
}

// Each text form is a heading line followed by either the trimmed source line and a caret line, or
// one empty line. The heading starts with fileName:line:column: when both numbers are known, or
// line:column: without a file name. It starts with just fileName: when either number is 0, and has
// only severity and description when nothing is known. A line of 9007199254740993 prints in full,
// though a double cannot hold that value exactly.
const TextCase textCases[] =
{
    { "NoLocation",
      R"({"message": "D"})",
      "error: D\n\n" },

    { "FileLineColumnWithTabInCaretLine",
      R"({"message": "D", "fileName": "F", "lineNumber": 3, "columnNumber": 5, "sourceLine": "ab\tcd  e"})",
      "F:3:5: error: D\nab\tcd  e\n  \t ^\n" },

    { "LineAndColumnWithoutFileName",
      R"({"message": "D", "lineNumber": 3, "columnNumber": 5})",
      "3:5: error: D\n\n" },

    { "FileNameOnly",
      R"({"message": "D", "fileName": "a/b.trelvo"})",
      "a/b.trelvo: error: D\n\n" },

    { "ZeroColumnGivesFileNamePrefixOnlyAndNoExcerpt",
      R"({"message": "D", "fileName": "F", "lineNumber": 12, "columnNumber": 0, "sourceLine": "abc"})",
      "F: error: D\n\n" },

    { "ZeroLineGivesFileNamePrefixButStillAnExcerpt",
      R"({"message": "D", "fileName": "F", "columnNumber": 2, "sourceLine": "abc"})",
      "F: error: D\nabc\n ^\n" },

    { "ColumnBeyondLineGivesNoExcerpt",
      R"({"message": "D", "lineNumber": 1, "columnNumber": 4, "sourceLine": "abc"})",
      "1:4: error: D\n\n" },

    { "ColumnOnLastCharacter",
      R"({"message": "D", "lineNumber": 1, "columnNumber": 3, "sourceLine": "abc"})",
      "1:3: error: D\nabc\n  ^\n" },

    { "ColumnOneHasNoFillers",
      R"({"message": "D", "lineNumber": 1, "columnNumber": 1, "sourceLine": "x = 1;"})",
      "1:1: error: D\nx = 1;\n^\n" },

    { "TrailingWhiteSpaceIsTrimmed",
      R"({"message": "D", "lineNumber": 2, "columnNumber": 1, "sourceLine": "abc \t\r\n\u000b\f"})",
      "2:1: error: D\nabc\n^\n" },

    { "ColumnInsideTrailingWhiteSpace",
      R"({"message": "D", "lineNumber": 2, "columnNumber": 5, "sourceLine": "ab   "})",
      "2:5: error: D\nab\n    ^\n" },

    { "LeadingTabsStayTabs",
      R"({"message": "D", "lineNumber": 4, "columnNumber": 4, "sourceLine": "\t\tx y"})",
      "4:4: error: D\n\t\tx y\n\t\t ^\n" },

    { "MultiByteCharactersGiveOneFillerEach",
      R"({"message": "D", "lineNumber": 1, "columnNumber": 4, "sourceLine": "é€😀x"})",
      "1:4: error: D\né€😀x\n   ^\n" },

    { "LengthCountedInCodePointsNotBytes",
      R"({"message": "D", "lineNumber": 1, "columnNumber": 3, "sourceLine": "éé"})",
      "1:3: error: D\n\n" },

    { "EmptySourceLineGivesNoExcerpt",
      R"({"message": "D", "lineNumber": 1, "columnNumber": 1, "sourceLine": ""})",
      "1:1: error: D\n\n" },

    { "Warning",
      R"({"message": "careful", "severity": "warning", "fileName": "F", "lineNumber": 1, "columnNumber": 2, "sourceLine": "ab"})",
      "F:1:2: warning: careful\nab\n ^\n" },

    { "Note",
      R"({"message": "see here", "severity": "note"})",
      "note: see here\n\n" },

    { "SeverityWordsAreCaseSensitive",
      R"({"message": "D", "severity": "Warning"})",
      "error: D\n\n" },

    { "NonStringMessageGivesEmptyDescription",
      R"({"message": 42})",
      "error: \n\n" },

    { "NonStringFileNameAndSourceLineCountAsEmpty",
      R"({"message": "D", "fileName": 7, "lineNumber": 1, "columnNumber": 1, "sourceLine": [1]})",
      "1:1: error: D\n\n" },

    { "NumbersAsDecimalStrings",
      R"({"message": "D", "lineNumber": "7", "columnNumber": " 2 ", "sourceLine": "abc"})",
      "7:2: error: D\nabc\n ^\n" },

    { "FractionalNumbersAreTruncated",
      R"({"message": "D", "lineNumber": 7.9, "columnNumber": "2.5", "sourceLine": "abc"})",
      "7:2: error: D\nabc\n ^\n" },

    { "NonNumericStringsCountAsZero",
      R"({"message": "D", "fileName": "F", "lineNumber": "seven", "columnNumber": "2x"})",
      "F: error: D\n\n" },

    { "BooleanLineCountsAsZero",
      R"({"message": "D", "fileName": "F", "lineNumber": true, "columnNumber": 2})",
      "F: error: D\n\n" },

    { "LargeLineNumbersPrintInFull",
      R"({"message": "D", "lineNumber": 9007199254740993, "columnNumber": 1})",
      "9007199254740993:1: error: D\n\n" },

    // Numbers from outside must not wrap into huge unsigned positions.
    { "NegativeLineIsUnknown",
      R"({"message": "D", "fileName": "F", "lineNumber": -3, "columnNumber": 2, "sourceLine": "abc"})",
      "F: error: D\nabc\n ^\n" },

    { "NegativeColumnIsUnknown",
      R"({"message": "D", "fileName": "F", "lineNumber": 3, "columnNumber": -1, "sourceLine": "abc"})",
      "F: error: D\n\n" },

    { "NegativeNumbersInStringsAreUnknown",
      R"({"message": "D", "fileName": "F", "lineNumber": "-3", "columnNumber": "-2.5"})",
      "F: error: D\n\n" },

    { "OutOfRangeNumbersAreUnknown",
      R"({"message": "D", "fileName": "F", "lineNumber": 1e300, "columnNumber": 1e19})",
      "F: error: D\n\n" },

    { "OverflowingNumberIsUnknown",
      R"({"message": "D", "fileName": "F", "lineNumber": 1, "columnNumber": 1e999})",
      "F: error: D\n\n" },
};

// Each case's name field names its instance, so a failure is reported under that name.
INSTANTIATE_TEST_SUITE_P (Table, DiagnosticTextForm, testing::ValuesIn (textCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (DiagnosticMessage, InternalErrorPrintsAsError)
{
    DiagnosticMessage m;
    // internalError has no word of its own in the text form and prints as error.
    m.type = Type::internalError;
    m.description = "oops";
    EXPECT_EQ (m.toString(), "error: oops\n\n");
}

TEST (DiagnosticMessage, CreateErrorIsACompileError)
{
    // createError takes the description and a location of file name, source line and line/column,
    // and always sets the category to compile.
    auto m = DiagnosticMessage::createError ("missing engine", { "f.txt", "line", { 2, 3 } });
    EXPECT_EQ (m.type, Type::error);
    EXPECT_EQ (m.category, Category::compile);
    EXPECT_EQ (m.description, "missing engine");
    EXPECT_EQ (m.location.fileName, "f.txt");
    EXPECT_EQ (m.location.sourceLine, "line");
    EXPECT_EQ (m.location.lineAndColumn, (kit::text::LineAndColumn { 2, 3 }));
    EXPECT_TRUE (m.isError());
}

TEST (DiagnosticMessage, LoadReadsEveryMember)
{
    auto json = kit::json::parse (R"({"message": "m", "fileName": "f", "sourceLine": "s", "lineNumber": 4,
                                      "columnNumber": 1, "severity": "note", "category": "runtime"})");
    DiagnosticMessage m;
    // An object with a message loads, and every member listed here is filled from it.
    ASSERT_TRUE (m.loadFromJSON (json.getView()));
    EXPECT_EQ (m.description, "m");
    EXPECT_EQ (m.location.fileName, "f");
    EXPECT_EQ (m.location.sourceLine, "s");
    EXPECT_EQ (m.location.lineAndColumn, (kit::text::LineAndColumn { 4, 1 }));
    EXPECT_EQ (m.type, Type::note);
    EXPECT_EQ (m.category, Category::runtime);
}

TEST (DiagnosticMessage, CategoryWords)
{
    struct Case { const char* json; Category expected; };

    // Category words are case sensitive; anything other than exactly compile or runtime, a number
    // included, gives none.
    const Case cases[] =
    {
        { R"({"message": "m"})",                        Category::none },
        { R"({"message": "m", "category": "compile"})", Category::compile },
        { R"({"message": "m", "category": "runtime"})", Category::runtime },
        { R"({"message": "m", "category": "Compile"})", Category::none },
        { R"({"message": "m", "category": 1})",         Category::none },
    };

    for (auto& c : cases)
    {
        DiagnosticMessage m;
        ASSERT_TRUE (m.loadFromJSON (kit::json::parse (c.json).getView())) << c.json;
        EXPECT_EQ (m.category, c.expected) << c.json;
    }
}

TEST (DiagnosticMessage, FailedLoadLeavesMessageUntouched)
{
    auto original = DiagnosticMessage::createError ("keep", { "f", "src", { 1, 1 } });

    // An object without a message and an array are both rejected, even when the array's element
    // would itself load.
    for (auto text : { R"({"text": "no message member"})", R"([{"message": "in an array"}])" })
    {
        // Each attempt starts from a fresh copy, so any partial write would show up as inequality.
        auto m = original;
        EXPECT_FALSE (m.loadFromJSON (kit::json::parse (text).getView())) << text;
        EXPECT_EQ (m, original) << text;
    }

    auto m = original;
    // A plain string value and an empty view are rejected as well.
    EXPECT_FALSE (m.loadFromJSON (kit::value::createString ("message")));
    EXPECT_FALSE (m.loadFromJSON (kit::value::ValueView()));
    EXPECT_EQ (m, original);
}

//==============================================================================
TEST (DiagnosticMessageList, HasErrorsCountsErrorsAndInternalErrors)
{
    struct Case { Type type; bool isError; };

    const Case cases[] = { { Type::error, true }, { Type::warning, false },
                           { Type::note, false }, { Type::internalError, true } };

    // Each type is added after a warning, so hasErrors must look past the first message.
    for (auto& c : cases)
    {
        DiagnosticMessageList list;
        DiagnosticMessage warning;
        warning.type = Type::warning;
        list.add (warning);
        EXPECT_FALSE (list.hasErrors());

        DiagnosticMessage m;
        m.type = c.type;
        list.add (m);
        EXPECT_EQ (list.hasErrors(), c.isError) << static_cast<int> (c.type);
    }

    // An empty list has no errors.
    EXPECT_FALSE (DiagnosticMessageList().hasErrors());
}

struct AddCase
{
    const char* name;
    const char* json;
    bool expectedResult;
    std::vector<Type> expectedTypes;
};

class DiagnosticListAdd : public testing::TestWithParam<AddCase> {};

TEST_P (DiagnosticListAdd, AppendsLoadableMessagesAndReportsErrors)
{
    DiagnosticMessageList list;
    // The result is false only when the call added an error-type message. Unloadable objects,
    // non-object array elements, and empty or white-space-only text add nothing and count as
    // success.
    EXPECT_EQ (list.addFromJSONString (GetParam().json), GetParam().expectedResult);

    std::vector<Type> types;

    for (auto& m : list)
        types.push_back (m.type);

    EXPECT_EQ (types, GetParam().expectedTypes);
}

// The top-level JSON may be a single object or an array of objects; the expected types follow
// array order.
const AddCase addCases[] =
{
    { "SingleError",          R"({"message": "a"})",                                   false, { Type::error } },
    { "SingleWarning",        R"({"message": "a", "severity": "warning"})",             true,  { Type::warning } },
    { "NoteThenError",        R"([{"message": "a", "severity": "note"}, {"message": "b"}])", false, { Type::note, Type::error } },
    { "OnlyUnloadable",       R"([{"text": "no message"}])",                            true,  {} },
    { "UnloadableObject",     R"({"text": "no message"})",                              true,  {} },
    { "EmptyArray",           R"([])",                                                  true,  {} },
    { "NonObjectsSkipped",    R"([1, "x", null, [], {"message": "w", "severity": "warning"}, true])", true, { Type::warning } },
    { "EmptyText",            "",                                                       true,  {} },
    { "WhiteSpaceOnly",       " \n\t ",                                                 true,  {} },
};

INSTANTIATE_TEST_SUITE_P (Table, DiagnosticListAdd, testing::ValuesIn (addCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (DiagnosticMessageList, ResultOnlyCountsMessagesFromThisCall)
{
    DiagnosticMessageList list;
    EXPECT_FALSE (list.addFromJSONString (R"({"message": "first"})"));
    // The second call returns true even though the list already holds an error from the first
    // call.
    EXPECT_TRUE (list.addFromJSONString (R"({"message": "second", "severity": "warning"})"));
    EXPECT_TRUE (list.hasErrors());
    ASSERT_EQ (list.size(), 2u);
    EXPECT_EQ (list[0].description, "first");
    EXPECT_EQ (list[1].description, "second");
}

TEST (DiagnosticMessageList, TextFormJoinsMessagesInOrder)
{
    DiagnosticMessageList list;
    // An empty list gives an empty string; otherwise the messages' text forms are joined with
    // nothing between them beyond each one's own trailing newlines.
    EXPECT_EQ (list.toString(), "");

    list.addFromJSONString (R"([{"message": "one", "fileName": "a", "lineNumber": 1, "columnNumber": 2, "sourceLine": "xy"},
                                {"message": "two", "severity": "note"}])");
    // createError with an empty location gives a heading with no prefix and an empty excerpt line.
    list.add (DiagnosticMessage::createError ("three", {}));

    EXPECT_EQ (list.toString(), "a:1:2: error: one\nxy\n ^\nnote: two\n\nerror: three\n\n");
}

TEST (DiagnosticMessageList, AppendKeepsOrder)
{
    DiagnosticMessageList a, b;
    a.add (DiagnosticMessage::createError ("1", {}));
    b.add (DiagnosticMessage::createError ("2", {}));
    b.add (DiagnosticMessage::createError ("3", {}));
    // append adds b's messages in order onto the end of a, and b keeps its own two messages.
    a.append (b);
    ASSERT_EQ (a.size(), 3u);
    EXPECT_EQ (a[0].description, "1");
    EXPECT_EQ (a[2].description, "3");
    EXPECT_EQ (b.size(), 2u);
}

//==============================================================================
struct MalformedCase
{
    const char* name;
    std::string text;
    const char* expectedMessage; // nullptr: any parser message
};

class DiagnosticMalformedJSON : public testing::TestWithParam<MalformedCase> {};

TEST_P (DiagnosticMalformedJSON, ThrowsParseErrorAndAddsNothing)
{
    DiagnosticMessageList list;
    list.add (DiagnosticMessage::createError ("already there", {}));
    // An existing message and a copy of the list let the test check that a throw leaves the list
    // exactly as it was.
    auto before = list;

    try
    {
        list.addFromJSONString (GetParam().text);
        FAIL() << "no exception";
    }
    catch (const kit::json::ParseError& e)
    {
        // Cases with nullptr accept any parser wording; only the invalid UTF-8 cases pin the
        // message text.
        if (GetParam().expectedMessage != nullptr)
        {
            EXPECT_STREQ (e.what(), GetParam().expectedMessage);
        }

        // The exception must carry a valid line and column for where parsing failed.
        EXPECT_TRUE (e.lineAndColumn.isValid());
    }

    EXPECT_EQ (list, before);
}

// Bare top-level numbers and strings throw too. The last case shows that a valid first element is
// not kept when a later one fails to parse.
const MalformedCase malformedCases[] =
{
    { "UnclosedObject",          R"({"message": "a")",                         nullptr },
    { "UnclosedArray",           R"([{"message": "a"}, {"message": "b"})",     nullptr },
    { "MissingValue",            R"({"message": })",                           nullptr },
    { "BareNumber",              "42",                                         nullptr },
    { "BareString",              R"("message")",                               nullptr },
    { "InvalidUTF8",             "[{\"message\": \"a\xff\"}]",                 "Illegal UTF8 data" },
    { "TruncatedUTF8",           "{\"message\": \"\xc3\"}",                    "Illegal UTF8 data" },
    { "InvalidUTF8AfterValidPart", "[{\"message\": \"ok\"}, {\"message\": \"\x80\"}]", "Illegal UTF8 data" },
};

INSTANTIATE_TEST_SUITE_P (Table, DiagnosticMalformedJSON, testing::ValuesIn (malformedCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// Random source lines of mixed one- to four-byte characters, tabs and stray
// continuation bytes: the caret line always has column - 1 fillers, tabs where
// the line has tabs, and the excerpt only appears when the line is long enough.
TEST (DiagnosticMessage, CaretLineForRandomLines)
{
    const char* pieces[] = { "a", " ", "\t", "é", "€", "😀", "\x80" };
    // Seeded, so every run builds the same 2000 lines.
    std::mt19937 rng (1234);

    for (int iteration = 0; iteration < 2000; ++iteration)
    {
        std::string line;
        std::vector<bool> isTab;
        // codePoints and isTab skip stray continuation bytes, so isTab[i] describes the character
        // above caret-line position i.
        uint64_t codePoints = 0;
        auto length = rng() % 10;

        for (uint32_t i = 0; i < length; ++i)
        {
            std::string_view piece = pieces[rng() % std::size (pieces)];
            line += piece;

            // A stray continuation byte is not a code point of its own.
            if (piece == "\x80")
                continue;

            isTab.push_back (piece == "\t");
            ++codePoints;
        }

        DiagnosticMessage m;
        m.description = "d";
        m.location.sourceLine = line;
        // Columns 0 to 12 against lines of at most 9 code points cover the zero, within-line and
        // past-the-end cases.
        m.location.lineAndColumn = { 1, rng() % 13 };
        auto column = m.location.lineAndColumn.column;
        auto text = m.toString();

        // The line is always 1 and no file name is set, so the heading is line:column:, or has no
        // prefix at column 0.
        auto heading = column == 0 ? std::string ("error: d\n")
                                   : "1:" + std::to_string (column) + ": error: d\n";
        ASSERT_EQ (text.substr (0, heading.size()), heading);
        auto rest = text.substr (heading.size());

        // Mirrors the no-excerpt rule: an empty line, column 0, or a column past the last code
        // point.
        if (line.empty() || column == 0 || codePoints < column)
        {
            EXPECT_EQ (rest, "\n");
            continue;
        }

        auto firstBreak = rest.find ('\n');
        ASSERT_NE (firstBreak, std::string::npos);
        auto caretLine = rest.substr (firstBreak + 1);
        // column - 1 fillers plus the caret and its newline make column + 1 characters.
        ASSERT_EQ (caretLine.size(), column + 1) << "line: " << line << " column " << column;
        EXPECT_EQ (caretLine.substr (caretLine.size() - 2), "^\n");

        // Fillers must match the line character for character, so tabs in the line stay aligned
        // with the caret.
        for (uint64_t i = 0; i + 1 < column; ++i)
        {
            EXPECT_EQ (caretLine[i], isTab[i] ? '\t' : ' ');
        }
    }
}

} // namespace
