#include "patch/patch_parameter.h"

#include "patch/support/endpoint_test_support.h"
#include "common/allocation_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace
{

using namespace endpoint_test;
using trel::PatchParameter;
using trel::PatchParameterProperties;

// The setter's audio-thread path is checked for allocations on the calling thread
// only (others, such as the client event queue's dispatch thread, may allocate).
using allocation_test::AllocationCounter;

PatchParameterProperties propertiesFor (const std::string& annotationJSON, const char* type = float32Type,
                                        const char* kind = "event")
{
    return PatchParameterProperties::fromEndpoint (makeEndpoint ({ "param", kind, type, true, annotationJSON }));
}

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

//==============================================================================
TEST (PatchParameterProperties, WhichEndpointsBecomeParameters)
{
    struct Case { EndpointSpec spec; bool expected; };

    const Case cases[] =
    {
        { { "a", "event",  float32Type,  true,  R"({"name": "A"})" },           true },
        { { "a", "value",  float64Type,  true,  R"({"name": 3})" },             true },   // "name" of any type
        { { "a", "event",  int32Type,    true,  R"({"name": "A"})" },           true },
        { { "a", "event",  int64Type,    true,  R"({"name": "A"})" },           true },
        { { "a", "value",  boolType,     true,  R"({"name": "A"})" },           true },
        { { "a", "stream", float32Type,  true,  R"({"name": "A"})" },           false },
        { { "a", "event",  float32Type,  false, R"({"name": "A"})" },           false },  // an output
        { { "a", "event",  float32Type,  true,  "" },                           false },  // no annotation
        { { "a", "event",  float32Type,  true,  R"({"label": "A"})" },          false },
        { { "a", "event",  float32Type,  true,  R"("A")" },                     false },  // not an object
        { { "a", "event",  stringType,   true,  R"({"name": "A"})" },           false },
        { { "a", "event",  stereoFloat,  true,  R"({"name": "A"})" },           false },
        { { "a", "event",  midiType,     true,  R"({"name": "A"})" },           false },
    };

    for (auto& c : cases)
        EXPECT_EQ (PatchParameterProperties::isParameterEndpoint (makeEndpoint (c.spec)), c.expected)
            << c.spec.kind << " " << c.spec.typeJSON << " " << c.spec.annotationJSON;

    // Two data types: not a parameter.
    auto twoTypes = makeEndpoint ({ "a", "event", float32Type, true, R"({"name": "A"})" });
    twoTypes.dataTypes.push_back (kit::value::Type::createInt32());
    EXPECT_FALSE (PatchParameterProperties::isParameterEndpoint (twoTypes));
}

TEST (PatchParameterProperties, ReadFromTheAnnotation)
{
    struct Expected
    {
        std::string name, unit, group;
        float min, max, step, init;
        std::vector<std::string> options;
        bool boolean = false, automatable = true, hidden = false, discrete = false;
        int32_t rampFrames = 0;
    };

    struct Case { std::string annotation; Expected expected; };

    const Case cases[] =
    {
        { R"({"name": "Drive", "min": 0, "max": 24, "init": 6})",                  { "Drive", "", "", 0, 24, 0, 6, {} } },
        { R"({"name": 5})",                                                        { "param", "", "", 0, 1, 0, 0, {} } },
        { R"({"name": "G", "unit": "dB", "group": "a/b"})",                        { "G", "dB", "a/b", 0, 1, 0, 0, {} } },
        { R"({"name": "G", "unit": 3, "group": true})",                            { "G", "", "", 0, 1, 0, 0, {} } },
        // Numbers from other kinds and from texts that begin with a number.
        { R"({"name": "N", "min": "5 dB", "max": "abc", "step": true})",           { "N", "", "", 5, 1, 1, 5, {} } },
        { R"({"name": "N", "min": false, "max": "", "init": " 0.5"})",             { "N", "", "", 0, 1, 0, 0.5f, {} } },
        { R"({"name": "N", "min": -2, "max": 2})",                                 { "N", "", "", -2, 2, 0, -2, {} } },
        // A number that is not finite as a float gives the default.
        { R"({"name": "N", "min": "nan", "max": 1e300, "init": "inf"})",           { "N", "", "", 0, 1, 0, 0, {} } },
        // Option lists.
        { R"({"name": "S", "text": "Off|On"})",                                    { "S", "", "", 0, 1, 0, 0, { "Off", "On" } } },
        { R"({"name": "S", "text": "\"Off|On\""})",                                { "S", "", "", 0, 1, 0, 0, { "Off", "On" } } },
        { R"({"name": "S", "text": "Off|On", "min": 5})",                          { "S", "", "", 0, 1, 0, 0, { "Off", "On" } } },
        { R"({"name": "S", "text": "Off|On", "max": 5, "init": 1})",               { "S", "", "", 0, 1, 0, 1, { "Off", "On" } } },
        { R"({"name": "S", "text": "Off|On", "min": 2, "max": 4})",                { "S", "", "", 2, 4, 0, 2, { "Off", "On" } } },
        { R"({"name": "S", "text": "a||b"})",                                      { "S", "", "", 0, 2, 0, 0, { "a", "", "b" } } },
        { R"({"name": "S", "text": "a|"})",                                        { "S", "", "", 0, 1, 0, 0, { "a", "" } } },
        { R"({"name": "S", "text": "%d dB", "min": -3, "max": 3})",                { "S", "", "", -3, 3, 0, -3, { "%d dB" } } },
        { R"({"name": "S", "text": "\""})",                                        { "S", "", "", 0, 1, 0, 0, { "\"" } } },
        { R"({"name": "S", "text": "\"\""})",                                      { "S", "", "", 0, 1, 0, 0, { "" } } },
        // Flags.
        { R"({"name": "F", "automatable": 0, "hidden": "true", "boolean": "1", "discrete": 2.5})",
          { "F", "", "", 0, 1, 0, 0, {}, true, false, true, true } },
        { R"({"name": "F", "automatable": "false", "hidden": "yes", "boolean": "0", "discrete": "x"})",
          { "F", "", "", 0, 1, 0, 0, {}, false, true, false, false } },
        // rampFrames: truncated, never negative.
        { R"({"name": "R", "rampFrames": -5})",                                    { "R", "", "", 0, 1, 0, 0, {}, false, true, false, false, 0 } },
        { R"({"name": "R", "rampFrames": "12.7"})",                                { "R", "", "", 0, 1, 0, 0, {}, false, true, false, false, 12 } },
        { R"({"name": "R", "rampFrames": 3.9})",                                   { "R", "", "", 0, 1, 0, 0, {}, false, true, false, false, 3 } },
        { R"({"name": "R", "rampFrames": 1e12})",                                  { "R", "", "", 0, 1, 0, 0, {}, false, true, false, false, 2147483647 } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.annotation);
        auto p = propertiesFor (c.annotation);
        auto& e = c.expected;

        EXPECT_EQ (p.endpointID, "param");
        EXPECT_EQ (p.name, e.name);
        EXPECT_EQ (p.unit, e.unit);
        EXPECT_EQ (p.group, e.group);
        EXPECT_EQ (p.min, e.min);
        EXPECT_EQ (p.max, e.max);
        EXPECT_EQ (p.step, e.step);
        EXPECT_EQ (p.init, e.init);
        EXPECT_EQ (p.options, e.options);
        EXPECT_EQ (p.boolean, e.boolean);
        EXPECT_EQ (p.automatable, e.automatable);
        EXPECT_EQ (p.hidden, e.hidden);
        EXPECT_EQ (p.discrete, e.discrete);
        EXPECT_EQ (p.rampFrames, e.rampFrames);
        EXPECT_TRUE (p.isEvent);
        EXPECT_FALSE (p.integerOnly);
    }
}

