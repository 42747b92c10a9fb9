/*
 * Checks the JSON reader and writer in kit::json against fixed tables and against generated input.
 * Reading goes through parse, which requires an object or array at the top level, or through
 * parseValue, which accepts any kind of value. Both throw ParseError with a message and a
 * one-based line and column. Writing goes through toString, in compact or multi-line form, and
 * through getEscapedQuotedString for single strings. The round-trip, fuzz and locale tests feed
 * the writer's text back to the reader and require the same value or the same text again.
 */
#include "kit/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <string>
#include <vector>

namespace json = kit::json;
namespace value = kit::value;

namespace
{

using namespace std::string_literals;

// Gives the single-line form, used here as the comparable text of a parsed value and in failure
// messages. The CompactForm test shows that toString without a second argument gives this same
// form.
std::string compact (const value::ValueView& v)     { return json::toString (v, false); }

//==============================================================================
struct ReadCase
{
    // Input for json::parse. It may have whitespace before the top-level value and any text after
    // it.
    std::string text;
    // What compact() makes of the parsed value. A float64 keeps a fractional part such as 100.0,
    // so it stays distinct from an integer, and non-finite floats come out as quoted strings.
    std::string expectedCompactText;
};

// Each row parses a document and compares its compact re-serialisation, so spacing disappears and
// only structure, number kinds and string content are checked. For example, 1e2 becomes the float
// 100.0. 9223372036854775808, one past the int64 maximum, cannot stay an integer, so it is written
// back as the nearest double.
TEST (JsonParse, ReadsDocuments)
{
    const std::vector<ReadCase> cases
    {
        { "{}",                                      "{}" },
        { "[]",                                      "[]" },
        { " \t\n\v\f\r[1]",                          "[1]" },
        { "[1, 2.5, -3, true, false, null, \"x\"]",  "[1, 2.5, -3, true, false, null, \"x\"]" },
        { "{\"a\":{\"b\":[{},[]]},\"c\":\"d\"}",     "{\"a\": {\"b\": [{}, []]}, \"c\": \"d\"}" },
        { "\n{ \"a\" : 1 ,\r\n \"b\" :\t[ ] }",       "{\"a\": 1, \"b\": []}" },
        // Text after the top level is ignored, even when it is not JSON.
        { "{\"a\": 1} trailing ]] text",             "{\"a\": 1}" },
        { "[1]]",                                    "[1]" },
        // Duplicate names are all kept, in order.
        { "{\"a\":1,\"a\":2}",                       "{\"a\": 1, \"a\": 2}" },
        // Numbers: integers that fit int64 stay integers, everything else is float64.
        { "[0, -0, 1e2, 1E-2, 0.5e+1, 2.50]",        "[0, 0, 100.0, 0.01, 5.0, 2.5]" },
        { "[-9223372036854775808, 9223372036854775807]", "[-9223372036854775808, 9223372036854775807]" },
        { "[9223372036854775808]",                   "[9223372036854776000.0]" },
        { "[1e999, -1e999, 1e-999, -1e-999]",        "[\"Infinity\", \"-Infinity\", 0.0, -0.0]" },
        { "[0.1e400, 100000e-100000, 0.0000e999999999999999]", "[\"Infinity\", 0.0, 0.0]" },
        // Strings keep raw multi-byte characters and come back escaped.
        { "[\"\xe2\x82\xac\"]",                       "[\"\\u20ac\"]" },
    };

    for (auto& c : cases)
    {
        // Attaches the input text to any failure inside the loop, so a failing row can be found
        // without an index.
        SCOPED_TRACE (c.text);
        auto v = json::parse (c.text);
        EXPECT_EQ (compact (v), c.expectedCompactText);
    }
}

// Text holding only whitespace before its end, or before a zero byte, gives a void value from both
// entry points instead of an error. The zero byte ends reading even when a valid document follows
// it, as in the "\0{...}" row.
TEST (JsonParse, EmptyTextsGiveVoid)
{
    // The s suffix builds a std::string with its full length, so embedded zero bytes reach the
    // reader instead of ending the literal.
    for (auto text : { ""s, "   "s, " \r\n\t "s, "\0{\"a\":1}"s, "  \0[1]"s, "\n\0"s })
    {
        EXPECT_TRUE (json::parse (text).isVoid()) << testing::PrintToString (text);
        EXPECT_TRUE (json::parseValue (text).isVoid()) << testing::PrintToString (text);
    }
}

// A number's kind depends on its spelling as well as its size. Any fraction or exponent gives a
// float, even 1.0 or 1e2. A bare integer outside the int64 range, such as -9223372036854775809,
// falls back to float. "-0" is read as an integer zero, so its sign is lost.
TEST (JsonParse, NumberKinds)
{
    struct Case { const char* text; bool isInt64; double value; };

    const std::vector<Case> cases
    {
        { "0",                     true,  0.0 },
        { "-0",                    true,  0.0 },
        { "42",                    true,  42.0 },
        { "-9223372036854775808",  true,  -9223372036854775808.0 },
        { "9223372036854775808",   false, 9223372036854775808.0 },
        { "-9223372036854775809",  false, -9223372036854775809.0 },
        { "1.0",                   false, 1.0 },
        { "1e2",                   false, 100.0 },
        { "0.15",                  false, 0.15 },
        { "-2.5E-3",               false, -0.0025 },
    };

    for (auto& c : cases)
    {
        auto v = json::parseValue (c.text);
        EXPECT_EQ (v.isInt64(), c.isInt64) << c.text;
        EXPECT_EQ (v.isFloat64(), ! c.isInt64) << c.text;
        // get<double> converts either kind, so one column of expected values serves both integer
        // and float rows.
        EXPECT_EQ (v.get<double>(), c.value) << c.text;
    }

    // A negative zero written with a fraction is read as a float and keeps its sign bit, unlike
    // the integer "-0" above.
    EXPECT_TRUE (std::signbit (json::parseValue ("-0.0").getFloat64()));
}

// parseValue drops the object-or-array rule of parse but, like parse, stops after the first value.
// The trailing x and comma are therefore ignored, and null reads as void.
TEST (JsonParse, ParseValueAcceptsAnyKindAtTopLevel)
{
    EXPECT_EQ (json::parseValue ("\"hi\"").getString(), "hi");
    EXPECT_EQ (json::parseValue ("  42  x").getInt64(), 42);
    EXPECT_TRUE (json::parseValue ("true").getBool());
    EXPECT_FALSE (json::parseValue ("false ,").getBool());
    EXPECT_TRUE (json::parseValue ("null").isVoid());
    EXPECT_EQ (json::parseValue ("[1,2]").size(), 2u);
}

TEST (JsonParse, StringEscapes)
{
    auto v = json::parseValue (R"("q\" b\\ s\/ \b\f\n\r\t \u0041\u00e9\u20AC \ud83c\udfb5 \a")");
    EXPECT_EQ (v.getString(), "q\" b\\ s/ \b\f\n\r\t A\xc3\xa9\xe2\x82\xac \xf0\x9f\x8e\xb5 \a");

    // Raw control characters and multi-byte characters inside a string are kept as they are.
    EXPECT_EQ (json::parseValue ("\"a\tb\nc\xc3\xa9\"").getString(), "a\tb\nc\xc3\xa9");
}

//==============================================================================
struct ErrorCase
{
    // Kept as std::string so that cases with embedded zero bytes keep them.
    std::string text;
    std::string message;
    // One-based position of the error. Line counts line feeds and column counts characters, as the
    // cases below require.
    uint64_t line, column;
};

// Reads one case through parseValue when anyValue is set and through parse otherwise. The test
// fails if reading returns normally or throws a ParseError whose message, line or column differ.
// Any other exception escapes to gtest and fails the test.
void expectParseError (const ErrorCase& c, bool anyValue)
{
    SCOPED_TRACE (testing::PrintToString (c.text));

    try
    {
        if (anyValue)
            json::parseValue (c.text);
        else
            json::parse (c.text);

        // Reached only when reading returned without throwing.
        ADD_FAILURE() << "no error; expected " << c.message;
    }
    catch (const json::ParseError& e)
    {
        EXPECT_EQ (std::string (e.what()), c.message);
        EXPECT_EQ (e.lineAndColumn.line, c.line);
        EXPECT_EQ (e.lineAndColumn.column, c.column);
    }
}

// The reported position is where the reader places the blame, which is not always where it noticed
// the problem. An unclosed object, array or string reports its opening character: {"a":1 gives
// column 1, and ["abc gives column 2, the quote. An unexpected token reports that token: {"a":1,}
// gives column 8, the closing brace.
TEST (JsonParseErrors, MessagesAndPositions)
{
    const std::vector<ErrorCase> cases
    {
        // The top level.
        { "\"str\"",                       "Expected an object or array",                1, 1 },
        { "  42",                          "Expected an object or array",                1, 3 },
        { "\n true",                       "Expected an object or array",                2, 2 },
        { "null",                          "Expected an object or array",                1, 1 },
        { "}",                             "Expected an object or array",                1, 1 },

        // Objects; an object left open points at its opening brace.
        { "{",                             "Unexpected EOF in object declaration",       1, 1 },
        { "[{\"a\"",                       "Unexpected EOF in object declaration",       1, 2 },
        { "{\"a\":",                       "Unexpected EOF in object declaration",       1, 1 },
        { "{\"a\":1",                      "Unexpected EOF in object declaration",       1, 1 },
        { "{\"a\":1,\n",                   "Unexpected EOF in object declaration",       1, 1 },
        { "{a:1}",                         "Expected a name",                            1, 2 },
        { "{\"a\":1,}",                    "Expected a name",                            1, 8 },
        { "{\"\":1}",                      "Property names cannot be empty",             1, 2 },
        { "{\"a\" 1}",                     "Expected ':'",                               1, 6 },
        { "{\"a\":1 \"b\":2}",             "Expected ',' or '}'",                        1, 8 },
        { "{\"a\": [1, 2}",                "Expected ',' or ']'",                        1, 12 },

        // Arrays.
        { "[1, 2",                         "Unexpected EOF in array declaration",        1, 1 },
        { "[1,\n  2,\n",                   "Unexpected EOF in array declaration",        1, 1 },
        { "[",                             "Unexpected EOF in array declaration",        1, 1 },
        { "[1 2]",                         "Expected ',' or ']'",                        1, 4 },
        { "[1}",                           "Expected ',' or ']'",                        1, 3 },
        { "[1,]",                          "Syntax error",                               1, 4 },
        { "[,1]",                          "Syntax error",                               1, 2 },
        { "[tru]",                         "Syntax error",                               1, 2 },
        { "[nul",                          "Syntax error",                               1, 2 },
        { "[True]",                        "Syntax error",                               1, 2 },
        { "[+1]",                          "Syntax error",                               1, 2 },
        { "[.5]",                          "Syntax error",                               1, 2 },
        { "['a']",                         "Syntax error",                               1, 2 },

        // Numbers: the error points at the number's first character.
        { "[-]",                           "Syntax error in number",                     1, 2 },
        { "[-a]",                          "Syntax error in number",                     1, 2 },
        { "[01]",                          "Syntax error in number",                     1, 2 },
        { "[-01]",                         "Syntax error in number",                     1, 2 },
        { "[1.]",                          "Syntax error in number",                     1, 2 },
        { "[1.e5]",                        "Syntax error in number",                     1, 2 },
        { "[1e]",                          "Syntax error in number",                     1, 2 },
        { "[ 1e+]",                        "Syntax error in number",                     1, 3 },

        // Strings: one left open points at its opening quote, a bad escape at its backslash.
        { "[\"abc",                        "Unexpected EOF in string constant",          1, 2 },
        { "[\"abc\\",                      "Unexpected EOF in string constant",          1, 2 },
        { "[\"\\u12",                      "Unexpected EOF in string constant",          1, 2 },
        { "{\"ab",                         "Unexpected EOF in string constant",          1, 2 },
        { "[\"\\u12G4\"]",                 "Syntax error in unicode character",          1, 3 },
        { "[\"\\uDC00\"]",                 "Syntax error in unicode character",          1, 3 },
        { "[\"\\ud800\"]",                 "Expected a unicode low surrogate codepoint", 1, 9 },
        { "[\"\\ud800\\u0041\"]",          "Expected a unicode low surrogate codepoint", 1, 9 },
        { "[\"\\ud800x\"]",                "Expected a unicode low surrogate codepoint", 1, 9 },
        { "[\"\\ud800\\ud800\"]",          "Expected a unicode low surrogate codepoint", 1, 9 },
        { "[\"\\q\"]",                     "Syntax error",                               1, 3 },

        // Columns count characters, not bytes; lines count line feeds only.
        { "{\"n\": \"\xe2\x82\xac\xc3\xa9\xf0\x9f\x8e\xb5\", x}", "Expected a name",      1, 14 },
        { "[\n  \"\xc3\xbc\",\n  \"\xc3\xb6\" 5\n]",  "Expected ',' or ']'",              3, 7 },
        { "[\r\n1\r\n2]",                  "Expected ',' or ']'",                        3, 1 },

        // A zero byte ends the text.
        { "[1, \0 2]"s,                    "Unexpected EOF in array declaration",        1, 1 },
        { "[\"a\0b\"]"s,                   "Unexpected EOF in string constant",          1, 2 },

        // The whole text must be well-formed UTF-8, also past the top level.
        { "[\"ok\", \"\xff\"]",            "Illegal UTF8 data",                          1, 9 },
        { "[\"\xc3\"]",                    "Illegal UTF8 data",                          1, 3 },
        { "[1] \xc3",                      "Illegal UTF8 data",                          1, 5 },
        { "\n\n  \xe2\x82\xac\xe2\x82",    "Illegal UTF8 data",                          3, 4 },
        { "[\"\xf4\x90\x80\x80\"]",        "Illegal UTF8 data",                          1, 3 },
        { "\x80[]",                        "Illegal UTF8 data",                          1, 1 },
        { "[] \0 \xff"s,                   "Illegal UTF8 data",                          1, 6 },
    };

    // Every case goes through parse, so the top-level rule also applies.
    for (auto& c : cases)
        expectParseError (c, false);
}

TEST (JsonParseErrors, ParseValueUsesTheSameTexts)
{
    const std::vector<ErrorCase> cases
    {
        { "\"abc",         "Unexpected EOF in string constant", 1, 1 },
        { "-",             "Syntax error in number",            1, 1 },
        { "  x",           "Syntax error",                      1, 3 },
        { "\"\\ud834\"",   "Expected a unicode low surrogate codepoint", 1, 8 },
        { "\"\xff\"",      "Illegal UTF8 data",                 1, 2 },
    };

    for (auto& c : cases)
        expectParseError (c, true);
}

// ParseError derives from std::runtime_error, so callers that catch runtime_error also see reading
// failures.
TEST (JsonParseErrors, ParseErrorIsARuntimeError)
{
    EXPECT_THROW (json::parse ("[1,"), std::runtime_error);
}

// Depth is limited by json::maxNestingDepth, not by the stack. A run of 100000 brackets fails at
// the first bracket past the limit, at column maxNestingDepth + 1.
TEST (JsonParseErrors, DeepNestingIsRefusedWithoutExhaustingTheStack)
{
    // 100000 levels would overflow the stack of a recursive reader.
    expectParseError ({ std::string (100000, '['), "Too deeply nested", 1, json::maxNestingDepth + 1 }, false);

    std::string deepObjects;

    for (int i = 0; i < 100000; ++i)
        deepObjects += "{\"a\":";

    // Each {"a": prefix is five characters long. The first brace past the limit therefore sits at
    // column 5 * maxNestingDepth + 1.
    expectParseError ({ deepObjects, "Too deeply nested", 1, 5 * json::maxNestingDepth + 1 }, false);

    // The limit itself is fine.
    auto depth = static_cast<size_t> (json::maxNestingDepth);
    // Exactly maxNestingDepth levels must still read, which makes the limit inclusive.
    auto nested = json::parse (std::string (depth, '[') + std::string (depth, ']'));
    EXPECT_TRUE (nested.isArray());
}

//==============================================================================
value::Value makeEveryKind()
{
    // Builds one member of each value kind, including non-finite floats, a vector and nested empty
    // containers, for both writer-form tests. The expected texts show that members are written in
    // the order they were added. The class name given here is not written.
    auto o = value::createObject ("someClass");
    o.addMember ("void", value::createVoid());
    o.addMember ("bool", true);
    o.addMember ("int32", int32_t (-5));
    o.addMember ("int64", int64_t (1234567890123));
    // The float32 is widened to double before it is written, which is why 0.15f comes out as
    // 0.15000000596046448.
    o.addMember ("float32", 0.15f);
    o.addMember ("float64", 44100.0);
    o.addMember ("string", "a \"b\"");
    // NaN and the infinities have no JSON number form, so the writer puts them out as the quoted
    // strings "NaN", "Infinity" and "-Infinity".
    o.addMember ("nan", std::numeric_limits<double>::quiet_NaN());
    o.addMember ("inf", std::numeric_limits<float>::infinity());
    o.addMember ("-inf", -std::numeric_limits<double>::infinity());

    const float floats[] = { 0.5f, 1.0f };
    // A vector of floats is written like an array of numbers.
    o.addMember ("vector", value::createVector (floats, 2));

    auto inner = value::createObject ({});
    inner.addMember ("x", int32_t (1));
    auto array = value::createEmptyArray();
    array.addArrayElement (inner);
    array.addArrayElement ("s");
    array.addArrayElement (value::createEmptyArray());
    o.addMember ("array", array);

    o.addMember ("emptyObject", value::createObject ({}));
    o.addMember ("emptyArray", value::createEmptyArray());
    return o;
}

// The compact form puts ", " between elements and ": " after names, all on one line.
TEST (JsonWrite, CompactForm)
{
    EXPECT_EQ (json::toString (makeEveryKind()),
               R"({"void": null, "bool": true, "int32": -5, "int64": 1234567890123, )"
               R"("float32": 0.15000000596046448, "float64": 44100.0, "string": "a \"b\"", )"
               R"("nan": "NaN", "inf": "Infinity", "-inf": "-Infinity", "vector": [0.5, 1.0], )"
               R"("array": [{"x": 1}, "s", []], "emptyObject": {}, "emptyArray": []})");
}

