// The manifest document: validation messages, field rules, views, reloads
// and readFileContent, with the files held in memory.

#include "patch/patch_manifest.h"

#include "kit/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>

namespace
{
using trel::PatchManifest;

// The name under which every in-memory test stores its manifest text and from which each reload
// reads.
constexpr const char* manifestFile = "test.trelvopatch";

// These must match the manifest's runtime_error messages exactly, since tests compare e.what()
// against them.
const std::string notAnObject = "The patch file did not contain a valid JSON object";
const std::string noVersion   = "The manifest must contain a property \"TrelvoVersion\"";
const std::string badVersion  = "Incompatible value for TrelvoVersion";
const std::string badID       = "The manifest must contain a valid and globally unique \"ID\" property";
const std::string badName     = "The manifest must contain a valid \"name\" property";
const std::string badVersionText = "The manifest must contain a valid \"version\" property";

/// Files held in memory and shared by every copy of the functions, so a test
/// can change a file between reloads.
struct MemoryFiles
{
    // The map sits behind a shared_ptr so every copy of MemoryFiles and every installed lambda see
    // the same map; a write after install is seen by the next reload.
    std::shared_ptr<std::map<std::string, std::string>> files = std::make_shared<std::map<std::string, std::string>>();

    // As with std::map, an unknown name is inserted with empty content.
    std::string& operator[] (const std::string& name)   { return (*files)[name]; }