TEST (PatchParameterProperties, KindAndIntegerTypes)
{
    EXPECT_FALSE (propertiesFor (R"({"name": "V"})", float32Type, "value").isEvent);
    EXPECT_TRUE (propertiesFor (R"({"name": "V"})", int32Type).integerOnly);
    EXPECT_TRUE (propertiesFor (R"({"name": "V"})", int64Type).integerOnly);
    EXPECT_FALSE (propertiesFor (R"({"name": "V"})", float64Type).integerOnly);
    EXPECT_FALSE (propertiesFor (R"({"name": "V"})", boolType).integerOnly);
}

//==============================================================================
TEST (PatchParameterProperties, Snapping)
{
    struct Case { std::string annotation; const char* type; float input, expected; };

    const float third = 1.0f / 3.0f, twoThirds = 2.0f / 3.0f;

    const Case cases[] =
    {
        // Discrete with a step: the range is cut into k + 1 equal bins.
        { R"({"name": "D", "min": 0, "max": 1, "step": 0.3, "discrete": true})", float32Type, 0.0f,  0.0f },
        { R"({"name": "D", "min": 0, "max": 1, "step": 0.3, "discrete": true})", float32Type, 0.2f,  0.0f },
        { R"({"name": "D", "min": 0, "max": 1, "step": 0.3, "discrete": true})", float32Type, 0.3f,  third },
        { R"({"name": "D", "min": 0, "max": 1, "step": 0.3, "discrete": true})", float32Type, 0.6f,  twoThirds },
        { R"({"name": "D", "min": 0, "max": 1, "step": 0.3, "discrete": true})", float32Type, 0.74f, twoThirds },
        { R"({"name": "D", "min": 0, "max": 1, "step": 0.3, "discrete": true})", float32Type, 0.75f, 1.0f },
        { R"({"name": "D", "min": 0, "max": 1, "step": 0.3, "discrete": true})", float32Type, 5.0f,  1.0f },
        { R"({"name": "D", "min": 0, "max": 1, "step": 0.3, "discrete": true})", float32Type, -1.0f, 0.0f },
        // Continuous with a step: the grid is anchored at zero, then limited.
        { R"({"name": "C", "min": 0.1, "max": 1, "step": 0.25})", float32Type, 0.2f,   0.25f },
        { R"({"name": "C", "min": 0.1, "max": 1, "step": 0.25})", float32Type, 0.05f,  0.1f },
        { R"({"name": "C", "min": 0.1, "max": 1, "step": 0.25})", float32Type, 0.375f, 0.5f },
        { R"({"name": "C", "min": 0.1, "max": 1, "step": 0.25})", float32Type, 0.9f,   1.0f },
        // Continuous without a step.
        { R"({"name": "C", "min": -24, "max": 6})", float32Type, 10.0f,  6.0f },
        { R"({"name": "C", "min": -24, "max": 6})", float32Type, -30.0f, -24.0f },
        { R"({"name": "C", "min": -24, "max": 6})", float32Type, 1.234f, 1.234f },
        { R"({"name": "C", "min": 0, "max": 10})",  int32Type,   2.6f,   2.6f },     // no rounding when continuous
        // Boolean.
        { R"({"name": "B", "min": 0, "max": 1, "boolean": true})", float32Type, 0.49f, 0.0f },
        { R"({"name": "B", "min": 0, "max": 1, "boolean": true})", float32Type, 0.5f,  1.0f },
        // Discrete int32: steps 0, 10/3, 20/3, 10 rounded.
        { R"({"name": "I", "min": 0, "max": 10, "step": 3, "discrete": true})", int32Type, 1.0f, 0.0f },
        { R"({"name": "I", "min": 0, "max": 10, "step": 3, "discrete": true})", int32Type, 3.0f, 3.0f },
        { R"({"name": "I", "min": 0, "max": 10, "step": 3, "discrete": true})", int32Type, 6.0f, 7.0f },
        { R"({"name": "I", "min": 0, "max": 10, "step": 3, "discrete": true})", int32Type, 9.0f, 10.0f },
        // Options.
        { R"({"name": "O", "text": "Off|On|Auto"})", float32Type, 0.9f, 1.0f },
        { R"({"name": "O", "text": "Off|On|Auto"})", float32Type, 1.5f, 2.0f },
        { R"({"name": "O", "text": "Fmt %d"})",      float32Type, 0.5f, 0.5f },      // one option: continuous
        // An empty range never divides by zero.
        { R"({"name": "E", "min": 1, "max": 1, "boolean": true})",                   float32Type, 7.0f, 1.0f },
        { R"({"name": "E", "min": 3, "max": 3, "text": "Off|On"})",                  float32Type, 7.0f, 3.0f },
        { R"({"name": "E", "min": 5, "max": 5, "step": 1, "discrete": true})",       float32Type, 7.0f, 5.0f },
        { R"({"name": "E", "min": 2, "max": 2, "step": 1, "discrete": true})",       int32Type,   -1.0f, 2.0f },
        // A reversed range still gives one of its two ends.
        { R"({"name": "R", "min": 1, "max": 0, "boolean": true})", float32Type, 0.2f, 0.0f },
        { R"({"name": "R", "min": 1, "max": 0, "boolean": true})", float32Type, 0.9f, 1.0f },
        // A step so fine that the step count is beyond any integer: continuous.
        { R"({"name": "F", "min": 0, "max": 1e30, "step": 1e-30, "discrete": true})", float32Type, 5.0f, 5.0f },
    };

    for (auto& c : cases)
    {
        auto p = propertiesFor (c.annotation, c.type);
        EXPECT_FLOAT_EQ (p.snapAndConstrainValue (c.input), c.expected) << c.annotation << " <- " << c.input;
    }
}

