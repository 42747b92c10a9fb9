// The patch compiled into the deliverables: its file table, its manifest, and
// prepareManifest, which points a manifest at that table and collects the saved
// parameter values of a state tree.

#include "support/plugin_fixture.h"

#include "kit/json.h"
#include "plugin/web_files.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <string>

using namespace plugin_test;

namespace
{
    // Reads from the stream's current position to its end into one string; istreambuf_iterator
    // copies every byte as it is, whitespace included, so the result can be compared with the
    // embedded bytes exactly. The stream must not be null, since it is dereferenced.
    std::string readAll (const std::shared_ptr<std::istream>& stream)
    {
        return { std::istreambuf_iterator<char> (*stream), std::istreambuf_iterator<char>() };
    }

    // Builds a child of any type and sets "ID" and "V" only when a value is given, so a case can
    // leave a property out entirely, which differs from setting it to an empty string.
    juce::ValueTree makeParam (const juce::Identifier& type, std::optional<juce::var> id, std::optional<juce::var> v)
    {
        juce::ValueTree child (type);

        if (id)  child.setProperty ("ID", *id, nullptr);
        if (v)   child.setProperty ("V", *v, nullptr);

        return child;
    }

    using BuiltInPatch = ProcessorTest;
}

// Checks each table entry by position against the expected names, requires non-empty content, and
// requires that the entry's bytes be the very bytes findEmbeddedWebFile returns for that name.
TEST (BuiltInPatchFiles, TableHoldsTheTwelveFilesInItsOrderSharingTheEmbeddedBytes)
{
    const char* expectedNames[] =
    {
        "trel_api/trel-audio-worklet-helper.js",
        "Veltane.trelvopatch",
        "view.js",
        "trel_api/assets/trelvo-logo.svg",
        "trel_api/trel-event-listener-list.js",
        "trel_api/trel-generic-patch-view.js",
        "trel_api/trel-midi-helpers.js",
        "trel_api/trel-parameter-controls.js",
        "trel_api/trel-patch-connection.js",
        "trel_api/trel-patch-view.js",
        "trel_api/trel-piano-keyboard.js",
        "trel_api/trel-server-session.js",
    };

    // Asserted, not just expected, so the loop's expectedNames[i] stays in range.
    ASSERT_EQ (Veltane::files.size(), std::size (expectedNames));

    for (size_t i = 0; i < Veltane::files.size(); ++i)
    {
        auto& entry = Veltane::files[i];
        EXPECT_EQ (entry.name, expectedNames[i]);
        EXPECT_FALSE (entry.content.empty()) << entry.name;

        auto* embedded = trel::plugin::findEmbeddedWebFile (entry.name);
        ASSERT_NE (embedded, nullptr) << entry.name;
        // Compares addresses, not text: a copy with equal contents would fail, so the table must
        // view the embedded storage itself.
        EXPECT_EQ (entry.content.data(), embedded->content.data()) << entry.name;
        EXPECT_EQ (entry.content.size(), embedded->content.size()) << entry.name;
    }
}

TEST (BuiltInPatchFiles, ManifestHasItsMembersInOrderWithTwoSpaceIndentation)
{
    auto text = std::string (trel::plugin::findEmbeddedWebFile ("Veltane.trelvopatch")->content);
    // Checked on the raw text, because the parsed value no longer shows the two-space indentation.
    EXPECT_TRUE (text.starts_with ("{\n  \"TrelvoVersion\": 1,\n  \"ID\": ")) << text;

    auto manifest = kit::json::parse (text);
    const char* members[] = { "TrelvoVersion", "ID", "version", "name", "description",
                              "category", "manufacturer", "source", "view" };
    ASSERT_EQ (manifest.size(), std::size (members));

    // The parsed object is read by index, so a member out of place fails even when every member is
    // present.
    for (uint32_t i = 0; i < manifest.size(); ++i)
        EXPECT_EQ (manifest.getView().getObjectMemberAt (i).name, members[i]);

    EXPECT_EQ (manifest["TrelvoVersion"].getWithDefault<int64_t> (0), 1);
    // The ID's value is only required to have at least four characters here.
    EXPECT_GE (manifest["ID"].getString().size(), 4u);
    EXPECT_EQ (manifest["version"].getString(), "1.0.0");
    EXPECT_EQ (manifest["name"].getString(), "Veltane");
    EXPECT_EQ (manifest["category"].getString(), "fx");
    EXPECT_EQ (manifest["manufacturer"].getString(), "Orbisk Audio");
    EXPECT_EQ (manifest["source"].getString(), "Veltane.trelvo");
    // One comparison covers the view's members, their order and their values, as toString writes
    // them compactly with a space after each colon and comma.
    EXPECT_EQ (kit::json::toString (manifest["view"]),
               R"({"src": "view.js", "width": 715, "height": 400, "resizable": false})");
}