// Each element goes on its own line, indented two spaces per level. Empty containers stay as {}
// and [] on the line of their name.
TEST (JsonWrite, MultiLineForm)
{
    EXPECT_EQ (json::toString (makeEveryKind(), true),
               "{\n"
               "  \"void\": null,\n"
               "  \"bool\": true,\n"
               "  \"int32\": -5,\n"
               "  \"int64\": 1234567890123,\n"
               "  \"float32\": 0.15000000596046448,\n"
               "  \"float64\": 44100.0,\n"
               "  \"string\": \"a \\\"b\\\"\",\n"
               "  \"nan\": \"NaN\",\n"
               "  \"inf\": \"Infinity\",\n"
               "  \"-inf\": \"-Infinity\",\n"
               "  \"vector\": [\n"
               "    0.5,\n"
               "    1.0\n"
               "  ],\n"
               "  \"array\": [\n"
               "    {\n"
               "      \"x\": 1\n"
               "    },\n"
               "    \"s\",\n"
               "    []\n"
               "  ],\n"
               "  \"emptyObject\": {},\n"
               "  \"emptyArray\": []\n"
               "}");
}

TEST (JsonWrite, TopLevelPrimitivesAndEmptyContainers)
{
    struct Case { value::Value v; std::string text; };

    const std::vector<Case> cases
    {
        { value::createVoid(),                        "null" },
        { value::createBool (false),                  "false" },
        { value::createInt32 (std::numeric_limits<int32_t>::min()), "-2147483648" },
        { value::createInt64 (std::numeric_limits<int64_t>::min()), "-9223372036854775808" },
        { value::createFloat32 (0.5f),                "0.5" },
        { value::createFloat32 (-0.0f),               "-0.0" },
        { value::createFloat64 (6.0),                 "6.0" },
        { value::createFloat64 (1e-7),                "1e-7" },
        { value::createFloat64 (1.5e21),              "1.5e21" },
        { value::createFloat64 (0.000001),            "0.000001" },
        { value::createFloat32 (std::numeric_limits<float>::quiet_NaN()), "\"NaN\"" },
        { value::createString (""),                   "\"\"" },
        { value::createObject ("c"),                  "{}" },
        { value::createEmptyArray(),                  "[]" },
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (json::toString (c.v, false), c.text);
        EXPECT_EQ (json::toString (c.v, true), c.text);
    }
}