TEST (PatchParameterProperties, SnappingNonFiniteValues)
{
    auto continuous = propertiesFor (R"({"name": "C", "min": 0, "max": 1})");
    EXPECT_TRUE (std::isnan (continuous.snapAndConstrainValue (nan)));
    EXPECT_EQ (continuous.snapAndConstrainValue (inf), 1.0f);
    EXPECT_EQ (continuous.snapAndConstrainValue (-inf), 0.0f);

    // A stepped parameter never turns a NaN into a bin index.
    auto stepped = propertiesFor (R"({"name": "S", "text": "a|b|c"})");
    EXPECT_EQ (stepped.snapAndConstrainValue (nan), 0.0f);
    EXPECT_EQ (stepped.snapAndConstrainValue (inf), 2.0f);
}

//==============================================================================
TEST (PatchParameterProperties, StringToValue)
{
    struct Case { std::string annotation; const char* type; std::string text; std::optional<float> expected; };

    const std::string onOff = R"({"name": "S", "text": "Off|On"})";
    const std::string plain = R"({"name": "P", "min": 0, "max": 10, "step": 1})";

    const Case cases[] =
    {
        { onOff, float32Type, " ON ",     1.0f },
        { onOff, float32Type, "off",      0.0f },
        { onOff, float32Type, "\tOn\r\n", 1.0f },
        { onOff, float32Type, "7",        7.0f },          // no option: a number, not snapped
        { onOff, float32Type, "Onward",   std::nullopt },
        { R"({"name": "S", "text": " Low |HIGH"})",             float32Type, "high", 1.0f },   // options compared trimmed
        { R"({"name": "S", "text": "a|b|c", "min": 0, "max": 5})", int32Type,  "b",   3.0f },  // 2.5 rounded
        { plain, float32Type, "2.5kHz",   2.5f },
        { plain, float32Type, "5 dB",     5.0f },
        { plain, float32Type, "  -3.5",   -3.5f },
        { plain, float32Type, "+4",       4.0f },
        { plain, float32Type, "12",       12.0f },         // not limited
        { plain, float32Type, ".5",       0.5f },
        { plain, float32Type, "0x10",     16.0f },
        { plain, float32Type, "0x",       0.0f },
        { plain, float32Type, "",         std::nullopt },
        { plain, float32Type, "   ",      std::nullopt },
        { plain, float32Type, "abc",      std::nullopt },
        { plain, float32Type, "--1",      std::nullopt },
        { plain, float32Type, "1e999",    std::nullopt },  // beyond the double range
        { plain, float32Type, "1e-400",   std::nullopt },  // underflow
        // Texts that name no finite value are refused, so they reach neither
        // the host's normalised value nor the processor.
        { plain, float32Type, "inf",      std::nullopt },
        { plain, float32Type, "-infinity", std::nullopt },
        { plain, float32Type, "nan",      std::nullopt },
        { plain, float32Type, "1e300",    std::nullopt },  // a double, but not a float
    };

    for (auto& c : cases)
    {
        auto p = propertiesFor (c.annotation, c.type);
        auto result = p.getStringAsValue (c.text);

        EXPECT_EQ (result.has_value(), c.expected.has_value()) << "'" << c.text << "'";

        if (result && c.expected)
        {
            EXPECT_FLOAT_EQ (*result, *c.expected) << "'" << c.text << "'";
        }
    }
}

//==============================================================================
struct FormatCase { std::string annotation; float value; std::string expected; };

std::vector<FormatCase> formatCases()
{
    auto fmt = [] (const char* option) { return std::string (R"({"name": "F", "min": -1000, "max": 1000, "text": ")") + option + "\"}"; };

    return
    {
        { R"({"name": "P"})", 6.0f,      "6.0" },
        { R"({"name": "P"})", 0.15f,     "0.15" },
        { R"({"name": "P"})", 8000.0f,   "8000.0" },
        { R"({"name": "P"})", -24.0f,    "-24.0" },
        { R"({"name": "P"})", 0.0f,      "0.0" },
        { R"({"name": "P"})", -0.0f,     "-0.0" },
        { R"({"name": "P"})", 1e-7f,     "1e-7" },
        { R"({"name": "P"})", 1.5e21f,   "1.5e21" },
        { R"({"name": "P"})", inf,       "inf" },
        { R"({"name": "P"})", nan,       "nan" },

        { R"({"name": "O", "text": "Off|On"})",   0.0f, "Off" },
        { R"({"name": "O", "text": "Off|On"})",   0.5f, "On" },
        { R"({"name": "O", "text": "Off|On"})",   1.0f, "On" },
        { R"({"name": "O", "text": " A |B"})",    0.0f, " A " },     // not trimmed
        { R"({"name": "O", "text": "Off|On", "min": 1, "max": 1})", 1.0f, "Off" },   // empty range

        { fmt ("%d dB"),  -3.4f,        "-3 dB" },
        { fmt ("%+d"),    2.0f,         "+2" },
        { fmt ("%03d"),   7.0f,         "007" },
        { fmt ("%3d"),    7.0f,         "7" },
        { fmt ("%f"),     6.0f,         "6" },
        { fmt ("%1f"),    6.0f,         "6.0" },
        { fmt ("%1f"),    0.15f,        "0.1" },
        { fmt ("%2f Hz"), 2.0f / 3.0f,  "0.66 Hz" },
        { fmt ("%d%%"),   42.0f,        "42%%" },
        { fmt ("%x"),     5.0f,         "%x" },
        { fmt ("100%"),   5.0f,         "100%" },
        { fmt ("Fixed"),  5.0f,         "Fixed" },
        { fmt ("%+2f"),   -0.25f,       "-0.25" },
        { fmt ("%05d ms"), 12.0f,       "00012 ms" },
        { fmt ("Gain: %d"), 0.5f,       "Gain: 1" },
        { fmt ("\u00b5s %d \u00b0"), 3.0f, "\u00b5s 3 \u00b0" },   // UTF-8 copied as is
        // Values no integer holds are written out, never converted.
        { fmt ("%d"),     nan,          "nan" },
        { fmt ("%03d"),   inf,          "inf" },
        { fmt ("%d"),     -inf,         "-inf" },
        { fmt ("%d"),     1e30f,        "1000000015047466219876688855040" },
        { fmt ("%d"),     1e10f,        "10000000000" },
    };
}