//==============================================================================
TEST_F (BuiltInPatch, PreparedManifestReadsOnlyTheCompiledInFilesByExactName)
{
    auto processor = createProcessor();
    trel::Patch::LoadParams params;
    // A "Trelvo" tree with no PARAMS child still succeeds and adds no parameter values, as the
    // last check confirms.
    ASSERT_TRUE (processor->prepareManifest (params, juce::ValueTree ("Trelvo")));

    auto& m = params.manifest;
    // False here because the patch is loaded from the compiled-in files rather than built from its
    // source.
    EXPECT_FALSE (m.compileFromSource);
    EXPECT_EQ (m.manifestLocation, "Veltane.trelvopatch");
    EXPECT_EQ (m.ID, "com.orbiskaudio.veltane");
    EXPECT_EQ (m.name, "Veltane");
    EXPECT_EQ (m.manufacturer, "Orbisk Audio");
    EXPECT_FALSE (m.isInstrument);
    EXPECT_TRUE (m.workerScript.empty());
    ASSERT_EQ (m.views.size(), 1u);
    EXPECT_EQ (m.views[0].getWidth(), 715);
    EXPECT_EQ (m.views[0].getHeight(), 400);
    EXPECT_FALSE (m.views[0].isResizable());

    auto view = m.openStream ("view.js");
    ASSERT_NE (view, nullptr);
    EXPECT_EQ (readAll (view), std::string (trel::plugin::findEmbeddedWebFile ("view.js")->content));
    EXPECT_TRUE (m.fileIsPresent ("view.js"));
    EXPECT_TRUE (m.fileIsPresent ("trel_api/assets/trelvo-logo.svg"));

    // Lookups match names exactly: a leading slash, other letter case, a "./" prefix, a name
    // without its directory, the source file named in the manifest but absent from the table, and
    // the empty name all find nothing.
    for (const char* absent : { "/view.js", "View.js", "Veltane.trelvo", "./view.js", "trel-patch-view.js", "" })
    {
        EXPECT_EQ (m.openStream (absent), nullptr) << absent;
        EXPECT_FALSE (m.fileIsPresent (absent)) << absent;
    }

    // The location comes back unchanged, with no directory put in front of it.
    EXPECT_EQ (m.fullPathFor (m.manifestLocation), "Veltane.trelvopatch");
    // A compiled-in file reports the default FileTime, not a time read from disk.
    EXPECT_EQ (m.modificationTimeOf ("view.js"), trel::PatchManifest::FileTime());
    EXPECT_TRUE (params.parameterValues.empty());
}

TEST_F (BuiltInPatch, SavedParameterValuesComeFromTheFirstParamsChild)
{
    auto processor = createProcessor();

    struct Case
    {
        const char* name;
        juce::ValueTree child;
        std::map<std::string, float> expected;
    };

    // The cases show that V may be a double, an integer or text such as "0.5", which becomes 0.5f.
    // The child's type is not checked. A missing or empty ID, or a missing V, adds nothing.
    const Case cases[] =
    {
        { "a PARAM with ID and V",   makeParam ("PARAM", juce::var ("drive"), juce::var (12.0)),   { { "drive", 12.0f } } },
        { "any child type is read",  makeParam ("WHATEVER", juce::var ("tone"), juce::var (440)),  { { "tone", 440.0f } } },
        { "V as text",               makeParam ("PARAM", juce::var ("noise"), juce::var ("0.5")),  { { "noise", 0.5f } } },
        { "empty ID is skipped",     makeParam ("PARAM", juce::var (""), juce::var (3.0)),         {} },
        { "missing ID is skipped",   makeParam ("PARAM", std::nullopt, juce::var (3.0)),           {} },
        { "missing V is skipped",    makeParam ("PARAM", juce::var ("drive"), std::nullopt),       {} },
    };

    for (auto& c : cases)
    {
        juce::ValueTree state ("Trelvo");
        juce::ValueTree saved ("PARAMS");
        // createCopy gives each state its own child, so the const case's tree is never given a
        // parent.
        saved.appendChild (c.child.createCopy(), nullptr);
        state.appendChild (saved, nullptr);

        trel::Patch::LoadParams params;
        // Seeded beforehand to show that prepareManifest adds to the map and does not clear it.
        params.parameterValues["other"] = 1.0f;
        ASSERT_TRUE (processor->prepareManifest (params, state)) << c.name;

        auto expected = c.expected;
        expected["other"] = 1.0f;   // values already there stay
        // Copied into a std::map so the comparison is made key by key in sorted order.
        const std::map<std::string, float> stored (params.parameterValues.begin(), params.parameterValues.end());
        EXPECT_EQ (stored, expected) << c.name;
    }
}

TEST_F (BuiltInPatch, LaterValuesForTheSameIDWinAndFurtherParamsChildrenAreIgnored)
{
    auto processor = createProcessor();

    juce::ValueTree state ("Trelvo");
    juce::ValueTree first ("PARAMS"), second ("PARAMS");
    first.appendChild (makeParam ("PARAM", juce::var ("drive"), juce::var (12.0)), nullptr);
    first.appendChild (makeParam ("PARAM", juce::var ("drive"), juce::var (18.0)), nullptr);
    second.appendChild (makeParam ("PARAM", juce::var ("tone"), juce::var (500.0)), nullptr);
    // A "STATE" child comes first, so the PARAMS child is found by its type, not by its position.
    state.appendChild (juce::ValueTree ("STATE"), nullptr);
    state.appendChild (first, nullptr);
    state.appendChild (second, nullptr);

    trel::Patch::LoadParams params;
    ASSERT_TRUE (processor->prepareManifest (params, state));
    // "tone" from the second PARAMS child is absent, and drive's 18 replaced the earlier 12
    // because the later child is read last.
    EXPECT_EQ (params.parameterValues.size(), 1u);
    EXPECT_EQ (params.parameterValues.at ("drive"), 18.0f);
}