TEST (JsonWrite, NestedMultiLineIndentsTwoSpacesPerLevel)
{
    // Four containers deep, the inner true ends up twelve spaces in.
    auto v = json::parse (R"({"a": [[1, {"b": {"c": [true]}}]]})");
    EXPECT_EQ (json::toString (v, true),
               "{\n"
               "  \"a\": [\n"
               "    [\n"
               "      1,\n"
               "      {\n"
               "        \"b\": {\n"
               "          \"c\": [\n"
               "            true\n"
               "          ]\n"
               "        }\n"
               "      }\n"
               "    ]\n"
               "  ]\n"
               "}");
}

TEST (JsonWrite, EscapedQuotedStrings)
{
    const std::vector<std::pair<std::string, std::string>> cases
    {
        { "",                           R"("")" },
        { "plain / text ~",             R"("plain / text ~")" },
        { "say \"hi\"",                 R"("say \"hi\"")" },
        { "back\\slash",                R"("back\\slash")" },
        { "\b\t\n\f\r",                 R"("\b\t\n\f\r")" },
        // Bell is written as a JSON escape, not as the non-JSON "\a".
        { "\a",                         R"("\u0007")" },
        { "\x01\x0b\x1f\x7f",           R"("\u0001\u000b\u001f\u007f")" },
        { "\xc3\xa9",                   R"("\u00e9")" },
        { "\xe2\x82\xac",               R"("\u20ac")" },
        { "\xef\xbf\xbf",               R"("\uffff")" },
        { "\xf0\x9f\x8e\xb5",           R"("\ud83c\udfb5")" },
        { "\xf4\x8f\xbf\xbf",           R"("\udbff\udfff")" },
        // The text ends at its first zero byte.
        { "ab\0cd"s,                    R"("ab")" },
        // Bytes that are not well-formed UTF-8 become replacement characters, one per byte.
        { "a\xff" "b",                  R"("a\ufffdb")" },
        { "\xe2\x82",                   R"("\ufffd\ufffd")" },
        { "\x80" "x",                   R"("\ufffdx")" },
    };

    // The input is printed on failure because it holds control bytes and bytes that are not UTF-8.
    for (auto& [text, expected] : cases)
        EXPECT_EQ (json::getEscapedQuotedString (text), expected) << testing::PrintToString (text);
}