TEST (PatchParameterProperties, FormatValue)
{
    for (auto& c : formatCases())
        EXPECT_EQ (propertiesFor (c.annotation).formatValue (c.value), c.expected) << c.annotation << " " << c.value;
}

TEST (PatchParameterProperties, FormatWidthIsBounded)
{
    auto p = propertiesFor (R"({"name": "F", "text": "%0999999999999d"})");
    auto text = p.formatValue (7.0f);
    EXPECT_LE (text.size(), 1024u);
    EXPECT_EQ (text.back(), '7');
}

TEST (PatchParameterProperties, TextsDoNotDependOnTheLocale)
{
    const char* commaLocales[] = { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8" };
    const char* chosen = nullptr;

    for (auto* name : commaLocales)
        if (std::setlocale (LC_ALL, name) != nullptr)
        {
            chosen = name;
            break;
        }

    if (chosen == nullptr)
        GTEST_SKIP() << "no comma-decimal locale is installed";

    for (auto& c : formatCases())
        EXPECT_EQ (propertiesFor (c.annotation).formatValue (c.value), c.expected) << chosen << " " << c.annotation;

    auto plain = propertiesFor (R"({"name": "P"})");
    EXPECT_EQ (plain.getStringAsValue ("2.5kHz"), 2.5f);
    EXPECT_EQ (plain.getStringAsValue ("2,5"), 2.0f);

    std::setlocale (LC_ALL, "C");
}

//==============================================================================
// The eight controls of the tape processor.
TEST (PatchParameter, BuiltInTapeParameters)
{
    trel::Patch patch;
    auto renderer = buildRenderer (patch, makeTapeEngine());

    struct Expected { const char* id; const char* name; float min, max, init; };

    const Expected expected[] =
    {
        { "drive",        "Drive",         0.0f,   24.0f,    6.0f },
        { "outGain",      "Out Gain",      -24.0f, 6.0f,     0.0f },
        { "wowRate",      "Wow Rate",      0.1f,   5.0f,     2.0f },
        { "wowDepth",     "Wow Depth",     0.0f,   1.0f,     0.3f },
        { "flutterRate",  "Flutter Rate",  5.0f,   50.0f,    15.0f },
        { "flutterDepth", "Flutter Depth", 0.0f,   1.0f,     0.15f },
        { "noise",        "Noise",         0.0f,   1.0f,     0.2f },
        { "tone",         "Tone",          400.0f, 20000.0f, 8000.0f },
    };

    ASSERT_EQ (renderer->parameterList.size(), std::size (expected));
    EXPECT_EQ (renderer->parametersByID.size(), std::size (expected));

    for (size_t i = 0; i < std::size (expected); ++i)
    {
        auto& e = expected[i];
        auto& parameter = renderer->parameterList[i];
        auto& p = parameter->properties;
        SCOPED_TRACE (e.id);

        EXPECT_EQ (p.endpointID, e.id);
        EXPECT_EQ (renderer->parametersByID.at (e.id), parameter);
        EXPECT_EQ (p.name, e.name);
        EXPECT_EQ (p.min, e.min);
        EXPECT_EQ (p.max, e.max);
        EXPECT_EQ (p.init, e.init);
        EXPECT_EQ (p.step, 0.0f);
        EXPECT_TRUE (p.options.empty());
        EXPECT_EQ (p.unit, "");
        EXPECT_EQ (p.group, "");
        EXPECT_TRUE (p.isEvent);
        EXPECT_TRUE (p.automatable);
        EXPECT_FALSE (p.hidden);
        EXPECT_FALSE (p.boolean);
        EXPECT_FALSE (p.discrete);
        EXPECT_FALSE (p.integerOnly);
        EXPECT_EQ (p.rampFrames, 0);
        EXPECT_FALSE (p.getNumSteps().has_value());
        EXPECT_NE (parameter->endpointHandle, 0u);
        EXPECT_EQ (parameter->getValue(), e.init);
        EXPECT_EQ (parameter->renderer.lock(), renderer);
    }
}

//==============================================================================
// setValue against an installed renderer whose recording performer shows what
// was posted, and a view that shows what the client event queue delivered.
struct SetValue : public ::testing::Test
{
    trel::Patch patch;
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    std::shared_ptr<trel::Patch::PatchRenderer> renderer;
    std::unique_ptr<RecordingView> view;
    std::vector<float> callbacks;

    void SetUp() override
    {
        renderer = installRenderer (patch, makeRecordingEngine ({
            { "audioIn",  "stream", stereoFloat, true },
            { "gain",     "event",  float32Type, true,  R"({"name": "Gain", "min": 0, "max": 10, "init": 1, "step": 0.5})" },
            { "level",    "value",  float32Type, true,  R"({"name": "Level", "init": 0.25, "rampFrames": 100})" },
            { "steps",    "event",  int32Type,   true,  R"({"name": "Steps", "min": 0, "max": 10, "step": 3, "discrete": true})" },
            { "audioOut", "stream", stereoFloat, false },
        }, recording));

        ASSERT_TRUE (patch.canPlay());
        view = std::make_unique<RecordingView> (patch);

        for (auto& p : renderer->parameterList)
            p->onValueChange = [this] (float v) { callbacks.push_back (v); };

        takePosted();   // the build's initial values
    }

    void TearDown() override
    {
        view.reset();
    }

    trel::PatchParameter& parameter (const char* id)    { return *renderer->parametersByID.at (id); }

    struct Post { uint32_t handle, word; float value; int32_t intValue; };

    /// The records in the performer's input queue, consumed.
    std::vector<Post> takePosted()
    {
        std::vector<Post> posts;

        renderer->performer->inputEventQueue.popAllAvailable ([&] (const void* data, uint32_t size)
        {
            Post p {};
            std::memcpy (&p.handle, data, 4);
            std::memcpy (&p.word, static_cast<const uint8_t*> (data) + 4, 4);

            // A parameter's record carries its sequence number and slot before the data.
            uint32_t dataStart = 8;

            if ((p.word & 0x40000000u) != 0)
            {
                p.word &= ~0x40000000u;
                dataStart = 16;
            }

            if (size >= dataStart + 4)
            {
                std::memcpy (&p.value, static_cast<const uint8_t*> (data) + dataStart, 4);
                std::memcpy (&p.intValue, static_cast<const uint8_t*> (data) + dataStart, 4);
            }

            posts.push_back (p);
        });

        return posts;
    }

    /// The "param_value" messages delivered so far, as (ID, value).
    std::vector<std::pair<std::string, float>> takeParamValues()
    {
        EXPECT_TRUE (drainClientEvents (patch));
        std::vector<std::pair<std::string, float>> result;

        for (auto& m : view->messagesOfType ("param_value"))
            result.emplace_back (std::string (m["endpointID"].getString()), m["value"].getFloat32());

        view->messages.clear();
        return result;
    }

    /// Runs one block through the performer as the audio callback does, which
    /// applies everything queued or waiting for it.
    void processBlock()
    {
        std::vector<float> left (64, 0.0f), right (64, 0.0f);
        float* channels[] = { left.data(), right.data() };
        const kit::buffer::ChannelArrayView<const float> input (channels, 0, 2, 64);
        const kit::buffer::ChannelArrayView<float> output (channels, 0, 2, 64);

        const std::scoped_lock lock (renderer->processLock);
        ASSERT_TRUE (renderer->performer->process ({ input, output, {}, {} }));
    }

    /// The last value the performer received for a parameter (as float, or as the
    /// int32 an integer endpoint takes), with the ramp or type number it came with.
    struct Received { float value = 0; int32_t intValue = 0; uint32_t number = 0; size_t count = 0; };

    Received lastReceived (const char* id)
    {
        Received r;

        for (auto& p : recording->posted)
        {
            if (p.handle != parameter (id).endpointHandle || p.data.size() < 4)
                continue;

            std::memcpy (&r.value, p.data.data(), 4);
            std::memcpy (&r.intValue, p.data.data(), 4);
            r.number = p.number;
            ++r.count;
        }

        return r;
    }

    /// Fills the performer's input queue so that nothing more fits.
    void fillInputQueue()
    {
        uint8_t junk[1000] = {};

        while (renderer->performer->inputEventQueue.push (junk, sizeof (junk))) {}
        while (renderer->performer->inputEventQueue.push (junk, 8)) {}
    }
};

TEST_F (SetValue, ChangePostsTellsViewsAndCallsBack)
{
    auto& gain = parameter ("gain");

    EXPECT_TRUE (gain.setValue (2.4f, false, -1, 0));   // snapped to the 0.5 grid

    auto posts = takePosted();
    ASSERT_EQ (posts.size(), 1u);
    EXPECT_EQ (posts[0].handle, gain.endpointHandle);
    EXPECT_EQ (posts[0].value, 2.5f);

    EXPECT_EQ (gain.getValue(), 2.5f);
    EXPECT_EQ (callbacks, std::vector<float> { 2.5f });
    EXPECT_EQ (takeParamValues(), (std::vector<std::pair<std::string, float>> { { "gain", 2.5f } }));
}

TEST_F (SetValue, SameValueIsNotSentAgainUnlessForced)
{
    auto& gain = parameter ("gain");
    ASSERT_TRUE (gain.setValue (3.0f, false, -1, 0));
    takePosted();
    takeParamValues();
    callbacks.clear();

    EXPECT_TRUE (gain.setValue (3.1f, false, -1, 0));   // snaps to the current value
    EXPECT_TRUE (takePosted().empty());
    EXPECT_TRUE (takeParamValues().empty());
    EXPECT_TRUE (callbacks.empty());

    EXPECT_TRUE (gain.setValue (3.0f, true, -1, 0));
    EXPECT_EQ (takePosted().size(), 1u);
    EXPECT_EQ (takeParamValues(), (std::vector<std::pair<std::string, float>> { { "gain", 3.0f } }));
    EXPECT_EQ (callbacks, std::vector<float> { 3.0f });
}

TEST_F (SetValue, ValueEndpointsPostWithTheirRamp)
{
    auto& level = parameter ("level");

    ASSERT_TRUE (level.setValue (0.5f, false, -1, 0));   // the parameter's own ramp
    ASSERT_TRUE (level.setValue (0.75f, false, 7, 0));
    ASSERT_TRUE (level.setValue (0.8f, false, 0, 0));

    auto posts = takePosted();
    ASSERT_EQ (posts.size(), 3u);
    EXPECT_EQ (posts[0].word & 0x7fffffffu, 100u);
    EXPECT_EQ (posts[1].word & 0x7fffffffu, 7u);
    EXPECT_EQ (posts[2].word & 0x7fffffffu, 0u);
    EXPECT_EQ (posts[1].value, 0.75f);
}

TEST_F (SetValue, IntegerEndpointsGetTheSnappedInteger)
{
    ASSERT_TRUE (parameter ("steps").setValue (6.0f, false, -1, 0));
    auto posts = takePosted();
    ASSERT_EQ (posts.size(), 1u);
    EXPECT_EQ (posts[0].intValue, 7);
}

TEST_F (SetValue, NaNIsRefusedAndInfinitiesGiveTheEndsOfTheRange)
{
    auto& gain = parameter ("gain");
    ASSERT_TRUE (gain.setValue (4.0f, false, -1, 0));
    takePosted();
    takeParamValues();
    callbacks.clear();

    EXPECT_FALSE (gain.setValue (nan, false, -1, 0));
    EXPECT_FALSE (gain.setValue (nan, true, -1, 0));

    // "nan" from a view reaches setValue as whatever the text gives; nothing gets through.
    if (auto v = gain.properties.getStringAsValue ("nan"))
    {
        EXPECT_FALSE (gain.setValue (*v, true, -1, 0));
    }

    EXPECT_EQ (gain.getValue(), 4.0f);
    EXPECT_TRUE (takePosted().empty());
    EXPECT_TRUE (takeParamValues().empty());
    EXPECT_TRUE (callbacks.empty());

    // An infinity lies beyond one end of the range and is limited to it.
    struct Case { float value, expected; };

    for (auto c : { Case { inf, 10.0f }, Case { -inf, 0.0f } })
    {
        SCOPED_TRACE (c.value);
        EXPECT_TRUE (gain.setValue (c.value, false, -1, 0));
        EXPECT_EQ (gain.getValue(), c.expected);

        auto posts = takePosted();
        ASSERT_EQ (posts.size(), 1u);
        EXPECT_EQ (posts[0].value, c.expected);
        EXPECT_EQ (takeParamValues(), (std::vector<std::pair<std::string, float>> { { "gain", c.expected } }));
        EXPECT_EQ (callbacks, (std::vector<float> { c.expected }));
        callbacks.clear();
    }
}

// A host (or a view) sends far more changes than the performer's queue holds
// while nothing is processed. Every change is accepted, and the newest value of
// each parameter is what getValue, the host's callback, the views and, once a
// block runs, the performer all end on. Three parameters post 16-byte records
// into a ring that holds 4095 of them: 1365 rounds fit, 1366 do not.
TEST_F (SetValue, AFloodOfChangesEndsOnTheNewestValueEverywhere)
{
    struct Case { int rounds; };

    for (auto c : { Case { 1000 }, Case { 1366 }, Case { 1400 }, Case { 5000 } })
    {
        SCOPED_TRACE (c.rounds);
        recording->posted.clear();
        callbacks.clear();

        float expectedGain = 0, expectedLevel = 0;
        int32_t expectedSteps = 0;

        for (int i = 0; i < c.rounds; ++i)
        {
            // Every round differs from the one before it; the last round of each
            // case differs from every other case's.
            const float gain = static_cast<float> ((i + c.rounds) % 21) * 0.5f;
            const float level = static_cast<float> ((i * 7 + c.rounds) % 100) / 100.0f;
            const float steps = static_cast<float> ((i + c.rounds) % 4) * 3.0f;

            ASSERT_TRUE (parameter ("gain").setValue (gain, true, -1, 0)) << i;
            ASSERT_TRUE (parameter ("level").setValue (level, true, i % 9, 0)) << i;
            ASSERT_TRUE (parameter ("steps").setValue (steps, true, -1, 0)) << i;

            expectedGain = gain;
            expectedLevel = level;
            expectedSteps = static_cast<int32_t> (parameter ("steps").properties.snapAndConstrainValue (steps));
        }

        EXPECT_EQ (parameter ("gain").getValue(), expectedGain);
        EXPECT_EQ (parameter ("level").getValue(), expectedLevel);
        EXPECT_EQ (parameter ("steps").getValue(), static_cast<float> (expectedSteps));
        ASSERT_EQ (callbacks.size(), 3u * static_cast<size_t> (c.rounds));
        EXPECT_EQ (callbacks[callbacks.size() - 3], expectedGain);

        // The views: whatever the client queue dropped, each ends on the newest.
        std::map<std::string, float> shown;

        for (auto& [id, value] : takeParamValues())
            shown[id] = value;

        EXPECT_EQ (shown["gain"], expectedGain);
        EXPECT_EQ (shown["level"], expectedLevel);
        EXPECT_EQ (shown["steps"], static_cast<float> (expectedSteps));

        // The performer, once a block runs: the newest value of each, with its ramp.
        processBlock();

        EXPECT_EQ (lastReceived ("gain").value, expectedGain);
        EXPECT_EQ (lastReceived ("level").value, expectedLevel);
        EXPECT_EQ (lastReceived ("level").number, static_cast<uint32_t> ((c.rounds - 1) % 9));
        EXPECT_EQ (lastReceived ("steps").intValue, expectedSteps);

        // Nothing is left over for a later block.
        const auto received = recording->posted.size();
        processBlock();
        EXPECT_EQ (recording->posted.size(), received);
    }
}

TEST_F (SetValue, AValueThatFindsTheQueueFullIsKeptAndDeliveredWithTheNextBlock)
{
    auto& gain = parameter ("gain");
    ASSERT_TRUE (gain.setValue (2.0f, false, -1, 0));
    processBlock();
    takeParamValues();
    callbacks.clear();

    fillInputQueue();

    EXPECT_TRUE (gain.setValue (5.0f, false, -1, 0));
    EXPECT_EQ (gain.getValue(), 5.0f);
    EXPECT_EQ (takeParamValues(), (std::vector<std::pair<std::string, float>> { { "gain", 5.0f } }));
    EXPECT_EQ (callbacks, std::vector<float> { 5.0f });

    // A repeat is no change: the value is already on its way.
    EXPECT_TRUE (gain.setValue (5.0f, false, -1, 0));
    EXPECT_EQ (callbacks.size(), 1u);

    processBlock();
    EXPECT_EQ (lastReceived ("gain").value, 5.0f);
}

TEST_F (SetValue, WithoutPerformerOnlyViewsAndCallbackHear)
{
    renderer->performer.reset();
    auto& gain = parameter ("gain");

    EXPECT_TRUE (gain.setValue (6.0f, false, -1, 0));
    EXPECT_EQ (gain.getValue(), 6.0f);
    EXPECT_EQ (takeParamValues(), (std::vector<std::pair<std::string, float>> { { "gain", 6.0f } }));
    EXPECT_EQ (callbacks, std::vector<float> { 6.0f });
}

TEST_F (SetValue, ParameterOutlivingItsRendererStillCallsBack)
{
    auto gain = renderer->parametersByID.at ("gain");
    patch.setNewRenderer (nullptr);
    renderer.reset();
    ASSERT_TRUE (gain->renderer.expired());

    EXPECT_TRUE (gain->setValue (7.0f, false, -1, 0));
    EXPECT_EQ (gain->getValue(), 7.0f);
    EXPECT_EQ (callbacks, std::vector<float> { 7.0f });
    EXPECT_FALSE (gain->setValue (nan, false, -1, 0));
}

TEST_F (SetValue, FullClientQueueStillPostsAndCallsBack)
{
    // Nothing is drained, so parameter records pile up until the ring is full.
    auto& gain = parameter ("gain");

    for (int i = 0; i < 10000; ++i)
    {
        ASSERT_TRUE (gain.setValue (static_cast<float> (i % 2), false, -1, 0));
        takePosted();
    }

    EXPECT_EQ (callbacks.size(), 10000u);
}

TEST_F (SetValue, AudioThreadPathAllocatesNothing)
{
    auto& gain = parameter ("gain");
    gain.onValueChange = nullptr;
    auto& level = parameter ("level");
    level.onValueChange = nullptr;

    {
        AllocationCounter counter;

        for (int i = 0; i < 100; ++i)
        {
            gain.setValue (static_cast<float> (i % 20) * 0.5f, false, -1, 0);
            level.setValue (static_cast<float> (i % 10) * 0.1f, false, -1, 0);
        }

        gain.setValue (nan, false, -1, 0);
        EXPECT_EQ (counter.count(), 0u);
    }

    takePosted();
    fillInputQueue();

    // A value that finds the queue full waits in the performer's slot.
    {
        AllocationCounter counter;
        EXPECT_TRUE (gain.setValue (9.0f, false, -1, 0));
        EXPECT_TRUE (gain.setValue (8.0f, false, -1, 0));
        EXPECT_EQ (counter.count(), 0u);
    }
}

// lastValue is written by host, view and audio threads at once, while the
// audio thread processes blocks and the queue overflows now and then: whatever
// the interleaving, the performer ends on the value that getValue reports.
TEST_F (SetValue, ConcurrentSetters)
{
    auto& gain = parameter ("gain");
    gain.onValueChange = nullptr;
    std::atomic<bool> go { false };
    std::atomic<int> done { 0 };

    auto setter = [&] (float base)
    {
        while (! go) std::this_thread::yield();

        for (int i = 0; i < 6000; ++i)
            gain.setValue (base + static_cast<float> (i % 4) * 0.5f, i % 7 == 0, -1, 0);

        done.fetch_add (1);
    };

    std::thread a (setter, 0.0f), b (setter, 5.0f);
    go = true;

    // Meanwhile this thread plays the audio thread, slowly enough for the queue to fill.
    while (done.load() < 2)
    {
        processBlock();
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }

    a.join();
    b.join();
    processBlock();

    auto v = gain.getValue();
    EXPECT_GE (v, 0.0f);
    EXPECT_LE (v, 6.5f);
    EXPECT_EQ (lastReceived ("gain").value, v);
}

} // namespace

