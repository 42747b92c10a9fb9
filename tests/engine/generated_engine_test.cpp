// The built-in engine through its handle: state machine, build settings, the rules that give a
// new performer its sample rate and session ID, and the program description.

#include "engine/engine.h"
#include "engine/processor/veltane_engine.h"
#include "kit/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>

namespace
{
using VeltaneEngine = trel::GeneratedEngine<performer::Veltane>;
using VeltanePerformer = VeltaneEngine::Performer;

// Creates the built-in engine and writes the raw settings text straight to the engine interface,
// bypassing BuildSettings so that malformed text also reaches the engine. It then loads with no
// program and no resolvers, links, and expects no messages. The temporary std::string lives until
// the end of that full expression, so its c_str stays valid during the call.
trel::Engine makeLinkedEngine (std::string_view settingsJSON = {})
{
    auto engine = trel::createVeltaneEngine();
    engine.engine->setBuildSettings (std::string (settingsJSON).c_str());
    trel::DiagnosticMessageList messages;
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    EXPECT_TRUE (engine.link (messages));
    EXPECT_TRUE (messages.empty());
    return engine;
}

// Downcasts the performer handle to the concrete performer so tests can read its own fields and
// those of its processor. The reference stays valid only while p holds the performer.
VeltanePerformer& getImpl (const trel::Performer& p)
{
    auto* impl = dynamic_cast<VeltanePerformer*> (p.performer.get());
    EXPECT_NE (impl, nullptr);
    return *impl;
}

// Returns the engine's stored settings text. toStringAndRelease takes over the string the engine
// returned.
std::string settingsText (const trel::Engine& e)
{
    return kit::com::toStringAndRelease (e.engine->getBuildSettings());
}
} // namespace

//==============================================================================
TEST (GeneratedEngine, LoadLinkUnloadStateMachine)
{
    auto engine = trel::createVeltaneEngine();
    trel::DiagnosticMessageList messages;

    EXPECT_FALSE (engine.isLoaded());
    EXPECT_FALSE (engine.isLinked());
    // The handle holds the only reference to the new engine.
    EXPECT_EQ (engine.engine->getReferenceCount(), 1);

    // Link before load.
    EXPECT_FALSE (engine.link (messages));
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].description, "Program must be loaded but not linked");
    EXPECT_TRUE (messages[0].isError());
    EXPECT_EQ (messages[0].category, trel::DiagnosticMessage::Category::compile);
    // The message has a default location, so it points at no file.
    EXPECT_EQ (messages[0].location, trel::FullCodeLocation {});

    messages.clear();
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    EXPECT_TRUE (engine.isLoaded());
    EXPECT_FALSE (engine.isLinked());

    // Not linked yet: no performer.
    EXPECT_FALSE (engine.createPerformer());

    EXPECT_TRUE (engine.link (messages));
    EXPECT_TRUE (engine.isLinked());
    EXPECT_TRUE (messages.empty());

    // Linking twice is refused.
    EXPECT_FALSE (engine.link (messages));
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].description, "Program must be loaded but not linked");

    // Loading again clears the link.
    messages.clear();
    // Loading a linked engine keeps it loaded but clears the link.
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    EXPECT_FALSE (engine.isLinked());

    engine.unload();
    EXPECT_FALSE (engine.isLoaded());
    EXPECT_FALSE (engine.isLinked());
    // After unload, "drive" gives 0, although it is handle 2 while loaded.
    EXPECT_EQ (engine.getEndpointHandle ("drive"), 0u);
}

TEST (GeneratedEngine, EmptyHandle)
{
    // A default-constructed handle holds no engine. Each call below must give an empty result or
    // do nothing.
    trel::Engine empty;
    trel::DiagnosticMessageList messages;

    EXPECT_FALSE (empty.load (messages, {}, {}, {}));
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].description, "missing engine");
    EXPECT_TRUE (messages[0].isError());
    EXPECT_EQ (messages[0].category, trel::DiagnosticMessage::Category::compile);

    // Link reports the handle's own state message, appended after "missing engine".
    EXPECT_FALSE (empty.link (messages));
    EXPECT_EQ (messages[1].description, "Program must be loaded but not linked");

    EXPECT_FALSE (empty.createPerformer());
    EXPECT_EQ (empty.getEndpointHandle ("drive"), 0u);
    EXPECT_TRUE (empty.getProgramDetails().isVoid());
    EXPECT_TRUE (empty.getInputEndpoints().empty());
    EXPECT_TRUE (empty.getBuildSettings().value.isVoid());
    // Setting, then unloading, on an empty handle must return without effect.
    empty.setBuildSettings ({});
    empty.unload();
}