// Member names go through the same escaping as string values.
TEST (JsonWrite, MemberNamesAreEscaped)
{
    auto o = value::createObject ({});
    o.addMember ("line\nbreak \xe2\x82\xac", int32_t (1));
    EXPECT_EQ (json::toString (o), R"({"line\nbreak \u20ac": 1})");
}

// What the writer writes, the reader reads back: names keep their zero bytes
// as \u0000, and byte sequences that are not well-formed UTF-8 (longer forms
// than a code point needs, encoded surrogates) become replacement characters
// like every other ill-formed byte, rather than characters the reader then
// reads differently or refuses.
TEST (JsonRoundTrip, TextsTheWriterWritesReadBack)
{
    // Uses an int64 member because the reader produces int64 for integers, so the read-back object
    // can compare equal to the original.
    auto named = [] (std::string name)
    {
        auto o = value::createObject ({});
        o.addMember (name, int64_t (1));   // as the reader reads integers
        return o;
    };

    auto inArray = [] (std::string text)
    {
        auto a = value::createEmptyArray();
        a.addArrayElement (value::createString (text));
        return a;
    };

    struct Case
    {
        const char* name;
        value::Value value;
        std::string written;
        // Used where the writer replaced ill-formed bytes. Equality with the original cannot hold
        // there, so the value read from this raw UTF-8 text is the one expected back.
        std::string readBack;   // compact text of what the reader makes of it; empty: the value itself
    };

    const Case cases[]
    {
        { "a name holding a zero byte", named ("a\0b"s), R"({"a\u0000b": 1})", {} },
        { "a name that is a zero byte", named ("\0"s), R"({"\u0000": 1})", {} },
        { "a name ending in zero bytes", named ("k\0\0"s), R"({"k\u0000\u0000": 1})", {} },
        { "well-formed sequences at the edges of each length",
          inArray ("\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"),
          R"(["\u0080\u07ff\u0800\ud7ff\ue000\ud800\udc00\udbff\udfff"])", {} },
        { "the two-byte form of U+0000 in a string", inArray ("x\xc0\x80y"),
          R"(["x\ufffd\ufffdy"])", "[\"x\xef\xbf\xbd\xef\xbf\xbdy\"]" },
        { "the two-byte form of U+0000 in a name", named ("k\xc0\x80"),
          R"({"k\ufffd\ufffd": 1})", "{\"k\xef\xbf\xbd\xef\xbf\xbd\": 1}" },
        { "a name that is only the two-byte form of U+0000", named ("\xc0\x80"),
          R"({"\ufffd\ufffd": 1})", "{\"\xef\xbf\xbd\xef\xbf\xbd\": 1}" },
        { "a three-byte form of U+0000", inArray ("\xe0\x80\x80"),
          R"(["\ufffd\ufffd\ufffd"])", "[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]" },
        { "the two-byte form of U+007F", inArray ("\xc1\xbf"),
          R"(["\ufffd\ufffd"])", "[\"\xef\xbf\xbd\xef\xbf\xbd\"]" },
        { "an encoded high surrogate", inArray ("\xed\xa0\x80z"),
          R"(["\ufffd\ufffd\ufffdz"])", "[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"]" },
        { "an encoded low surrogate", inArray ("\xed\xb0\x80"),
          R"(["\ufffd\ufffd\ufffd"])", "[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]" },
    };

    // The reader keeps raw bytes it lets pass; the writer decides how they are written.
    auto asRead = [] (const std::string& text) { return json::parse (text); };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto text = json::toString (c.value);
        EXPECT_EQ (text, c.written);

        value::Value back;
        // Reading the writer's text must not throw, whatever bytes the value held.
        ASSERT_NO_THROW (back = json::parse (text));

        // With replaced bytes, the expected value is what the reader makes of readBack, not the
        // original.
        if (c.readBack.empty())
            EXPECT_TRUE (back == c.value) << compact (back);
        else
            EXPECT_TRUE (back == asRead (c.readBack)) << compact (back);

        // Written again, it gives the same text: the reader read what was meant.
        EXPECT_EQ (json::toString (back), text);
        // The multi-line forms must also agree, which shows that the replacement happened on the
        // first write and that the second write changes nothing.
        EXPECT_EQ (json::toString (back, true), json::toString (c.value, true));
    }

    // Raw overlong bytes inside a document are let through by the reader; what
    // it made of them then writes and reads back like any value.
    auto raw = json::parse ("{\"n\xc0\x80\": \"v\xc0\x80w\"}");
    // The reader let the overlong bytes into both the name and the value. The writer replaces each
    // byte, and that text stays the same under another read and write.
    auto written = json::toString (raw);
    EXPECT_EQ (written, R"({"n\ufffd\ufffd": "v\ufffd\ufffdw"})");
    EXPECT_EQ (json::toString (json::parse (written)), written);
}