    // Each lambda holds its own copy of the shared_ptr, so the map outlives this object.
    // openStream gives null for unknown names, fullPathFor prefixes "mem:", and every modification
    // time is zero.
    void install (PatchManifest& m) const
    {
        auto f = files;
        m.fileIsPresent = [f] (const std::string& n) { return f->count (n) != 0; };
        m.openStream = [f] (const std::string& n) -> std::shared_ptr<std::istream>
        {
            auto i = f->find (n);
            if (i == f->end())
                return nullptr;
            return std::make_shared<std::istringstream> (i->second, std::ios::in | std::ios::binary);
        };
        m.fullPathFor = [] (const std::string& n) { return "mem:" + n; };
        m.modificationTimeOf = [] (const std::string&) { return PatchManifest::FileTime{}; };
    }
};

using Members = std::vector<std::pair<std::string, std::string>>;

/// A valid manifest with some members replaced, removed (empty value) or added.
std::string manifestText (const Members& changes)
{
    // Starts from the four required members with valid values; a change with a known key replaces
    // that value, a new key is appended, and an empty value drops the member from the output. For
    // example {{"ID", ""}} gives {"TrelvoVersion": 1, "name": "Test", "version": "1.0"}.
    Members members { { "TrelvoVersion", "1" }, { "ID", "\"com.example.test\"" },
                      { "name", "\"Test\"" }, { "version", "\"1.0\"" } };

    for (auto& [key, value] : changes)
    {
        auto i = std::find_if (members.begin(), members.end(), [&] (auto& m) { return m.first == key; });

        if (i == members.end())
            members.emplace_back (key, value);
        else
            i->second = value;
    }

    std::string text = "{";

    // The separator depends on whether text has grown past the opening brace, so a dropped first
    // member leaves no stray comma.
    for (auto& [key, value] : members)
        if (! value.empty())
            text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;

    return text + "}";
}

/// The outcome of reloading a text: "ok", the runtime error's message, or a
/// parse error's message followed by " @line:column".
std::string reloadOutcome (const std::string& text)
{
    // Each call stores and reads the text through fresh in-memory functions, so cases can't affect
    // one another. ParseError is caught first so its position is reported; any other runtime_error
    // gives just its message, and a false return gives "false".
    MemoryFiles files;
    files[manifestFile] = text;
    PatchManifest m;
    files.install (m);
    m.manifestLocation = manifestFile;

    try
    {
        return m.reload() ? "ok" : "false";
    }
    catch (const kit::json::ParseError& e)
    {
        return std::string (e.what()) + " @" + std::to_string (e.lineAndColumn.line)
                 + ":" + std::to_string (e.lineAndColumn.column);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
}

// A false reload records a test failure instead of throwing. The local MemoryFiles goes out of
// scope, but its map lives on in the lambdas installed on the returned manifest.
PatchManifest loadManifest (const std::string& text)
{
    MemoryFiles files;
    files[manifestFile] = text;
    PatchManifest m;
    files.install (m);
    m.manifestLocation = manifestFile;
    EXPECT_TRUE (m.reload());
    return m;
}

std::string repeated (size_t n, char c = 'x')   { return std::string (n, c); }
std::string quoted (const std::string& s)       { return "\"" + s + "\""; }

//==============================================================================
struct TextCase
{
    const char* label;
    std::string text;
    std::string expected;
};

TEST (PatchManifestReload, DocumentShapeAndSyntax)
{
    const std::string valid = manifestText ({});

    const TextCase cases[] =
    {
        { "valid",                    valid,                               "ok" },
        { "trailing text ignored",    valid + " trailing [garbage",        "ok" },
        { "top-level array",          "[1, 2]",                            notAnObject },
        { "empty file",               "",                                  notAnObject },
        { "blanks and line breaks",   " \n\t\r\n  \v\f",                   notAnObject },
        { "zero byte first",          std::string ("  \0", 3) + valid,     notAnObject },
        { "top-level string",         "\"hello\"",                         "Expected an object or array @1:1" },
        { "top-level number",         "\n\n   42",                         "Expected an object or array @3:4" },
        { "open object",              "{\n  \"TrelvoVersion\": 1,\n",      "Unexpected EOF in object declaration @1:1" },
        { "missing colon",            "{\n  \"a\" 1 }",                    "Expected ':' @2:7" },
        { "bad value",                "{ \"a\": nope }",                   "Syntax error @1:8" },
        { "bad number",               "{ \"a\": -x }",                     "Syntax error in number @1:8" },
        { "empty name",               "{ \"\": 1 }",                       "Property names cannot be empty @1:3" },
        { "column counts characters", "{ \"\xC3\xA9\xC3\xA9\": 1 x }",     "Expected ',' or '}' @1:11" },
        { "illegal UTF-8",            "{\n \"a\": \"\xC3\" }",             "Illegal UTF8 data @2:8" },
        { "lone continuation byte",   "{ \"a\": 1 }\n\x80",                "Illegal UTF8 data @2:1" },
        { "bad UTF-8 after the end",  valid + "\n\xFF",                    "Illegal UTF8 data @2:1" },
    };

    for (auto& c : cases)
        EXPECT_EQ (reloadOutcome (c.text), c.expected) << c.label;
}

struct MemberCase
{
    const char* label;
    Members changes;
    std::string expected;
};

// TrelvoVersion is read as an integer: 1.9 truncates to 1, true counts as 1, strings are read from
// their leading digits ("1.5x" gives 1), and values too big saturate instead of wrapping, so 2^32
// + 1 can't come out as 1. The lower-case key shows member names are case sensitive. Lengths of
// ID, name and version are counted in bytes, not characters.
TEST (PatchManifestReload, ValidationMessages)
{
    const MemberCase cases[] =
    {
        // "TrelvoVersion": integer reading rules, then must equal 1
        { "version 1.0",              { { "TrelvoVersion", "1.0" } },      "ok" },
        { "version 1.9 truncates",    { { "TrelvoVersion", "1.9" } },      "ok" },
        { "version true",             { { "TrelvoVersion", "true" } },     "ok" },
        { "version string 1",         { { "TrelvoVersion", "\"1\"" } },    "ok" },
        { "version string 1.5x",      { { "TrelvoVersion", "\"1.5x\"" } }, "ok" },
        { "version 2",                { { "TrelvoVersion", "2" } },        badVersion },
        { "version 0",                { { "TrelvoVersion", "0" } },        badVersion },
        { "version false",            { { "TrelvoVersion", "false" } },    badVersion },
        { "version non-number",       { { "TrelvoVersion", "\"one\"" } },  badVersion },
        { "version empty string",     { { "TrelvoVersion", "\"\"" } },     badVersion },
        { "version null",             { { "TrelvoVersion", "null" } },     badVersion },
        { "version object",           { { "TrelvoVersion", "{}" } },       badVersion },
        { "version array",            { { "TrelvoVersion", "[1]" } },      badVersion },
        // big numbers saturate rather than wrap round to 1
        { "version 2^32 + 1",         { { "TrelvoVersion", "4294967297" } },            badVersion },
        { "version 2^64 + 1",         { { "TrelvoVersion", "18446744073709551617" } },  badVersion },
        { "version string 2^64 + 1",  { { "TrelvoVersion", "\"18446744073709551617\"" } }, badVersion },
        { "version 1e30",             { { "TrelvoVersion", "1e30" } },     badVersion },
        { "version infinite",         { { "TrelvoVersion", "1e999" } },    badVersion },
        { "version -infinite",        { { "TrelvoVersion", "-1e999" } },   badVersion },
        { "version absent",           { { "TrelvoVersion", "" } },         noVersion },
        { "version in lower case",    { { "TrelvoVersion", "" }, { "trelvoVersion", "1" } }, noVersion },

        // "ID": at least 4 bytes
        { "ID of 3 bytes",            { { "ID", "\"abc\"" } },             badID },
        { "ID of 4 bytes",            { { "ID", "\"abcd\"" } },            "ok" },
        { "ID of 3 bytes, 2 chars",   { { "ID", "\"\xC3\xA9x\"" } },       badID },
        { "ID of 4 bytes, 3 chars",   { { "ID", "\"\xC3\xA9xy\"" } },      "ok" },
        { "ID absent",                { { "ID", "" } },                    badID },
        { "ID a number",              { { "ID", "12345" } },               badID },

        // "name": 1 to 128 bytes
        { "name of 128 bytes",        { { "name", quoted (repeated (128)) } },  "ok" },
        { "name of 129 bytes",        { { "name", quoted (repeated (129)) } },  badName },
        { "name of 127 + 2 bytes",    { { "name", quoted (repeated (127) + "\xC3\xA9") } }, badName },
        { "name empty",               { { "name", "\"\"" } },              badName },
        { "name a number",            { { "name", "42" } },                badName },
        { "name absent",              { { "name", "" } },                  badName },

        // "version": 1 to 24 bytes
        { "version of 24 bytes",      { { "version", quoted (repeated (24)) } }, "ok" },
        { "version of 25 bytes",      { { "version", quoted (repeated (25)) } }, badVersionText },
        { "version text empty",       { { "version", "\"\"" } },           badVersionText },
        { "version text absent",      { { "version", "" } },               badVersionText },

        // the checks run in the order ID, name, version
        { "ID before name",           { { "ID", "\"x\"" }, { "name", "\"\"" } },     badID },
        { "name before version",      { { "name", "\"\"" }, { "version", "\"\"" } }, badName },

        // free members never fail
        { "description a number",     { { "description", "42" } },         "ok" },
        { "worker a number",          { { "worker", "42" } },              "ok" },
        { "view a string",            { { "view", "\"v.js\"" } },          "ok" },
        { "source an object",         { { "source", "{}" } },              "ok" },
    };

    for (auto& c : cases)
        EXPECT_EQ (reloadOutcome (manifestText (c.changes)), c.expected) << c.label;
}

// Each optional text member lands in its field, with worker and sourceTransformer feeding
// workerScript and sourceTransformerScript; members with no field, such as externals, stay
// reachable through document. compileFromSource is true unless set otherwise.
TEST (PatchManifestReload, FillsFields)
{
    auto m = loadManifest (manifestText ({ { "description", "\"A tape\"" }, { "category", "\"fx\"" },
                                           { "manufacturer", "\"Orbisk Audio\"" }, { "mainProcessor", "\"Main\"" },
                                           { "isInstrument", "true" }, { "worker", "\"w.js\"" },
                                           { "sourceTransformer", "\"t.js\"" }, { "externals", "{ \"ir\": \"room.wav\" }" } }));

    EXPECT_EQ (m.ID, "com.example.test");
    EXPECT_EQ (m.name, "Test");
    EXPECT_EQ (m.version, "1.0");
    EXPECT_EQ (m.description, "A tape");
    EXPECT_EQ (m.category, "fx");
    EXPECT_EQ (m.manufacturer, "Orbisk Audio");
    EXPECT_EQ (m.mainProcessor, "Main");
    EXPECT_TRUE (m.isInstrument);
    EXPECT_EQ (m.workerScript, "w.js");
    EXPECT_EQ (m.sourceTransformerScript, "t.js");
    EXPECT_EQ (m.manifestLocation, manifestFile);
    EXPECT_TRUE (m.compileFromSource);
    ASSERT_TRUE (m.document.isObject());
    EXPECT_EQ (m.document["externals"]["ir"].getString(), "room.wav");
}

// A text member of any other JSON kind gives an empty field rather than a converted text.
TEST (PatchManifestReload, TextFieldsOfOtherKindsAreEmpty)
{
    auto m = loadManifest (manifestText ({ { "description", "42" }, { "category", "true" },
                                           { "manufacturer", "{}" }, { "mainProcessor", "null" },
                                           { "worker", "[\"w.js\"]" }, { "sourceTransformer", "1" } }));
    EXPECT_EQ (m.description, "");
    EXPECT_EQ (m.category, "");
    EXPECT_EQ (m.manufacturer, "");
    EXPECT_EQ (m.mainProcessor, "");
    EXPECT_EQ (m.workerScript, "");
    EXPECT_EQ (m.sourceTransformerScript, "");
}

// Numbers are true when nonzero, so 0.5 counts; strings are true for "true" or a leading nonzero
// number ("2abc"), false for "yes", "0" and the empty string. Absent, null and arrays are false.
TEST (PatchManifestReload, IsInstrumentReadsAsBoolean)
{
    const std::pair<const char*, bool> cases[] =
    {
        { "", false }, { "null", false }, { "true", true }, { "false", false }, { "1", true },
        { "0", false }, { "0.5", true }, { "\"true\"", true }, { "\"false\"", false }, { "\"yes\"", false },
        { "\"2abc\"", true }, { "\"0\"", false }, { "\"\"", false }, { "[]", false },
    };

    for (auto& [value, expected] : cases)
        EXPECT_EQ (loadManifest (manifestText ({ { "isInstrument", value } })).isInstrument, expected) << value;
}

// Nested arrays are flattened in document order, and numbers, null and objects are dropped while
// empty strings are kept; a single string becomes a one-entry list. So ["a", ["b", 3], "c"] gives
// a, b, c.
TEST (PatchManifestReload, FileListsFlattenArraysAndSkipOtherKinds)
{
    auto m = loadManifest (manifestText ({ { "source", "[\"a\", [\"b\", 3], \"c\"]" },
                                           { "resources", "[[[\"r1\"], null], \"\", {\"x\": \"y\"}, \"r2\"]" } }));
    EXPECT_EQ (m.sourceFileList, (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ (m.resourceFiles, (std::vector<std::string> { "r1", "", "r2" }));

    auto single = loadManifest (manifestText ({ { "source", "\"main.trelvo\"" }, { "resources", "\"\"" } }));
    EXPECT_EQ (single.sourceFileList, (std::vector<std::string> { "main.trelvo" }));
    EXPECT_EQ (single.resourceFiles, (std::vector<std::string> { "" }));
}

// Only objects become views, at the top of the list or inside nested arrays; strings and numbers
// are skipped. Each view keeps its whole entry, so members without readers, such as background,
// stay readable.
TEST (PatchManifestReload, ViewsComeFromObjectsInDocumentOrder)
{
    auto m = loadManifest (manifestText ({ { "view", "[{\"src\": \"a.js\"}, [{\"src\": \"b.js\", \"background\": \"#fff\"}], \"c.js\", 4]" } }));
    ASSERT_EQ (m.views.size(), 2u);
    EXPECT_EQ (m.views[0].getSource(), "a.js");
    EXPECT_EQ (m.views[1].getSource(), "b.js");
    EXPECT_EQ (m.views[1].entry["background"].getString(), "#fff");

    auto single = loadManifest (manifestText ({ { "view", "{\"src\": \"view.js\", \"width\": 715, \"height\": 400, \"resizable\": false}" } }));
    ASSERT_EQ (single.views.size(), 1u);
    EXPECT_EQ (single.views[0].getWidth(), 715);
    EXPECT_EQ (single.views[0].getHeight(), 400);
    EXPECT_FALSE (single.views[0].isResizable());
}

// 900 levels of nesting around one string must still flatten to that single entry.
TEST (PatchManifestReload, DeeplyNestedListsAreFlattened)
{
    std::string nested = "\"deep.js\"";

    for (int i = 0; i < 900; ++i)
        nested = "[" + nested + "]";

    auto m = loadManifest (manifestText ({ { "source", nested } }));
    EXPECT_EQ (m.sourceFileList, (std::vector<std::string> { "deep.js" }));
}

//==============================================================================
struct ViewCase
{
    const char* entry;
    int32_t width, height;
    bool resizable;
    const char* source;
};

// Width and height clamp negatives to 0, truncate fractions toward zero (-0.9 and 0.9 both give
// 0), read strings from leading digits after blanks (" 12" gives 12, "px400" gives 0), count true
// as 1, and saturate at int32 max: 4294967596 would wrap to 300 in 32 bits but gives max.
// resizable stays true unless it is false, numeric zero or the string "0"; src must be a string.
TEST (PatchManifestView, ReadersFollowTheMemberRules)
{
    const ViewCase cases[] =
    {
        { "{}",                                              0, 0, true, "" },
        { "{\"width\": -5, \"height\": 300.7}",              0, 300, true, "" },
        { "{\"width\": \"715\", \"height\": \"400px\"}",     715, 400, true, "" },
        { "{\"width\": \" 12\", \"height\": \"px400\"}",     12, 0, true, "" },
        { "{\"width\": true, \"height\": false}",            1, 0, true, "" },
        { "{\"width\": null, \"height\": [600]}",            0, 0, true, "" },
        { "{\"width\": {}, \"height\": \"\"}",               0, 0, true, "" },
        { "{\"width\": -0.9, \"height\": 0.9}",              0, 0, true, "" },
        // out-of-range numbers saturate instead of wrapping
        { "{\"width\": 1e30, \"height\": -1e30}",            std::numeric_limits<int32_t>::max(), 0, true, "" },
        { "{\"width\": 4294967596, \"height\": 1e999}",      std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), true, "" },
        { "{\"width\": \"99999999999999999999999\"}",        std::numeric_limits<int32_t>::max(), 0, true, "" },
        { "{\"width\": -9223372036854775808}",               0, 0, true, "" },
        // resizable
        { "{\"resizable\": false}",                          0, 0, false, "" },
        { "{\"resizable\": 0}",                              0, 0, false, "" },
        { "{\"resizable\": 0.0}",                            0, 0, false, "" },
        { "{\"resizable\": \"false\"}",                      0, 0, true, "" },
        { "{\"resizable\": \"0\"}",                          0, 0, false, "" },
        { "{\"resizable\": \"05\"}",                         0, 0, true, "" },
        { "{\"resizable\": \"\"}",                           0, 0, true, "" },
        { "{\"resizable\": null}",                           0, 0, true, "" },
        { "{\"resizable\": 3}",                              0, 0, true, "" },
        // src
        { "{\"src\": \"ui/view.js\"}",                       0, 0, true, "ui/view.js" },
        { "{\"src\": 7}",                                    0, 0, true, "" },
    };

    for (auto& c : cases)
    {
        // A View is built straight from a parsed entry, with no manifest around it.
        PatchManifest::View view { kit::json::parse (c.entry) };
        EXPECT_EQ (view.getWidth(), c.width) << c.entry;
        EXPECT_EQ (view.getHeight(), c.height) << c.entry;
        EXPECT_EQ (view.isResizable(), c.resizable) << c.entry;
        EXPECT_EQ (view.getSource(), c.source) << c.entry;
    }
}

// A default-constructed View and one whose entry is an array both give the same defaults as an
// empty object.
TEST (PatchManifestView, EmptyEntryGivesDefaults)
{
    PatchManifest::View view;
    EXPECT_EQ (view.getWidth(), 0);
    EXPECT_EQ (view.getHeight(), 0);
    EXPECT_TRUE (view.isResizable());
    EXPECT_EQ (view.getSource(), "");

    PatchManifest::View array { kit::json::parse ("[1, 2]") };
    EXPECT_EQ (array.getWidth(), 0);
    EXPECT_TRUE (array.isResizable());
}

//==============================================================================
class PatchManifestReloadSequence : public ::testing::Test
{
protected:
    MemoryFiles files;
    PatchManifest manifest;

    // The functions are installed before the location is set, and every test then writes through
    // files to change what reload reads.
    void SetUp() override
    {
        files.install (manifest);
        manifest.manifestLocation = manifestFile;
    }
};

// With no file functions, or with an empty location, reload returns false without throwing and
// leaves document void.
TEST_F (PatchManifestReloadSequence, NeedsFunctionsAndLocation)
{
    files[manifestFile] = manifestText ({});

    PatchManifest noFunctions;
    noFunctions.manifestLocation = manifestFile;
    EXPECT_FALSE (noFunctions.reload());
    EXPECT_TRUE (noFunctions.document.isVoid());

    manifest.manifestLocation.clear();
    EXPECT_FALSE (manifest.reload());
    EXPECT_TRUE (manifest.document.isVoid());
}

// No text is stored, so openStream gives null and reload throws the same message as for a document
// that isn't an object.
TEST_F (PatchManifestReloadSequence, MissingFileThrows)
{
    try
    {
        manifest.reload();
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ (e.what(), notAnObject);
    }
}

// reload resets every field before reading, so members missing from the second text come out
// empty, false or as empty lists instead of keeping the first load's values.
TEST_F (PatchManifestReloadSequence, ReloadReplacesRatherThanAppends)
{
    files[manifestFile] = manifestText ({ { "worker", "\"w.js\"" }, { "source", "[\"a\", \"b\"]" },
                                          { "view", "{\"src\": \"v.js\"}" }, { "resources", "\"r\"" },
                                          { "isInstrument", "true" }, { "description", "\"d\"" } });
    ASSERT_TRUE (manifest.reload());
    EXPECT_EQ (manifest.workerScript, "w.js");

    files[manifestFile] = manifestText ({ { "source", "\"c\"" } });
    ASSERT_TRUE (manifest.reload());
    EXPECT_EQ (manifest.workerScript, "");
    EXPECT_EQ (manifest.sourceFileList, (std::vector<std::string> { "c" }));
    EXPECT_TRUE (manifest.views.empty());
    EXPECT_TRUE (manifest.resourceFiles.empty());
    EXPECT_FALSE (manifest.isInstrument);
    EXPECT_EQ (manifest.description, "");
}

// Texts that fail to parse or give no document at all, here a truncated object, a bad byte in a
// name and an empty file, throw while leaving the previous document and fields untouched.
TEST_F (PatchManifestReloadSequence, ErrorsBeforeParsingChangeNothing)
{
    files[manifestFile] = manifestText ({ { "worker", "\"w.js\"" } });
    ASSERT_TRUE (manifest.reload());
    auto before = manifest.document;

    for (auto bad : { std::string ("{ \"a\": "), std::string ("{ \"\xFF\": 1 }"), std::string ("") })
    {
        files[manifestFile] = bad;
        EXPECT_ANY_THROW (manifest.reload());
        EXPECT_EQ (manifest.name, "Test");
        EXPECT_EQ (manifest.workerScript, "w.js");
        EXPECT_TRUE (manifest.document == before);
    }
}

// A validation failure comes after the new document is stored and the fields cleared: fields read
// before the failing check hold new values, later ones stay cleared, and the location and file
// functions survive. "[]" parses, so it too replaces the document and clears name.
TEST_F (PatchManifestReloadSequence, ValidationErrorsKeepNewDocumentAndClearFields)
{
    files[manifestFile] = manifestText ({ { "worker", "\"w.js\"" }, { "description", "\"d\"" } });
    ASSERT_TRUE (manifest.reload());

    files[manifestFile] = manifestText ({ { "version", "\"\"" }, { "description", "\"new\"" } });
    EXPECT_THROW (manifest.reload(), std::runtime_error);
    EXPECT_EQ (manifest.document["description"].getString(), "new");
    EXPECT_EQ (manifest.ID, "com.example.test");   // read before the failing check
    EXPECT_EQ (manifest.description, "new");
    EXPECT_EQ (manifest.workerScript, "");          // cleared, not yet read
    EXPECT_EQ (manifest.manifestLocation, manifestFile);
    EXPECT_TRUE (manifest.openStream != nullptr);

    files[manifestFile] = "[]";
    EXPECT_THROW (manifest.reload(), std::runtime_error);
    EXPECT_TRUE (manifest.document.isArray());
    EXPECT_EQ (manifest.name, "");
}

// Fields and view entries are independent values in the copy, while its file functions still reach
// the same shared map.
TEST_F (PatchManifestReloadSequence, CopiesAreIndependent)
{
    files[manifestFile] = manifestText ({ { "view", "{\"src\": \"v.js\"}" } });
    ASSERT_TRUE (manifest.reload());

    PatchManifest copy = manifest;
    manifest.views[0].entry = kit::json::parse ("{\"src\": \"other.js\"}");
    manifest.name = "changed";

    EXPECT_EQ (copy.name, "Test");
    EXPECT_EQ (copy.views[0].getSource(), "v.js");
    EXPECT_EQ (copy.readFileContent (manifestFile), files[manifestFile]);
}

//==============================================================================
TEST (PatchManifestDefaultView, FirstViewWithEmptyOrPresentSource)
{
    // findDefaultView picks the first view whose source is empty or names a file that
    // fileIsPresent reports, and gives null when none qualify.
    MemoryFiles files;
    files["present.js"] = "x";

    auto withViews = [&] (const std::string& views)
    {
        auto m = loadManifest (manifestText ({ { "view", views } }));
        // loadManifest installed functions over its own map; installing here replaces them so
        // present.js can be found.
        files.install (m);
        return m;
    };

    auto absentThenEmpty = withViews ("[{\"src\": \"absent.js\"}, {\"width\": 2}]");
    ASSERT_NE (absentThenEmpty.findDefaultView(), nullptr);
    EXPECT_EQ (absentThenEmpty.findDefaultView(), &absentThenEmpty.views[1]);

    auto absentThenPresent = withViews ("[{\"src\": \"absent.js\"}, {\"src\": \"present.js\"}, {}]");
    EXPECT_EQ (absentThenPresent.findDefaultView(), &absentThenPresent.views[1]);

    EXPECT_EQ (withViews ("[{\"src\": \"absent.js\"}]").findDefaultView(), nullptr);
    EXPECT_EQ (withViews ("[]").findDefaultView(), nullptr);

    // Without file functions only a view with an empty source can qualify.
    PatchManifest noFunctions;
    noFunctions.views.push_back ({ kit::json::parse ("{\"src\": \"present.js\"}") });
    EXPECT_EQ (noFunctions.findDefaultView(), nullptr);
    noFunctions.views.push_back ({});
    EXPECT_EQ (noFunctions.findDefaultView(), &noFunctions.views[1]);
}

//==============================================================================
/// A stream buffer that claims a size without holding the data, and can be
/// told to fail its reads.
class ClaimedSizeBuffer : public std::streambuf
{
public:
    // Stores no data, so even an enormous claimed size costs nothing; seeks report positions
    // against claimedSize, so a reader that measures by seeking to the end sees that size.
    ClaimedSizeBuffer (std::streamoff size, bool readsFail) : claimedSize (size), failReads (readsFail) {}

protected:
    pos_type seekoff (off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        // end counts from claimedSize, beg sets the position directly, and any other direction
        // adds to the current position.
        position = dir == std::ios_base::end ? claimedSize + off : dir == std::ios_base::beg ? off : position + off;
        return pos_type (position);
    }

    pos_type seekpos (pos_type p, std::ios_base::openmode m) override   { return seekoff (off_type (p), std::ios_base::beg, m); }

    // Fills the request with 'a', or returns 0 to act as a failed read.
    std::streamsize xsgetn (char* dest, std::streamsize n) override
    {
        if (failReads)
            return 0;
        std::memset (dest, 'a', static_cast<size_t> (n));
        return n;
    }

private:
    std::streamoff claimedSize, position = 0;
    bool failReads;
};

struct ClaimedSizeStream : public std::istream
{
    // The base istream is built before the member buffer exists, so it starts with no buffer and
    // is pointed at the member afterwards.
    ClaimedSizeStream (std::streamoff size, bool readsFail) : std::istream (nullptr), buffer (size, readsFail)  { rdbuf (&buffer); }
    ClaimedSizeBuffer buffer;
};

// No value comes back without functions, for a null stream, an empty file, an openStream that
// throws, or a stream already failed; a zero byte inside content is kept.
TEST (PatchManifestReadFileContent, AbsentWhenUnreadable)
{
    PatchManifest m;
    EXPECT_FALSE (m.readFileContent ("a").has_value());   // no functions

    MemoryFiles files;
    files["empty"] = "";
    files["text"] = std::string ("a\0b", 3);
    files.install (m);

    EXPECT_FALSE (m.readFileContent ("missing").has_value());   // null stream
    EXPECT_FALSE (m.readFileContent ("empty").has_value());
    EXPECT_EQ (m.readFileContent ("text"), std::string ("a\0b", 3));

    m.openStream = [] (const std::string&) -> std::shared_ptr<std::istream> { throw std::runtime_error ("boom"); };
    EXPECT_FALSE (m.readFileContent ("text").has_value());

    m.openStream = [] (const std::string&) -> std::shared_ptr<std::istream>
    {
        auto s = std::make_shared<std::istringstream> ("content");
        s->setstate (std::ios::failbit);
        return s;
    };
    EXPECT_FALSE (m.readFileContent ("text").has_value());
}

TEST (PatchManifestReadFileContent, SizeCapAndFailedReads)
{
    PatchManifest m;
    std::streamoff size = 0;
    bool readsFail = false;
    // size and readsFail are captured by reference, so each call builds a stream from their
    // current values.
    m.openStream = [&] (const std::string&) -> std::shared_ptr<std::istream> { return std::make_shared<ClaimedSizeStream> (size, readsFail); };

    size = 1000;
    EXPECT_EQ (m.readFileContent ("f"), std::string (1000, 'a'));

    // A stream claiming an enormous size is refused before anything is
    // allocated, rather than escaping as bad_alloc or length_error.
    for (std::streamoff huge : { std::streamoff (PatchManifest::maxFileContentSize) + 1,
                                 std::streamoff (1) << 40,
                                 std::numeric_limits<std::streamoff>::max() })
    {
        // Each size past the cap, up to the largest streamoff, must be refused before any
        // allocation.
        size = huge;
        EXPECT_FALSE (m.readFileContent ("f").has_value()) << huge;
    }

    size = 1000;
    readsFail = true;
    EXPECT_FALSE (m.readFileContent ("f").has_value());

    // the manifest itself is read the same way
    m.manifestLocation = "f";
    // A failed read of the manifest itself makes reload throw runtime_error.
    EXPECT_THROW (m.reload(), std::runtime_error);
}

//==============================================================================
// Mutated manifests must only ever give a parse error or a validation error,
// and whatever loads must be readable without faults.
TEST (PatchManifestFuzz, MutatedManifestsFailCleanly)
{
    // Three valid starting texts: nested views and file lists, string-valued version and flag, and
    // an ID written with escapes.
    const std::string seeds[] =
    {
        manifestText ({ { "view", "[{\"src\": \"v.js\", \"width\": 715, \"height\": 400, \"resizable\": false}, [{\"src\": \"\"}]]" },
                        { "source", "[\"a\", [\"b\", 3]]" }, { "resources", "\"r.wav\"" },
                        { "worker", "\"w.js\"" }, { "externals", "{\"ir\": [\"room.wav\", 0.5]}" } }),
        manifestText ({ { "TrelvoVersion", "\"1\"" }, { "isInstrument", "\"1\"" }, { "view", "{\"width\": \"715px\"}" } }),
        "{\n  \"TrelvoVersion\": 1.0,\n  \"ID\": \"\\u00e9\\ud83d\\ude00xx\",\n  \"name\": \"N\",\n  \"version\": \"1\"\n}\n",
    };

    // Pieces meant to break a parser: structural characters, escape starts, extreme numbers,
    // non-ASCII byte sequences, a zero byte and member names.
    const std::string fragments[] =
    {
        "{", "}", "[", "]", "\"", ":", ",", "\\", "\\u", "\\ud800", "-", "0", "1e999", "-1e999", "1e30",
        "4294967296", "9223372036854775808", "-9223372036854775809", "null", "true", "\xC3", "\xF4\x90\x80\x80",
        "\xFF", std::string ("\0", 1), "\"width\":", "\"view\":", "\"source\":", "[[[[", "]]]]", " ", "\n",
    };

    // A fixed seed gives the same sequence of mutations on every run, so a failure reproduces.
    std::mt19937 random (20240613u);
    auto pick = [&] (size_t n) { return static_cast<size_t> (random() % n); };

    MemoryFiles files;
    PatchManifest manifest;
    files.install (manifest);
    manifest.manifestLocation = manifestFile;

    int loaded = 0;

    for (int i = 0; i < 8000; ++i)
    {
        std::string text = seeds[pick (std::size (seeds))];

        // Each text gets 1 to 4 edits; at can equal the size, so inserts can append.
        for (int edits = 1 + static_cast<int> (pick (4)); edits > 0; --edits)
        {
            auto at = pick (text.size() + 1);

            switch (pick (5))
            {
                // An overwrite only happens inside the text, erase is clamped to the size, and the
                // last case copies a slice of the text into itself, where substr accepts any start
                // up to the size.
                case 0:  if (at < text.size()) text[at] = static_cast<char> (random()); break;
                case 1:  text.erase (std::min (at, text.size()), pick (8)); break;
                case 2:  text.insert (at, fragments[pick (std::size (fragments))]); break;
                case 3:  text.insert (at, std::string ("\0", 1)); break;
                default: text.insert (at, text.substr (pick (text.size() + 1), pick (16))); break;
            }
        }

        // The shared map means the installed functions see the new text without reinstalling.
        files[manifestFile] = text;

        try
        {
            if (manifest.reload())
            {
                ++loaded;
                // Whatever loads must have an object document and an ID of at least 4 bytes, and
                // its view sizes must not be negative.
                ASSERT_TRUE (manifest.document.isObject());
                ASSERT_GE (manifest.ID.size(), 4u);

                for (auto& v : manifest.views)
                {
                    EXPECT_GE (v.getWidth(), 0);
                    EXPECT_GE (v.getHeight(), 0);
                    (void) v.isResizable();
                    (void) v.getSource();
                }

                (void) manifest.findDefaultView();
            }
        }
        catch (const kit::json::ParseError& e)
        {
            // Every parse error must carry a valid line and column.
            EXPECT_TRUE (e.lineAndColumn.isValid()) << e.what();
        }
        catch (const std::runtime_error&)
        {
        }
    }

    // Some mutations must still load, or the checks on loaded manifests would never run.
    EXPECT_GT (loaded, 0);
}

} // namespace