TEST (GeneratedEngine, EngineOperationsWithoutEffect)
{
    auto engine = trel::createVeltaneEngine();
    auto* e = engine.engine.get();

    // The engine refuses the variable, here with null data and a size of zero.
    EXPECT_FALSE (e->setExternalVariable ("x", nullptr, 0));
    EXPECT_EQ (e->getLastBuildLog(), nullptr);
    EXPECT_STREQ (e->getAvailableCodeGenTargetTypes(), "");

    bool called = false;
    // The callback never runs, which matches the empty list of code generation targets.
    e->generateCode ("cpp", "", &called, [] (void* c, const char*, size_t, const char*, const char*) { *static_cast<bool*> (c) = true; });
    EXPECT_FALSE (called);
}

//==============================================================================
TEST (GeneratedEngineSettings, NewEngineHasEmptySettingsText)
{
    auto engine = trel::createVeltaneEngine();
    EXPECT_EQ (settingsText (engine), "");
    EXPECT_TRUE (engine.getBuildSettings().value.isVoid());
}

TEST (GeneratedEngineSettings, StoredSettingsAlwaysHaveMaxBlockSize512)
{
    // Whatever text is given, the stored settings end up as an object with maxBlockSize set to
    // 512. Other members are kept, and any text that is not an object, or that does not parse, is
    // replaced by an object holding only that member. For example, {"frequency": 48000.0,
    // "maxBlockSize": 2048} is stored as {"frequency": 48000.0, "maxBlockSize": 512}.
    struct Case { const char* given; const char* expectedJSON; };
    const Case cases[] = {
        { R"({"maxBlockSize": 64})",                          R"({"maxBlockSize": 512})" },
        { R"({"frequency": 48000.0, "maxBlockSize": 2048})",   R"({"frequency": 48000.0, "maxBlockSize": 512})" },
        { R"({"frequency": 48000.0})",                         R"({"frequency": 48000.0, "maxBlockSize": 512})" },
        { "42",                                                R"({"maxBlockSize": 512})" },
        { "[1, 2]",                                            R"({"maxBlockSize": 512})" },
        { "{ broken",                                          R"({"maxBlockSize": 512})" },
        { "",                                                  R"({"maxBlockSize": 512})" },
        { "\xff\xfe{}",                                        R"({"maxBlockSize": 512})" },
    };

    for (auto& c : cases)
    {
        auto engine = trel::createVeltaneEngine();
        engine.engine->setBuildSettings (c.given);
        auto stored = settingsText (engine);
        EXPECT_EQ (kit::json::parse (stored), kit::json::parse (c.expectedJSON)) << c.given << " -> " << stored;
        EXPECT_NE (stored.find ('\n'), std::string::npos) << "written with line breaks";

        auto readBack = engine.getBuildSettings();
        // Reading through the handle parses the stored text, so the forced 512 shows there too.
        EXPECT_EQ (readBack.getProperty ("maxBlockSize").get<int64_t>(), 512);
    }
}

TEST (GeneratedEngineSettings, HandleWritesSettingsAsJSON)
{
    auto engine = trel::createVeltaneEngine();
    trel::BuildSettings settings;
    settings.setProperty ("frequency", 96000.0);
    settings.setProperty ("maxBlockSize", 128);
    settings.setProperty ("mainProcessor", std::string_view ("Veltane"));
    engine.setBuildSettings (settings);

    auto back = engine.getBuildSettings();
    EXPECT_EQ (back.getProperty ("frequency").get<double>(), 96000.0);
    // The handle sent 128, but the engine stored 512.
    EXPECT_EQ (back.getProperty ("maxBlockSize").get<int64_t>(), 512);
    EXPECT_EQ (back.getProperty ("mainProcessor").getString(), "Veltane");

    // Settings that are not an object reach the engine as an empty text.
    engine.setBuildSettings (trel::BuildSettings { kit::value::createFloat64 (3.0) });
    EXPECT_EQ (kit::json::parse (settingsText (engine)), kit::json::parse (R"({"maxBlockSize": 512})"));
}