TEST (JsonWrite, StringWithoutDictionaryThrows)
{
    // A view whose data names a string but has no dictionary to look it up in.
    uint32_t handle = 1;
    // The view's data is a handle into a string dictionary. With a null dictionary the writer
    // cannot turn it into text, so it must throw value::Error.
    value::ValueView view (value::Type::createString(), &handle, nullptr);
    EXPECT_THROW (json::toString (view), value::Error);
}

//==============================================================================
TEST (JsonRoundTrip, DoublesComeBackExactlyInShortestForm)
{
    // A fixed seed makes the 5000 random bit patterns, and any failure, the same on every run.
    std::mt19937_64 rng (20240601);
    std::vector<double> values { 0.1, 0.15, 1.0 / 3.0, 1e-7, 1e21, 123456789.125, -2.5e-308,
                                 std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                 static_cast<double> (0.15f) };

    for (int i = 0; i < 5000; ++i)
    {
        // Using 64 random bits as a double reaches subnormals and every exponent. Non-finite
        // patterns are dropped because they are written as strings.
        auto d = std::bit_cast<double> (rng());

        if (std::isfinite (d))
            values.push_back (d);
    }

    for (auto d : values)
    {
        auto array = value::createEmptyArray();
        array.addArrayElement (d);
        auto text = json::toString (array);
        auto back = json::parse (text);

        ASSERT_TRUE (back[0].isFloat64()) << text;
        // Comparing bit patterns rather than values also tells -0.0 from 0.0, so the sign of zero
        // must survive the round trip.
        ASSERT_EQ (std::bit_cast<uint64_t> (back[0].getFloat64()), std::bit_cast<uint64_t> (d)) << text;
        // The array text without its brackets must equal floatToString's output, which ties the
        // writer's number form to that function.
        ASSERT_EQ (text.substr (1, text.size() - 2), kit::text::floatToString (d));
    }
}

