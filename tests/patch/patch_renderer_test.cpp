// Renderer construction: what a build reaches, what it records when it stops
// early, where it can be cancelled, and how it is disposed.

#include "engine/processor/veltane_engine.h"
#include "kit/json.h"
#include "patch/build_thread.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"
#include "tests/patch/support/scripted_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace
{

using trel::Patch;

struct Cancelled {};

// Fixture that gives each test a fresh shared script and a patch whose engine factory makes
// scripted engines from that script. Tests change the script before calling build(), so each
// engine follows the script as it stands at that build.
class RendererBuild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The factory keeps hold of this script object. A test that replaces the script must
        // therefore rebind the factory, as the failure cases do.
        patch.engineFactory = scripted::factoryFor (script);
        // The rate 44100 and the block size 256 are the values the settings test expects to find
        // as frequency and maxBlockSize.
        patch.playbackParams = { 44100, 256, 2, 2 };
    }

    /// Runs one build of the patch's current settings; the cancel check throws at call
    /// number cancelAt (counted from 1; 0 never), and counts every call.
    std::shared_ptr<Patch::PatchRenderer> build (Patch::LoadParams params = scripted::makeLoadParams ("Test"),
                                                 int cancelAt = 0, bool resolveExternals = true, bool shouldLink = true)
    {
        // The Build is created on the stack, and only its renderer outlives this call.
        Patch::Build b (patch, params, resolveExternals, shouldLink);
        // The count is reset so that it covers this build alone, even when one test builds several
        // times.
        cancelChecks = 0;

        try
        {
            // The cancel check counts first and then compares, so the first call is number 1 and
            // cancelAt 0 never matches. For example, cancelAt 3 lets two checks pass and throws on
            // the third, leaving cancelChecks at 3 when the catch below swallows the exception.
            b.build ([&]
            {
                if (++cancelChecks == cancelAt)
                    throw Cancelled();
            });
        }
        catch (const Cancelled&) {}

        // This is returned even after a cancellation, so the tests can inspect a partly built
        // renderer.
        return b.renderer;
    }

    // Keeps only the description text, in list order, so a whole diagnostic list can be compared
    // against an expected vector in one assertion.
    static std::vector<std::string> descriptionsOf (const trel::DiagnosticMessageList& list)
    {
        std::vector<std::string> result;

        for (auto& m : list)
            result.push_back (m.description);

        return result;
    }

    std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
    Patch patch;
    int cancelChecks = 0;
};

//==============================================================================
TEST_F (RendererBuild, FullBuildReachesAPlayablePerformerWithEveryField)
{
    script->buildLog = "built in no time";
    auto r = build();

    ASSERT_NE (r, nullptr);
    EXPECT_TRUE (r->diagnostics.empty());
    EXPECT_EQ (r->manifest.name, "Test");
    EXPECT_EQ (r->playbackParams, patch.playbackParams);
    EXPECT_EQ (r->sampleRate, 44100.0);
    EXPECT_EQ (r->latency, 12.0);
    EXPECT_EQ (r->buildLog, "built in no time");
    EXPECT_TRUE (r->programDetails.isObject());
    EXPECT_EQ (r->inputEndpoints.size(), 3u);
    EXPECT_EQ (r->outputEndpoints.size(), 1u);
    EXPECT_EQ (r->parameterList.size(), 2u);
    EXPECT_EQ (r->parametersByID.size(), 2u);
    ASSERT_NE (r->performer, nullptr);
    EXPECT_TRUE (static_cast<bool> (r->performer->performer));
    EXPECT_EQ (r->performer->maxBlockSize, 512u);
    // A full build with no source files passes through four cancel checks; the cancellation test
    // stops at each of them in turn.
    EXPECT_EQ (cancelChecks, 4);

    // Every parameter's weak reference leads back to this renderer.
    for (auto& p : r->parameterList)
        EXPECT_EQ (p->renderer.lock(), r);
}