TEST (BuildSettings, FromJSONAndSetProperty)
{
    // Unparsable or empty text gives void settings. Text that parses to a non-object, such as 12,
    // is kept as it is.
    EXPECT_TRUE (trel::BuildSettings::fromJSON ("{ nope").value.isVoid());
    EXPECT_TRUE (trel::BuildSettings::fromJSON ("\xc3").value.isVoid());
    EXPECT_TRUE (trel::BuildSettings::fromJSON ("").value.isVoid());
    EXPECT_EQ (trel::BuildSettings::fromJSON ("12").value.get<int64_t>(), 12);

    // setProperty on a non-object replaces it with an object with an empty class name holding only
    // that member. Setting the same name again replaces the member rather than adding a second
    // one, and 512 is stored as int32.
    auto s = trel::BuildSettings::fromJSON ("[1]");
    s.setProperty ("maxBlockSize", 512);
    ASSERT_TRUE (s.isObject());
    EXPECT_EQ (s.value.getObjectClassName(), "");
    EXPECT_EQ (s.value.size(), 1u);
    EXPECT_TRUE (s.getProperty ("maxBlockSize").isInt32());

    s.setProperty ("maxBlockSize", 64);
    EXPECT_EQ (s.value.size(), 1u);
    EXPECT_EQ (s.getProperty ("maxBlockSize").getInt32(), 64);

    // Void settings write as an empty text, and any property read from them is void.
    EXPECT_EQ (trel::BuildSettings {}.toJSON(), "");
    EXPECT_TRUE (trel::BuildSettings {}.getProperty ("x").isVoid());
}

//==============================================================================
TEST (GeneratedEnginePerformer, FrequencyFromBuildSettings)
{
    struct Case { const char* settings; double expected; };
    // A value of 1 or less, a missing key, a bool, an array or an unreadable string all fall back
    // to 44100. Anything above 1 is kept, so 1.5 passes. A string is read as the number at its
    // start after leading spaces, so " 88200.5Hz" gives 88200.5. The key is case-sensitive, and
    // 192000 is the largest value here that creates a performer.
    const Case cases[] = {
        { "{}",                               44100.0 },
        { "",                                 44100.0 },
        { R"({"frequency": 0.5})",            44100.0 },
        { R"({"frequency": 1})",              44100.0 },
        { R"({"frequency": 1.0})",            44100.0 },
        { R"({"frequency": -5})",             44100.0 },
        { R"({"frequency": 1.5})",            1.5 },
        { R"({"frequency": 48000})",          48000.0 },
        { R"({"frequency": 48000.0})",        48000.0 },
        { R"({"frequency": "96000"})",        96000.0 },
        { R"({"frequency": " 88200.5Hz"})",   88200.5 },
        { R"({"frequency": "fast"})",         44100.0 },
        { R"({"frequency": true})",           44100.0 },
        { R"({"frequency": [48000]})",        44100.0 },
        { R"({"frequency": 192000})",         192000.0 },
        { R"({"Frequency": 48000})",          44100.0 },
    };

    for (auto& c : cases)
    {
        auto engine = makeLinkedEngine (c.settings);
        auto performer = engine.createPerformer();
        ASSERT_TRUE (performer) << c.settings;
        // The processor's frequency and the performer's own frequency must agree.
        EXPECT_EQ (getImpl (performer).processor.frequency, c.expected) << c.settings;
        EXPECT_EQ (getImpl (performer).frequency, c.expected) << c.settings;
        // The performer handle holds the only reference to the new performer.
        EXPECT_EQ (performer.performer->getReferenceCount(), 1);
    }
}

TEST (GeneratedEnginePerformer, FrequencyAbove192kThrows)
{
    // Anything above 192000, even 192000.01, makes createPerformer throw runtime_error. The string
    // "1e999" is included as well and must throw the same way.
    for (auto settings : { R"({"frequency": 192000.01})", R"({"frequency": 1000000})",
                           R"({"frequency": 2000000})", R"({"frequency": 1e300})", R"({"frequency": "1e999"})" })
    {
        auto engine = makeLinkedEngine (settings);

        try
        {
            engine.createPerformer();
            ADD_FAILURE() << "no exception for " << settings;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), "frequency out of range");
        }
    }
}