//==============================================================================
// The audio thread of a host runs SCHED_FIFO. When it preempts another setter
// on the same processor, that setter cannot run again until the audio thread
// sleeps, so anything the audio thread waited for (a flag the setter holds)
// would keep it waiting until the kernel's real-time throttling stepped in,
// about a second later. Here one ordinary thread sets a parameter in a tight
// loop while a SCHED_FIFO thread on the same processor sets one (and runs a
// block) every 0.7 ms: the worst of the FIFO thread's setValue calls is what
// it waited.
class RealTimeThread
{
public:
    /// Empty when this process may not run SCHED_FIFO threads, with the reason.
    static std::string whyNot()
    {
        std::ifstream runtime ("/proc/sys/kernel/sched_rt_runtime_us");
        long long us = 0;

        // Without throttling, a real-time thread that did wait would never let
        // the other thread run again on that processor: the test is not run.
        if (runtime >> us && us < 0)
            return "real-time throttling is off (sched_rt_runtime_us = -1)";

        std::string reason;

        std::thread probe ([&]
        {
            sched_param param {};
            param.sched_priority = 10;

            if (const int e = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param); e != 0)
                reason = std::string ("SCHED_FIFO is not allowed here: ") + std::strerror (e);
        });

        probe.join();
        return reason;
    }
};