TEST_F (RendererBuild, BuildSettingsCarryFrequencyBlockSizeAndMainProcessor)
{
    struct Case
    {
        const char* name;
        std::string settingsFromEngine, mainProcessor;
        std::map<std::string, std::string> otherMembers;   // member -> its JSON text
    };

    // Whatever the engine returns, the written settings must be an object with frequency,
    // maxBlockSize and mainProcessor. The engine's other members are kept, a non-object is
    // discarded, and a stale frequency or maxBlockSize is overwritten.
    const Case cases[] =
    {
        { "engine gives none, no main processor", "", "", {} },
        { "engine's own members are kept", R"({"sessionID": 7})", "Main", { { "sessionID", "7" } } },
        { "settings that are not an object start afresh", "[1, 2]", "Other", {} },
        { "engine's stale frequency is replaced", R"({"frequency": 8000.0, "maxBlockSize": 2})", "", {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        script->settingsFromEngine = c.settingsFromEngine;
        auto params = scripted::makeLoadParams ("Test");
        params.manifest.mainProcessor = c.mainProcessor;
        build (params);

        auto text = script->getLastSettings();
        EXPECT_NE (text.find ('\n'), std::string::npos) << "written with line breaks";

        auto settings = kit::json::parse (text);
        ASSERT_TRUE (settings.isObject());
        EXPECT_TRUE (settings["frequency"].isFloat64());
        EXPECT_EQ (settings["frequency"].getFloat64(), 44100.0);
        // Either integer width is accepted, because the parsed width depends on the JSON reader
        // rather than on the renderer.
        EXPECT_TRUE (settings["maxBlockSize"].isInt32() || settings["maxBlockSize"].isInt64());
        EXPECT_EQ (settings["maxBlockSize"].getWithDefault<int64_t> (0), 256);
        ASSERT_TRUE (settings["mainProcessor"].isString());
        EXPECT_EQ (settings["mainProcessor"].getString(), c.mainProcessor);
        // For example, the sessionID case expects 3 + 1 = 4 members. The stale-frequency case
        // expects 3, because its two members are overwritten rather than added.
        EXPECT_EQ (settings.size(), 3u + c.otherMembers.size());

        for (auto& [member, json] : c.otherMembers)
            EXPECT_EQ (kit::json::toString (settings[member]), json);
    }
}

TEST_F (RendererBuild, CancellationAtEachPointLeavesWhatTheBuildHadReached)
{
    struct Case
    {
        int cancelAt;
        bool programLoaded;
        size_t parameters;
        double sampleRate;
    };

    // 1: after the settings; 2: before the performer wrapper; 3: between the endpoint
    // scan and the channel connection; 4: after the connection.
    const Case cases[] =
    {
        { 1, false, 0, 0 },
        { 2, true,  0, 0 },
        { 3, true,  2, 0 },
        { 4, true,  2, 44100 },
    };

    // Each row marks what a stop at that check leaves behind. Stopping at 2 leaves a loaded
    // program but no parameters, and stopping at 3 leaves parameters but a sample rate of 0.
    // Stopping at 4 leaves the sample rate set, yet the performer is still null.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.cancelAt);
        auto r = build (scripted::makeLoadParams ("Test"), c.cancelAt);

        ASSERT_NE (r, nullptr);
        EXPECT_EQ (cancelChecks, c.cancelAt);
        EXPECT_EQ (r->programDetails.isObject(), c.programLoaded);
        EXPECT_EQ (r->parameterList.size(), c.parameters);
        EXPECT_EQ (r->sampleRate, c.sampleRate);
        // Even after the last check no performer is attached, so the renderer only gains a
        // performer once every check has passed.
        EXPECT_EQ (r->performer, nullptr);
        EXPECT_TRUE (r->diagnostics.empty());
        EXPECT_FALSE (r->outputEventThread.isRunning());
    }

    // Each case's renderer is dropped at the end of its iteration, so this single check covers the
    // engines of all four cancelled builds.
    EXPECT_EQ (script->enginesAlive, 0) << "a cancelled build releases its engine";
}

TEST_F (RendererBuild, WithoutResolvedExternalsOrLinkingThereIsNoPerformer)
{
    // With resolveExternals false the program still loads and its endpoints are scanned. No
    // parameters or performer are made, and nothing is reported.
    auto unresolved = build (scripted::makeLoadParams ("Test"), 0, false, true);
    EXPECT_TRUE (unresolved->programDetails.isObject());
    EXPECT_EQ (unresolved->inputEndpoints.size(), 3u);
    EXPECT_EQ (unresolved->outputEndpoints.size(), 1u);
    EXPECT_TRUE (unresolved->parameterList.empty());
    EXPECT_EQ (unresolved->performer, nullptr);
    EXPECT_TRUE (unresolved->diagnostics.empty());

    // With shouldLink false, parameters and the sample rate are still set up, but no performer
    // exists and no diagnostic explains its absence.
    auto unlinked = build (scripted::makeLoadParams ("Test"), 0, true, false);
    EXPECT_EQ (unlinked->parameterList.size(), 2u);
    EXPECT_EQ (unlinked->sampleRate, 44100.0);
    EXPECT_EQ (unlinked->performer, nullptr);
    EXPECT_TRUE (unlinked->diagnostics.empty());
}

TEST_F (RendererBuild, FailuresAreRecordedAndEndTheBuild)
{
    // The exact text of a parse error depends on the JSON reader: take it from there.
    const std::string malformed = R"({"message": )";
    std::string parseErrorText;

    // The expected text is built as the exception's message, then its line and column, each joined
    // by a colon.
    try { kit::json::parse (malformed); }
    catch (const kit::json::ParseError& e)
    {
        parseErrorText = std::string (e.what()) + ":" + std::to_string (e.lineAndColumn.line)
                           + ":" + std::to_string (e.lineAndColumn.column);
    }

    // Guards the malformed case: if the text parsed, the expected description would be empty and
    // the case would test nothing.
    ASSERT_FALSE (parseErrorText.empty());

    struct Case
    {
        const char* name;
        std::function<void (scripted::Script&, Patch&)> setup;
        std::vector<std::string> descriptions;
        bool hasErrors, programLoaded, hasPerformerWrapper, hasPerformer;
    };

    // Each row records how far the build got. A warning is reported but the build still reaches a
    // performer, while every error ends the build at its stage. An exception from performer
    // creation leaves the wrapper with an empty inner performer and uses the exception's text as
    // the description.
    const Case cases[] =
    {
        { "load error",
          [] (auto& s, auto&) { s.loadErrors = R"({"message": "no such processor"})"; },
          { "no such processor" }, true, false, false, false },
        { "load warning goes on",
          [] (auto& s, auto&) { s.loadErrors = R"([{"message": "unused", "severity": "warning"}])"; },
          { "unused" }, false, true, true, true },
        { "malformed load error text",
          [&] (auto& s, auto&) { s.loadErrors = malformed; },
          { parseErrorText }, true, false, false, false },
        { "link error",
          [] (auto& s, auto&) { s.linkErrors = R"({"message": "cannot link"})"; },
          { "cannot link" }, true, true, false, false },
        { "engine refuses the performer",
          [] (auto& s, auto&) { s.throwInCreatePerformer = "frequency out of range"; },
          { "frequency out of range" }, true, true, true, false },
        { "missing engine",
          [] (auto&, auto& p) { p.engineFactory = [] { return trel::Engine(); }; },
          { "missing engine" }, true, false, false, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh script per case keeps the previous case's injected errors from carrying over.
        // The factory is rebound because it holds the old script.
        script = std::make_shared<scripted::Script>();
        patch.engineFactory = scripted::factoryFor (script);
        c.setup (*script, patch);

        auto r = build();
        ASSERT_NE (r, nullptr);
        EXPECT_EQ (descriptionsOf (r->diagnostics), c.descriptions);
        EXPECT_EQ (r->diagnostics.hasErrors(), c.hasErrors);
        EXPECT_EQ (r->programDetails.isObject(), c.programLoaded);
        EXPECT_EQ (r->performer != nullptr, c.hasPerformerWrapper);
        // The null test comes first, so the wrapper is never dereferenced when it is absent.
        EXPECT_EQ (r->performer != nullptr && r->performer->performer, c.hasPerformer);
    }
}

TEST_F (RendererBuild, SavedParameterValuesOverrideInitialValues)
{
    struct Case
    {
        const char* name;
        std::unordered_map<std::string, float> saved;
        float gain, mix;
    };

    // Without saved values gain starts at 1 and mix at 0.5. A saved value for an ID the program
    // lacks is dropped and never adds a parameter.
    const Case cases[] =
    {
        { "nothing saved", {}, 1.0f, 0.5f },
        { "gain saved", { { "gain", 7.0f } }, 7.0f, 0.5f },
        { "unknown ID ignored", { { "volume", 3.0f } }, 1.0f, 0.5f },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto params = scripted::makeLoadParams ("Test");
        params.parameterValues = c.saved;
        auto r = build (params);

        ASSERT_EQ (r->parametersByID.size(), 2u);
        EXPECT_EQ (r->parametersByID.at ("gain")->getValue(), c.gain);
        EXPECT_EQ (r->parametersByID.at ("mix")->getValue(), c.mix);
        EXPECT_EQ (r->parametersByID.count ("volume"), 0u);
    }
}

TEST_F (RendererBuild, SourceFilesAreReadAndTransformedOrEndTheBuild)
{
    auto params = scripted::makeLoadParams ("Test");
    auto& m = params.manifest;
    m.compileFromSource = true;
    // Only main.trelvo is reported present and can be opened; every other name gives an empty
    // stream.
    m.fileIsPresent = [] (const std::string& name) { return name == "main.trelvo"; };
    m.openStream = [] (const std::string& name) -> std::shared_ptr<std::istream>
    {
        if (name == "main.trelvo")
            return std::make_shared<std::istringstream> ("processor Main {}");

        return {};
    };
    m.fullPathFor = [] (const std::string& name) { return "/patches/" + name; };
    m.modificationTimeOf = [] (const std::string&) { return trel::PatchManifest::FileTime(); };

    // Readable: the first file goes through the transform and the build goes on.
    std::vector<std::string> transformed;
    m.sourceFileList = { "main.trelvo", "other.trelvo" };

    {
        Patch::Build b (patch, params, true, true);
        b.build ([&] { ++cancelChecks; });
        // Five checks, one more than the four seen with compileFromSource cleared, so reading
        // source adds a check of its own.
        EXPECT_EQ (cancelChecks, 5);
        EXPECT_TRUE (b.renderer->diagnostics.empty());
        EXPECT_NE (b.renderer->performer, nullptr);
    }

    {
        // The renderer's build is called directly so that a transform callback can be supplied.
        // The callback records the path and contents it receives and returns the contents
        // unchanged.
        auto r = std::make_shared<Patch::PatchRenderer> (patch);
        auto engine = patch.engineFactory();
        auto copy = params;
        r->build (engine, copy, patch.playbackParams, true, true, {},
                  [&] (trel::DiagnosticMessageList&, const std::string& path, const std::string& contents)
                  {
                      transformed.push_back (path + "|" + contents);
                      return contents;
                  },
                  [] {});
        // Only the first listed file reached the transform, under the full path from fullPathFor,
        // and other.trelvo was not passed on.
        EXPECT_EQ (transformed, std::vector<std::string> { "/patches/main.trelvo|processor Main {}" });
    }

    // Unreadable: the build ends before the engine is asked to load.
    params.manifest.sourceFileList = { "missing.trelvo" };
    // Resetting the counter lets the check below show that this build never started an engine
    // load.
    script->loadsStarted = 0;
    auto r = build (params);
    EXPECT_EQ (descriptionsOf (r->diagnostics), std::vector<std::string> { "Could not open source file: missing.trelvo" });
    EXPECT_EQ (r->diagnostics[0].category, trel::DiagnosticMessage::Category::compile);
    EXPECT_EQ (script->loadsStarted, 0);
    // The build stopped after a single check, before any of the usual four.
    EXPECT_EQ (cancelChecks, 1);

    // compileFromSource cleared: the listed files are not read at all.
    params.manifest.compileFromSource = false;
    r = build (params);
    EXPECT_TRUE (r->diagnostics.empty());
    // The same four checks as a build without sources, so no source stage ran.
    EXPECT_EQ (cancelChecks, 4);
}

TEST_F (RendererBuild, OutputEventThreadRunsOnlyForProgramsWithOutputEvents)
{
    // With the default program, which has no output events, the thread is not started and the
    // performer lists no output event endpoints.
    auto plain = build();
    EXPECT_FALSE (plain->outputEventThread.isRunning());
    EXPECT_TRUE (plain->performer->outputEventEndpoints.empty());

    script->programDescription = scripted::defaultProgram (true);
    auto withEvents = build();
    ASSERT_NE (withEvents->performer, nullptr);
    EXPECT_TRUE (withEvents->outputEventThread.isRunning());
    ASSERT_EQ (withEvents->performer->outputEventEndpoints.size(), 1u);
    EXPECT_EQ (withEvents->performer->outputEventEndpoints[0].endpointID, "console");
    EXPECT_TRUE (static_cast<bool> (withEvents->performer->onOutputEventsReady));

    // Disposal stops and joins it.
    auto threadsBefore = scripted::countThreads();
    withEvents.reset();
    EXPECT_EQ (scripted::countThreads(), threadsBefore - 1);
}

TEST_F (RendererBuild, DisposalEmptiesTheRelaySoLateCallsDoNothing)
{
    auto r = build();
    // The copy outlives the renderer and shares its holder.
    auto relay = r->outputEventRelay;   // shares the holder, as a posted call does

    EXPECT_TRUE (relay.isSet());
    r.reset();
    EXPECT_FALSE (relay.isSet());
    // A call made after disposal finds the holder empty and returns false instead of reaching the
    // destroyed renderer.
    EXPECT_FALSE (relay (0, "console", kit::value::createFloat32 (1.0f)));

    // Disposal also releases the one engine and performer this test created.
    EXPECT_EQ (script->enginesAlive, 0);
    EXPECT_EQ (script->performersAlive, 0);
}

//==============================================================================
TEST (RendererBuildTapeEngine, BuildsAtHostRatesAndRefusesRatesAbove192kHz)
{
    struct Case
    {
        double sampleRate;
        bool playable;
    };

    // 192000 is the highest rate expected to play and 200000 the lowest expected to be refused.
    for (auto c : { Case { 44100, true }, Case { 192000, true }, Case { 200000, false } })
    {
        SCOPED_TRACE (c.sampleRate);
        Patch patch;
        // The real engine factory is used here in place of the scripted one, so no fixture is
        // needed.
        patch.engineFactory = trel::createVeltaneEngine;
        patch.playbackParams = { c.sampleRate, 128, 2, 2 };

        Patch::Build b (patch, scripted::makeLoadParams ("Veltane"), true, true);
        b.build ([] {});
        auto& r = *b.renderer;

        EXPECT_EQ (r.parameterList.size(), 8u);
        EXPECT_EQ (r.totalInputChannels, 2u);
        EXPECT_EQ (r.totalOutputChannels, 2u);
        ASSERT_NE (r.performer, nullptr);
        // A wrapper exists at every rate. At a refused rate its inner performer is empty and
        // exactly one error is recorded.
        EXPECT_EQ (static_cast<bool> (r.performer->performer), c.playable);
        EXPECT_EQ (r.diagnostics.hasErrors(), ! c.playable);

        if (! c.playable)
        {
            ASSERT_EQ (r.diagnostics.size(), 1u);
            EXPECT_EQ (r.diagnostics[0].description, "frequency out of range");
        }
        else
        {
            EXPECT_FALSE (r.outputEventThread.isRunning());
            // Initial parameter values are checked only where a performer was made.
            EXPECT_EQ (r.parametersByID.at ("drive")->getValue(), 6.0f);
            EXPECT_EQ (r.parametersByID.at ("tone")->getValue(), 8000.0f);
        }
    }
}

} // namespace