TEST (GeneratedEnginePerformer, FrequencyClampedToOneMillion)
{
    auto v = kit::json::parse (R"({"frequency": 2000000})");
    // Read on its own, this function clamps 2000000 to 1000000 instead of throwing, so the throw
    // above comes from a separate check in createPerformer.
    EXPECT_EQ (trel::getFrequencyForNewPerformer (v), 1000000.0);

    auto nan = kit::value::createObject ({});
    nan.addMember ("frequency", std::numeric_limits<double>::quiet_NaN());
    // NaN falls back to 44100, as does the string "1e-999", which reads as a value no greater than
    // 1, and a settings value that is not an object.
    EXPECT_EQ (trel::getFrequencyForNewPerformer (nan), 44100.0);

    auto tiny = kit::json::parse (R"({"frequency": "1e-999"})");
    EXPECT_EQ (trel::getFrequencyForNewPerformer (tiny), 44100.0);

    EXPECT_EQ (trel::getFrequencyForNewPerformer (kit::value::createInt32 (48000)), 44100.0);
}

TEST (GeneratedEnginePerformer, SessionIDFromBuildSettings)
{
    struct Case { const char* settings; int32_t expected; };
    // A 64-bit integer keeps its low 32 bits: 4294967303 is 2^32 + 7, so it gives 7. Floats are
    // truncated toward zero and saturate at the int32 limits, and true reads as 1. A string is
    // read as the integer at its start, allowing leading spaces and a sign, and an overlong digit
    // string saturates.
    const Case cases[] = {
        { R"({"sessionID": 7})",                7 },
        { R"({"sessionID": -7})",               -7 },
        { R"({"sessionID": 3.9})",              3 },
        { R"({"sessionID": -3.9})",             -3 },
        { R"({"sessionID": 4294967303})",       7 },             // a 64-bit integer keeps its low 32 bits
        { R"({"sessionID": 1e12})",             2147483647 },    // floats saturate
        { R"({"sessionID": -1e12})",            -2147483647 - 1 },
        { R"({"sessionID": 2147483647.5})",     2147483647 },
        { R"({"sessionID": true})",             1 },
        { R"({"sessionID": "123abc"})",         123 },
        { R"({"sessionID": " -42"})",           -42 },
        { R"({"sessionID": "99999999999999999999"})", 2147483647 },
    };

    for (auto& c : cases)
    {
        // The free function and the processor and performer fields of a fresh performer must all
        // agree on each case.
        EXPECT_EQ (trel::readSessionIDSetting (kit::json::parse (c.settings)), c.expected) << c.settings;

        auto engine = makeLinkedEngine (c.settings);
        auto performer = engine.createPerformer();
        EXPECT_EQ (getImpl (performer).processor.sessionID, c.expected) << c.settings;
        EXPECT_EQ (getImpl (performer).sessionID, c.expected) << c.settings;
    }

    auto nan = kit::value::createObject ({});
    nan.addMember ("sessionID", std::numeric_limits<double>::quiet_NaN());
    // NaN reads as 0, which the next test treats like a missing ID.
    EXPECT_EQ (trel::readSessionIDSetting (nan), 0);

    auto inf = kit::value::createObject ({});
    inf.addMember ("sessionID", -std::numeric_limits<float>::infinity());
    // Negative float infinity saturates to the int32 minimum.
    EXPECT_EQ (trel::readSessionIDSetting (inf), std::numeric_limits<int32_t>::min());
}

TEST (GeneratedEnginePerformer, MissingOrZeroSessionIDDrawsOne)
{
    // Each of these settings reads as 0: missing, 0, 0.4 truncated to 0, false, a non-numeric
    // string, null, or the wrong-case key. Each leads createPerformer to draw an ID. Twenty
    // performers per case are checked against the range 1 to 1048576, the only property tested.
    for (auto settings : { "", "{}", R"({"sessionID": 0})", R"({"sessionID": 0.4})", R"({"sessionID": false})",
                           R"({"sessionID": "none"})", R"({"sessionID": null})", R"({"sessionid": 5})" })
    {
        for (int i = 0; i < 20; ++i)
        {
            auto engine = makeLinkedEngine (settings);
            auto id = getImpl (engine.createPerformer()).processor.sessionID;
            EXPECT_GE (id, 1) << settings;
            EXPECT_LE (id, 1048576) << settings;
        }
    }
}