TEST_F (SetValue, TheAudioThreadNeverWaitsForASetterItPreempted)
{
   #if defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime keeps the state of atomics under locks of its own,"
                    " which the preempted thread may hold: what would be measured is its waiting, not ours";
   #endif

    if (auto reason = RealTimeThread::whyNot(); ! reason.empty())
        GTEST_SKIP() << reason;

    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    ASSERT_EQ (sched_getaffinity (0, sizeof (allowed), &allowed), 0);
    int cpu = 0;

    while (cpu < CPU_SETSIZE && ! CPU_ISSET (cpu, &allowed))
        ++cpu;

    ASSERT_LT (cpu, CPU_SETSIZE);

    auto pinToOneProcessor = [cpu]
    {
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (cpu, &one);
        return sched_setaffinity (0, sizeof (one), &one) == 0;   // this thread
    };

    struct Case { const char* what; const char* setByOther; const char* setByAudio; };

    const Case cases[] =
    {
        { "the same parameter",  "gain",  "gain" },
        { "another parameter",   "level", "gain" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        for (auto& p : renderer->parameterList)
            p->onValueChange = nullptr;   // the fixture's recorder is not thread-safe

        auto& other = parameter (c.setByOther);
        auto& audio = parameter (c.setByAudio);

        struct Trial { int64_t worstNs = 0; int calls = 0; std::string threadError; bool pinned = true; };

        auto runTrial = [&]
        {
            Trial trial;
            std::atomic<bool> stop { false }, pinned { true };

            std::thread setter ([&]
            {
                if (! pinToOneProcessor())
                    pinned = false;

                for (int i = 0; ! stop.load (std::memory_order_relaxed); ++i)
                    other.setValue (static_cast<float> (i % 20) * 0.05f, false, -1, 0);
            });

            std::thread audioThread ([&]
            {
                if (! pinToOneProcessor())
                    pinned = false;

                // What is measured is the call's running and blocked time: a spin
                // runs, a wait for a lock or a sleep blocks. Time the thread spent
                // ready but behind another real-time thread on its processor (the
                // web engine's, in a busy test run) is not the call's waiting.
                const int schedStat = open ("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
                auto timeQueuedForAProcessor = [schedStat]() -> int64_t
                {
                    char text[96] {};
                    long long running = 0, queued = 0;

                    if (schedStat < 0 || pread (schedStat, text, sizeof (text) - 1, 0) <= 0
                         || std::sscanf (text, "%lld %lld", &running, &queued) != 2)
                        return 0;

                    return queued;
                };

                sched_param param {};
                param.sched_priority = 10;

                if (const int e = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param); e != 0)
                {
                    trial.threadError = std::strerror (e);

                    if (schedStat >= 0)
                        close (schedStat);

                    return;
                }

                // Sleeps between calls, and ends by itself after 3.5 s of its own
                // clock. The first half second is not counted: it touches every page
                // of the queues for the first time (a real host locks its memory in)
                // and binds the library calls the path makes.
                const auto warmUpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds (500);
                const auto end = warmUpEnd + std::chrono::seconds (3);
                auto next = std::chrono::steady_clock::now();

                for (int i = 0; std::chrono::steady_clock::now() < end; ++i)
                {
                    if (std::chrono::steady_clock::now() < warmUpEnd)
                    {
                        audio.setValue (static_cast<float> (i % 10), false, -1, 0);
                        recording->posted.clear();
                        processBlock();
                        next += std::chrono::microseconds (700);
                        std::this_thread::sleep_until (next);
                        continue;
                    }

                    const auto queuedBefore = timeQueuedForAProcessor();
                    const auto start = std::chrono::steady_clock::now();
                    audio.setValue (static_cast<float> (i % 10), false, -1, 0);
                    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count()
                                        - (timeQueuedForAProcessor() - queuedBefore);
                    trial.worstNs = std::max<int64_t> (trial.worstNs, took);
                    ++trial.calls;

                    // The block that takes the values in runs through the test's
                    // recording engine, which allocates: it is not what is measured.
                    recording->posted.clear();
                    processBlock();

                    next += std::chrono::microseconds (700);
                    std::this_thread::sleep_until (next);
                }

                if (schedStat >= 0)
                    close (schedStat);
            });

            audioThread.join();
            stop = true;
            setter.join();
            trial.pinned = pinned.load();
            return trial;
        };

        // A bound on waiting, not on speed: one call takes some microseconds;
        // waiting for the preempted thread took a second or more, in every run.
        // What the machine does to a thread beside our code is counted as the
        // call's running time too: an interrupt handled on its processor, or a
        // virtual machine's processor taken away by its host, once stretched a
        // call to just over a millisecond on a loaded build machine. Such a
        // moment does not come back in every run, a wait for the preempted
        // setter does: one run of the five within the bound is a pass.
        constexpr int64_t bound = 1'000'000;
        std::string worstOfEachRun;
        bool withinTheBound = false;

        for (int run = 0; run < 5 && ! withinTheBound; ++run)
        {
            const auto trial = runTrial();

            ASSERT_TRUE (trial.threadError.empty()) << trial.threadError;
            ASSERT_TRUE (trial.pinned);
            EXPECT_GT (trial.calls, 100);

            worstOfEachRun += (worstOfEachRun.empty() ? "" : ", ") + std::to_string (trial.worstNs / 1000)
                                + " us of " + std::to_string (trial.calls);
            withinTheBound = trial.worstNs < bound;
        }

        EXPECT_TRUE (withinTheBound) << "worst call of each run: " << worstOfEachRun;

        // The performer ends on the value that the parameter reports.
        processBlock();
        EXPECT_EQ (lastReceived (c.setByAudio).value, audio.getValue());
        EXPECT_EQ (lastReceived (c.setByOther).value, other.getValue());
    }
}

// Two setters on two threads, each setting a parameter 20 times, over and over:
// whatever order their stores, posts and callbacks interleave in, the host's
// callback, the views and the sound all end on the value getValue reports.
TEST_F (SetValue, TwoSettersEndTheHostTheViewsAndTheSoundOnTheNewestValue)
{
    auto& gain = parameter ("gain");
    auto& level = parameter ("level");

    struct Case { trel::PatchParameter* param; float baseA, baseB, stepSize; };

    const Case cases[] =
    {
        { &gain,  0.0f, 5.0f, 0.5f },
        { &level, 0.0f, 0.5f, 0.05f },
    };

    constexpr int rounds = 1500, setsPerRound = 20;

    for (auto& c : cases)
    {
        auto& param = *c.param;
        SCOPED_TRACE (param.properties.endpointID);

        std::atomic<float> lastCallback { -1.0f };
        param.onValueChange = [&] (float v) { lastCallback.store (v); };

        std::atomic<int> round { -1 }, finished { 0 };
        std::atomic<bool> stop { false };

        auto setter = [&] (float base)
        {
            for (int r = 0; ; ++r)
            {
                while (round.load() < r && ! stop.load())
                    std::this_thread::yield();

                if (stop.load())
                    return;

                for (int i = 0; i < setsPerRound; ++i)
                    param.setValue (base + static_cast<float> ((r + i) % 9) * c.stepSize, false, -1, 0);

                finished.fetch_add (1);
            }
        };

        std::thread a (setter, c.baseA), b (setter, c.baseB);
        int wrongCallbacks = 0, wrongViews = 0, wrongSound = 0;
        float previous = param.getValue();

        for (int r = 0; r < rounds; ++r)
        {
            round.store (r);

            while (finished.load() < 2 * (r + 1))
                std::this_thread::yield();

            const float expected = param.getValue();
            processBlock();

            if (lastReceived (param.properties.endpointID.c_str()).value != expected)
                ++wrongSound;

            if (lastCallback.load() != expected)
                ++wrongCallbacks;

            auto values = takeParamValues();
            std::optional<float> lastSeen;

            for (auto& [id, v] : values)
                if (id == param.properties.endpointID)
                    lastSeen = v;

            // A round that changed the value must have told the views of it.
            if (lastSeen ? *lastSeen != expected : expected != previous)
                ++wrongViews;

            previous = expected;
        }

        stop = true;
        a.join();
        b.join();

        EXPECT_EQ (wrongCallbacks, 0) << "of " << rounds << " rounds";
        EXPECT_EQ (wrongViews, 0) << "of " << rounds << " rounds";
        EXPECT_EQ (wrongSound, 0) << "of " << rounds << " rounds";
        param.onValueChange = nullptr;
    }
}