// A random string of code points (no surrogates), including controls and quotes.
std::string randomText (std::mt19937& rng)
{
    // Values that need escapes, pairs or care: controls, quote, backslash, slash, DEL, a few BMP
    // values up to 0xffff, and supplementary-plane values up to the highest, 0x10ffff.
    static const uint32_t specials[] = { 0x1, 0x7, 0x8, 0x9, 0xa, 0xc, 0xd, 0x1f, '"', '\\', '/', 0x7f, 0xe9, 0x20ac,
                                         0xfeff, 0xffff, 0x10000, 0x1f3b5, 0x10ffff };
    std::string s;
    // Lengths run from 0 to 11 code points, so empty strings occur.
    auto length = rng() % 12;

    for (uint32_t i = 0; i < length; ++i)
    {
        uint32_t c;

        switch (rng() % 3)
        {
            // Printable ASCII, 32 to 126.
            case 0:   c = 32 + rng() % 95; break;
            case 1:   c = specials[rng() % std::size (specials)]; break;
            // Draws again while inside U+D800 to U+DFFF, which UTF-8 cannot encode. Zero is never
            // drawn because the writer ends a string at its first zero byte, which would break
            // equality.
            default:  do { c = 1 + rng() % 0x10ffff; } while (c >= 0xd800 && c <= 0xdfff); break;
        }

        kit::text::appendUTF8 (s, c);
    }

    return s;
}