// The performer keeps working after its engine handle is destroyed. The engine's count of 1 shows
// the performer holds no reference to it.
TEST (GeneratedEnginePerformer, PerformerOutlivesItsEngine)
{
    trel::Performer performer;

    {
        auto engine = makeLinkedEngine (R"({"frequency": 48000})");
        performer = engine.createPerformer();
        EXPECT_EQ (engine.engine->getReferenceCount(), 1);
    }

    // Interleaved stereo buffers of 256 frames. Handle 1 is audioIn and 10 is audioOut, per the
    // endpoint table.
    std::vector<float> in (2 * 256, 0.5f), out (2 * 256);
    performer.setBlockSize (256);
    performer.setInputFrames (1, in.data(), 256);
    EXPECT_EQ (performer.advance(), trel::Result::ok);
    performer.copyOutputFrames (10, out.data(), 256);
    // Index 2 * 255 is the first channel of the last frame; a nonzero value there shows the block
    // was processed.
    EXPECT_NE (out[2 * 255], 0.0f);
    // A handle with no string attached gives an empty string.
    EXPECT_EQ (performer.getStringForHandle (3u), "");

    auto copy = performer;
    EXPECT_EQ (performer.performer->getReferenceCount(), 2);
}

//==============================================================================
TEST (GeneratedEngineEndpoints, HandlesByName)
{
    auto engine = trel::createVeltaneEngine();
    EXPECT_EQ (engine.getEndpointHandle ("audioIn"), 0u) << "not loaded";

    trel::DiagnosticMessageList messages;
    engine.load (messages, {}, {}, {});

    // Handles are numbered from 1 in declaration order, the nine inputs and then audioOut. Lookup
    // is exact and case-sensitive: a wrong case, a trailing space, an empty name or an unknown
    // name gives 0.
    const std::pair<const char*, uint32_t> table[] = {
        { "audioIn", 1 }, { "drive", 2 }, { "outGain", 3 }, { "wowRate", 4 }, { "wowDepth", 5 },
        { "flutterRate", 6 }, { "flutterDepth", 7 }, { "noise", 8 }, { "tone", 9 }, { "audioOut", 10 },
        { "Drive", 0 }, { "", 0 }, { "audioOut ", 0 }, { "console", 0 },
    };

    for (auto& [name, handle] : table)
    {
        EXPECT_EQ (engine.getEndpointHandle (name), handle) << name;
        // The handle and the raw engine interface give the same answer for each name.
        EXPECT_EQ (engine.engine->getEndpointHandle (name), handle) << name;
    }

    // A null name on the raw interface gives 0.
    EXPECT_EQ (engine.engine->getEndpointHandle (nullptr), 0u);
}

TEST (GeneratedEngineEndpoints, ListsOnlyAfterLoad)
{
    auto engine = trel::createVeltaneEngine();
    EXPECT_TRUE (engine.getProgramDetails().isVoid());
    EXPECT_TRUE (engine.getInputEndpoints().empty());
    EXPECT_TRUE (engine.getOutputEndpoints().empty());

    trel::DiagnosticMessageList messages;
    engine.load (messages, {}, {}, {});

    auto inputs = engine.getInputEndpoints();
    auto outputs = engine.getOutputEndpoints();
    ASSERT_EQ (inputs.size(), 9u);
    ASSERT_EQ (outputs.size(), 1u);

    const char* names[] = { "audioIn", "drive", "outGain", "wowRate", "wowDepth", "flutterRate", "flutterDepth", "noise", "tone" };

    for (size_t i = 0; i < 9; ++i)
    {
        EXPECT_EQ (inputs[i].endpointID, names[i]);
        EXPECT_TRUE (inputs[i].isInput);
        // Only audioIn is a stream, with 2 channels. The others are events, and all have one data
        // type that isFloat32 accepts, a float32 vector included.
        EXPECT_EQ (inputs[i].endpointType, i == 0 ? trel::EndpointType::stream : trel::EndpointType::event);
        EXPECT_EQ (inputs[i].getNumAudioChannels(), i == 0 ? 2u : 0u);
        ASSERT_EQ (inputs[i].dataTypes.size(), 1u);
        EXPECT_EQ (trel::isFloat32 (inputs[i].dataTypes[0]), true);
        // audioIn alone has no annotation; every parameter carries one.
        EXPECT_EQ (inputs[i].annotation.isVoid(), i == 0);
        EXPECT_EQ (engine.getEndpointHandle (inputs[i].endpointID), i + 1);
    }

    EXPECT_EQ (outputs[0].endpointID, "audioOut");
    EXPECT_FALSE (outputs[0].isInput);
    EXPECT_EQ (outputs[0].getNumAudioChannels(), 2u);

    engine.unload();
    EXPECT_TRUE (engine.getInputEndpoints().empty());
}

TEST (GeneratedEngineEndpoints, ProgramDescriptionContent)
{
    auto expected = kit::json::parse (R"({"mainProcessor": "Veltane",
      "inputs": [
        {"endpointID": "audioIn", "endpointType": "stream",
         "dataType": {"type": "vector", "element": {"type": "float32"}, "size": 2},
         "purpose": "audio in", "numAudioChannels": 2},
        {"endpointID": "drive", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Drive", "min": 0.0, "max": 24, "init": 6}, "purpose": "parameter"},
        {"endpointID": "outGain", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Out Gain", "min": -24, "max": 6, "init": 0.0}, "purpose": "parameter"},
        {"endpointID": "wowRate", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Wow Rate", "min": 0.1, "max": 5, "init": 2}, "purpose": "parameter"},
        {"endpointID": "wowDepth", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Wow Depth", "min": 0.0, "max": 1, "init": 0.3}, "purpose": "parameter"},
        {"endpointID": "flutterRate", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Flutter Rate", "min": 5, "max": 50, "init": 15}, "purpose": "parameter"},
        {"endpointID": "flutterDepth", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Flutter Depth", "min": 0.0, "max": 1, "init": 0.15}, "purpose": "parameter"},
        {"endpointID": "noise", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Noise", "min": 0.0, "max": 1, "init": 0.2}, "purpose": "parameter"},
        {"endpointID": "tone", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Tone", "min": 400, "max": 20000, "init": 8000, "mid": 2000}, "purpose": "parameter"}
      ],
      "outputs": [
        {"endpointID": "audioOut", "endpointType": "stream",
         "dataType": {"type": "vector", "element": {"type": "float32"}, "size": 2},
         "purpose": "audio out", "numAudioChannels": 2}
      ]})");

    auto engine = trel::createVeltaneEngine();
    // The raw engine gives its description even before load, yet the handle gave void at that
    // point. The handle therefore checks load state before asking.
    auto text = kit::com::toStringAndRelease (engine.engine->getProgramDetails()); // also before load
    auto parsed = kit::json::parse (text);
    EXPECT_EQ (parsed, expected); // kinds, member order and values

    trel::DiagnosticMessageList messages;
    engine.load (messages, {}, {}, {});
    EXPECT_EQ (engine.getProgramDetails(), expected);

    // Layout: two spaces a level, one member a line, zero as 0.0, other whole numbers bare.
    std::regex line (R"(^((  )*)(\S.*)$)");
    std::string previousIndent;
    size_t start = 0;

    while (start < text.size())
    {
        auto end = text.find ('\n', start);
        auto l = text.substr (start, end == std::string::npos ? std::string::npos : end - start);
        std::smatch m;
        ASSERT_TRUE (std::regex_match (l, m, line)) << "bad indent: '" << l << "'";
        // The last line may lack a newline; the loop then ends at the text's end.
        start = end == std::string::npos ? text.size() : end + 1;
    }

    // Captures a number written right after ": ", such as -24 in "min": -24. Array elements and
    // numbers inside strings are not matched.
    std::regex number (R"(: (-?[0-9][0-9.]*))");

    for (auto it = std::sregex_iterator (text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
    {
        auto n = (*it)[1].str();
        auto v = std::stod (n);

        // Zero must appear as "0.0", and other whole numbers such as 24 or 20000 must carry no
        // decimal point. Fractions such as 0.15 are not checked.
        if (v == 0)
        {
            EXPECT_EQ (n, "0.0");
        }
        else if (v == std::floor (v))
        {
            EXPECT_EQ (n.find ('.'), std::string::npos) << n;
        }
    }
}