value::Value randomValue (std::mt19937& rng, int depth)
{
    // The first six cases are leaves. Containers are therefore drawn only at depths 0 to 3, and
    // the recursion always ends.
    switch (rng() % (depth < 4 ? 8 : 6))
    {
        case 0:  return value::createVoid();
        case 1:  return value::createBool (rng() % 2 == 0);
        // rng() gives a 32-bit value, so subtracting 2^30 gives integers from -2^30 to 3*2^30-1,
        // both negative and positive.
        case 2:  return value::createInt64 (static_cast<int64_t> (rng()) - (1 << 30));
        // Scales a 32-bit integer by 2^-120 up to 2^79, so magnitudes span many orders and most
        // draws have a fraction. A zero draw gives 0.0.
        case 3:  return value::createFloat64 (std::ldexp (static_cast<double> (rng()), static_cast<int> (rng() % 200) - 120));
        case 4:
        case 5:  return value::createString (randomText (rng));
        case 6:
        {
            auto o = value::createObject ({});

            for (auto n = rng() % 4; n > 0; --n)
                o.addMember ("k" + randomText (rng), randomValue (rng, depth + 1));

            return o;
        }
        default:
        {
            auto a = value::createEmptyArray();

            for (auto n = rng() % 4; n > 0; --n)
                a.addArrayElement (randomValue (rng, depth + 1));

            return a;
        }
    }
}

TEST (JsonRoundTrip, DocumentsSurviveBothForms)
{
    std::mt19937 rng (777);

    for (int i = 0; i < 500; ++i)
    {
        auto doc = value::createEmptyArray();
        doc.addArrayElement (randomValue (rng, 0));
        doc.addArrayElement (randomValue (rng, 0));

        for (bool multiLine : { false, true })
        {
            auto text = json::toString (doc, multiLine);
            // The output must be valid UTF-8 and pure ASCII, because every non-ASCII character is
            // escaped. It must also read back equal to the original document.
            ASSERT_TRUE (kit::text::isValidUTF8 (text));

            for (auto c : text)
                ASSERT_TRUE (static_cast<unsigned char> (c) < 128) << "non-ASCII output: " << text;

            auto back = json::parse (text);
            ASSERT_TRUE (back == doc) << text;
        }
    }
}

//==============================================================================
// Mutates small documents (bytes replaced, inserted, deleted, cut, chunks
// repeated) and checks that the reader either parses them or throws a
// ParseError, and that whatever it reads, the writer's text reads back the same.
TEST (JsonFuzz, MutatedDocumentsNeverBreakTheReader)
{
    // The seeds mix nested objects and arrays, escapes, raw multi-byte text, and a number just
    // past the int64 limit.
    const std::vector<std::string> seeds
    {
        R"({"TrelvoVersion": 1, "ID": "com.example.tape", "name": "Tape", "view": [{"src": "index.html", "width": 300}]})",
        R"([1, -2.5e-3, true, false, null, "\u20ac\ud83c\udfb5\n", {"a": [[]]}, 9223372036854775808])",
        "{\n  \"k\u00e9y\": \"v\xe2\x82\xac\",\n  \"n\": [0.1, 1e21, -0]\n}",
        R"({"type": "send_value", "id": "drive", "value": 12, "rampFrames": 100})",
    };

    // Punctuation, partial literals, lone surrogate escapes, ill-formed UTF-8 bytes, a zero byte
    // and bracket runs, chosen to reach the reader's error paths.
    const std::vector<std::string> fragments
    {
        "{", "}", "[", "]", "\"", "\\", ":", ",", " ", "\n", "0", "1", "-", ".", "e", "E", "+", "t", "n", "f",
        "true", "null", "\\u", "\\ud800", "\\udc00", "u", "a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5",
        "\xff", "\x80", "\xc3", std::string (1, '\0'), "\t", "1e999", "[[[[", "]]]]", "{\"\":",
    };

    std::mt19937 rng (12345);
    int numParsed = 0;

    for (int iteration = 0; iteration < 15000; ++iteration)
    {
        auto text = seeds[rng() % seeds.size()];

        for (auto numMutations = 1 + rng() % 4; numMutations > 0; --numMutations)
        {
            // pos can equal the size, so insertion can append. Erasing, replacing and repeating
            // check pos < size first, and resize(pos) cuts the text there.
            auto pos = text.empty() ? 0 : rng() % (text.size() + 1);
            auto& fragment = fragments[rng() % fragments.size()];

            switch (rng() % 5)
            {
                case 0:  text.insert (pos, fragment); break;
                case 1:  if (pos < text.size()) text.erase (pos, 1 + rng() % 3); break;
                case 2:  if (pos < text.size()) text.replace (pos, 1, fragment); break;
                case 3:  text.resize (pos); break;
                default:
                    // Repeats up to 8 bytes right after themselves, which can duplicate tokens or
                    // leave multi-byte characters incomplete.
                    if (pos < text.size())
                        text.insert (pos, text.substr (pos, 1 + rng() % 8));
                    break;
            }
        }

        for (bool anyValue : { false, true })
        {
            value::Value v;

            try
            {
                v = anyValue ? json::parseValue (text) : json::parse (text);
            }
            catch (const json::ParseError& e)
            {
                ASSERT_GT (std::strlen (e.what()), 0u);
                // Any error must carry a non-empty message and a position that reports itself
                // valid.
                ASSERT_TRUE (e.lineAndColumn.isValid());
                continue;
            }

            ++numParsed;
            // Odd iterations write in multi-line form and even ones compactly, so both forms meet
            // mutated input.
            auto written = json::toString (v, (iteration & 1) != 0);
            value::Value reread;
            // Re-reads with parseValue because parseValue's result may be a primitive, which parse
            // would refuse.
            ASSERT_NO_THROW (reread = json::parseValue (written)) << testing::PrintToString (text) << "\n" << written;
            // Writing the re-read value must give the same text, so one read-write cycle reaches a
            // stable form.
            ASSERT_EQ (json::toString (reread, (iteration & 1) != 0), written) << testing::PrintToString (text);
        }
    }

    // The mutations are mild enough that a good share still parses.
    EXPECT_GT (numParsed, 1000);
}

//==============================================================================
TEST (JsonLocale, NumbersIgnoreTheProcessLocale)
{
    // Saves both the C locale and the global C++ locale, so they can be restored on the skip path
    // as well as after the test.
    std::string savedC = std::setlocale (LC_ALL, nullptr);
    std::locale savedCpp;
    bool switched = false;

    // Switches both locales, since number code may consult either, and tries common names until
    // one uses a comma as decimal separator.
    for (auto name : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8" })
    {
        if (std::setlocale (LC_ALL, name) == nullptr)
            continue;

        try { std::locale::global (std::locale (name)); }
        catch (const std::runtime_error&) { continue; }

        // A name that loads but still uses '.' would test nothing, so the loop keeps looking.
        if (std::strcmp (std::localeconv()->decimal_point, ",") == 0)
        {
            switched = true;
            break;
        }
    }

    if (! switched)
    {
        std::setlocale (LC_ALL, savedC.c_str());
        std::locale::global (savedCpp);
        GTEST_SKIP() << "no comma-decimal locale installed";
    }

    // Reads and writes while the comma locale is active. The saved locales are restored before the
    // checks, so later tests run under them whatever these results are.
    auto v = json::parse ("[0.5, 1234.25, 1e-7]");
    auto text = json::toString (v);

    std::setlocale (LC_ALL, savedC.c_str());
    std::locale::global (savedCpp);

    EXPECT_EQ (v[0].getFloat64(), 0.5);
    EXPECT_EQ (v[1].getFloat64(), 1234.25);
    // A formatter that followed the locale would give 0,5 here, which is not JSON.
    EXPECT_EQ (text, "[0.5, 1234.25, 1e-7]");
}

} // namespace
