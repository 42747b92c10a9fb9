// Host parameters: the eight built-in ones as a host sees them, conversions and
// texts, options, steps and degenerate ranges on free-standing parameters, the
// group tree, rebinding after a rebuild, and host threads calling in while the
// message thread rebinds.

#include "plugin/support/plugin_fixture.h"
#include "common/patch_test_access.h"
#include "plugin/support/other_plugin_instantiation.h"

#include "common/allocation_counter.h"

#include "engine/endpoint_details.h"
#include "kit/json.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace plugin_test;
using HostParameter = VeltanePlugin::Base::Parameter;
using trel::PatchParameter;
using testing::ElementsAre;
using testing::FloatNear;

// The step count expected from every parameter without steps: the largest int, the same value JUCE
// reports by default for a continuous parameter.
constexpr int continuous = std::numeric_limits<int>::max();

/// Records what JUCE tells a parameter's listeners.
struct ParameterEvents : juce::AudioProcessorParameter::Listener
{
    // The index is the parameter's place in its processor; a free-standing parameter that belongs
    // to no processor reports -1, as the FreeParameter cases expect.
    void parameterValueChanged (int index, float value) override            { values.push_back ({ index, value }); }
    void parameterGestureChanged (int index, bool starting) override        { gestures.push_back ({ index, starting }); }

    // Kept in arrival order, so ElementsAre checks both which notifications came and their
    // sequence.
    std::vector<std::pair<int, float>> values;
    std::vector<std::pair<int, bool>> gestures;
};

/// Records what the processor tells its listeners.
struct ProcessorEvents : juce::AudioProcessorListener
{
    // Each call is recorded, so a test can tell a value notification sent by the processor from
    // one sent by the parameter itself.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        values.push_back ({ index, value });
    }

    // Each ChangeDetails is copied as it arrives; the tests mostly look only at the last one, or
    // clear the list before the step they check.
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        changes.push_back (details);
    }

    std::vector<std::pair<int, float>> values;
    std::vector<ChangeDetails> changes;
};

/// A patch parameter made from an annotation, without a renderer: its setter only
/// updates lastValue and calls back.
std::shared_ptr<PatchParameter> makePatchParameter (const std::string& endpointID, const std::string& annotationJSON)
{
    // An input event endpoint carrying one float32 value, which is all the patch parameter needs
    // to read its range, name and flags from the parsed annotation.
    trel::EndpointDetails endpoint;
    endpoint.endpointID = endpointID;
    endpoint.endpointType = trel::EndpointType::event;
    endpoint.isInput = true;
    endpoint.dataTypes.push_back (kit::value::Type::createFloat32());
    endpoint.annotation = kit::json::parse (annotationJSON);
    // The null first argument leaves the parameter without a renderer; the meaning of the trailing
    // 1 is not relied on by any case here.
    return std::make_shared<PatchParameter> (nullptr, endpoint, 1);
}

//==============================================================================
struct BuiltInParameters : ProcessorTest
{
    // A fresh processor for each test, so values read in one test never carry over into another.
    std::unique_ptr<VeltanePlugin> processor = createProcessor();

    // Finds a parameter by linear search on its ID. An unknown ID records a failure and hands back
    // the first parameter, so the calling expression still has a reference to work on and the test
    // continues.
    HostParameter& parameter (const char* id)
    {
        for (auto* p : processor->hostParameters)
            if (p->getParameterID() == id)
                return *p;

        ADD_FAILURE() << "no parameter " << id;
        return *processor->hostParameters.front();
    }
};

// The expected normalised values follow from the ranges the text cases show. outGain runs from -24
// to 6, so a default of 0 sits at 24 / 30 = 0.8. tone runs up to 20000, and a default of 8000 at
// 7600 / 19600 puts its minimum at 400.
TEST_F (BuiltInParameters, EightContinuousParametersInEndpointOrderUnderTheRoot)
{
    struct Expected { const char* id; const char* name; float value; const char* defaultText; };

    const Expected expected[] =
    {
        { "drive",        "Drive",         0.25f,                 "6.0" },
        { "outGain",      "Out Gain",      0.8f,                  "0.0" },
        { "wowRate",      "Wow Rate",      1.9f / 4.9f,           "2.0" },
        { "wowDepth",     "Wow Depth",     0.3f,                  "0.3" },
        { "flutterRate",  "Flutter Rate",  10.0f / 45.0f,         "15.0" },
        { "flutterDepth", "Flutter Depth", 0.15f,                 "0.15" },
        { "noise",        "Noise",         0.2f,                  "0.2" },
        { "tone",         "Tone",          7600.0f / 19600.0f,    "8000.0" },
    };

    ASSERT_EQ (processor->hostParameters.size(), std::size (expected));
    ASSERT_EQ (processor->getParameters().size(), static_cast<int> (std::size (expected)));
    // No subgroups: all eight built-in parameters hang directly under the root group.
    EXPECT_TRUE (processor->getParameterTree().getSubgroups (false).isEmpty());

    for (size_t i = 0; i < std::size (expected); ++i)
    {
        SCOPED_TRACE (expected[i].id);
        auto& e = expected[i];
        auto* p = processor->hostParameters[i];

        // The host's flat list, hostParameters and each parameter's own index must all agree on
        // position, because hosts address parameters by index.
        EXPECT_EQ (processor->getParameters()[static_cast<int> (i)], p);
        EXPECT_EQ (p->getParameterIndex(), static_cast<int> (i));
        EXPECT_EQ (p->getParameterID(), e.id);
        EXPECT_EQ (p->paramID, e.id);
        EXPECT_EQ (p->getName (100), e.name);
        EXPECT_THAT (p->getValue(), FloatNear (e.value, 1.0e-6f));
        // On a fresh processor nothing has moved yet, so the current value and the default value
        // coincide.
        EXPECT_EQ (p->getDefaultValue(), p->getValue());
        // A maximum length of 0 means no limit for getText, unlike getName, where 0 gives an empty
        // name.
        EXPECT_EQ (p->getText (p->getDefaultValue(), 0), e.defaultText);
        EXPECT_EQ (p->getNumSteps(), continuous);
        EXPECT_EQ (p->getLabel(), "");
        EXPECT_FALSE (p->isDiscrete());
        EXPECT_FALSE (p->isBoolean());
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        EXPECT_EQ (p->getCategory(), juce::AudioProcessorParameter::genericParameter);
        // Only option-list parameters name their values; continuous ones have none to list.
        EXPECT_TRUE (p->getAllValueStrings().isEmpty());
    }
}

// Names are cut to the length the host asks for: 3 gives "Dri", 0 gives an empty name, and -1
// means no limit. "Out Gain" cut to 4 keeps its trailing space, giving "Out ".
TEST_F (BuiltInParameters, NamesAreCutToTheHostsLength)
{
    struct Case { const char* id; int maxLength; const char* name; };

    const Case cases[] =
    {
        { "drive",   100, "Drive" },
        { "drive",     3, "Dri" },
        { "drive",     5, "Drive" },
        { "drive",     0, "" },
        { "drive",    -1, "Drive" },
        { "outGain",   4, "Out " },
    };

    for (auto& c : cases)
        EXPECT_EQ (parameter (c.id).getName (c.maxLength), c.name) << c.id << " " << c.maxLength;
}

// drive 0.5 gives 12.0, which fits a linear range of 0 to 24. A tone of "20000.0" cut to 3
// characters gives "200", and a normalised 2.0 is held at the top of the range.
TEST_F (BuiltInParameters, TextOfANormalisedValue)
{
    struct Case { const char* id; float value; int maxLength; const char* text; };

    const Case cases[] =
    {
        { "drive",   0.25f, 0, "6.0" },
        { "drive",   0.5f,  0, "12.0" },
        { "outGain", 0.0f,  0, "-24.0" },
        { "outGain", 1.0f,  0, "6.0" },
        { "tone",    1.0f,  0, "20000.0" },
        { "tone",    1.0f,  3, "200" },
        { "tone",    1.0f, -1, "20000.0" },
        { "tone",    2.0f,  0, "20000.0" },     // snapped and held in range
    };

    for (auto& c : cases)
        EXPECT_EQ (parameter (c.id).getText (c.value, c.maxLength), c.text) << c.id << " " << c.value;
}

// Text is read as a number with surrounding space and a trailing unit ignored, so " 12 dB" gives
// 12, which is 0.5 of 0 to 24. Unreadable text, an empty string and "nan" all give 0.25, which on
// a fresh drive is both its current and its default value. Numbers outside the range clamp: 100
// gives 1.0 and -5 gives 0.0.
TEST_F (BuiltInParameters, ValueForTextGivesWhatSetValueTakes)
{
    struct Case { const char* id; const char* text; float normalised; };

    const Case cases[] =
    {
        { "drive",   "12",      0.5f },
        { "drive",   " 12 dB",  0.5f },
        { "drive",   "garbage", 0.25f },     // the initial value
        { "drive",   "",        0.25f },
        { "drive",   "nan",     0.25f },
        { "drive",   "100",     1.0f },
        { "drive",   "-5",      0.0f },
        { "outGain", "-24",     0.0f },
        { "tone",    "20000",   1.0f },
    };

    for (auto& c : cases)
        EXPECT_THAT (parameter (c.id).getValueForText (c.text), FloatNear (c.normalised, 1.0e-6f)) << c.id << " '" << c.text << "'";
}

// tone is the eighth parameter, hence index 7 in both listeners' records.
TEST_F (BuiltInParameters, SetValueSetsThePatchParameterAndTellsTheListeners)
{
    ParameterEvents parameterEvents;
    ProcessorEvents processorEvents;
    auto& tone = parameter ("tone");
    tone.addListener (&parameterEvents);
    processor->addListener (&processorEvents);

    tone.setValue (1.0f);

    // setValue converts back to the patch's own units: 1.0 on tone is 20000.
    EXPECT_EQ (tone.patchParam->lastValue.load(), 20000.0f);
    EXPECT_EQ (tone.getValue(), 1.0f);
    EXPECT_THAT (parameterEvents.values, ElementsAre (std::pair<int, float> (7, 1.0f)));
    EXPECT_THAT (processorEvents.values, ElementsAre (std::pair<int, float> (7, 1.0f)));

    // A value the patch parameter does not take changes nothing.
    tone.setValue (std::numeric_limits<float>::quiet_NaN());
    // A NaN is refused by the patch parameter, so its value stays and no second notification is
    // sent.
    EXPECT_EQ (tone.patchParam->lastValue.load(), 20000.0f);
    EXPECT_EQ (parameterEvents.values.size(), 1u);

    processor->removeListener (&processorEvents);
    tone.removeListener (&parameterEvents);
}

TEST_F (BuiltInParameters, ChangesAndGesturesFromThePatchSideReachTheHost)
{
    ParameterEvents events;
    auto& drive = parameter ("drive");
    drive.addListener (&events);

    auto patchParam = drive.patchParam;
    patchParam->onGestureBegin();
    patchParam->setValue (12.0f, false, -1, 0);
    patchParam->onGestureEnd();

    EXPECT_THAT (events.values, ElementsAre (std::pair<int, float> (0, 0.5f)));
    EXPECT_THAT (events.gestures, ElementsAre (std::pair<int, bool> (0, true), std::pair<int, bool> (0, false)));

    drive.removeListener (&events);
}

// After a rebuild every host parameter must point at the new renderer's parameter at the same
// index, and the previous objects must no longer reach the host parameter.
TEST_F (BuiltInParameters, ARebuildRebindsEveryParameterAndDetachesTheOldOnes)
{
    std::vector<std::shared_ptr<PatchParameter>> oldParams;

    for (auto* p : processor->hostParameters)
        oldParams.push_back (p->patchParam);

    ProcessorEvents processorEvents;
    ParameterEvents driveEvents;
    processor->addListener (&processorEvents);
    auto& drive = parameter ("drive");
    drive.addListener (&driveEvents);

    processor->patch->rebuild (true);

    auto renderer = processor->patch->getRenderer();
    ASSERT_NE (renderer, nullptr);
    ASSERT_EQ (renderer->parameterList.size(), processor->hostParameters.size());

    for (size_t i = 0; i < processor->hostParameters.size(); ++i)
    {
        // The patch parameter objects differ from the ones before the rebuild, even though their
        // properties are the same.
        EXPECT_NE (processor->hostParameters[i]->patchParam, oldParams[i]);
        EXPECT_EQ (processor->hostParameters[i]->patchParam, renderer->parameterList[i]);
    }

    // New objects with the same properties and values: nothing the host sees
    // has changed, so it is asked to rescan nothing.
    ASSERT_FALSE (processorEvents.changes.empty());
    // The host is told only of non-parameter state: the rebuilt parameters' names, ranges and
    // values match the old ones, so no rescan, program change or latency change is reported.
    EXPECT_FALSE (processorEvents.changes.back().parameterInfoChanged);
    EXPECT_TRUE (processorEvents.changes.back().nonParameterStateChanged);
    EXPECT_FALSE (processorEvents.changes.back().programChanged);
    EXPECT_FALSE (processorEvents.changes.back().latencyChanged);

    // The old patch parameter still takes values, but they reach no host parameter.
    driveEvents.values.clear();
    // 18 would be 0.75 on drive if it were still bound; no event arrives and the host value stays
    // 0.25.
    oldParams[0]->setValue (18.0f, false, -1, 0);
    oldParams[0]->onGestureBegin();
    EXPECT_TRUE (driveEvents.values.empty());
    EXPECT_TRUE (driveEvents.gestures.empty());
    EXPECT_EQ (drive.getValue(), 0.25f);

    // The newly bound object does reach the host: 12 is reported as 0.5 at index 0.
    drive.patchParam->setValue (12.0f, false, -1, 0);
    EXPECT_THAT (driveEvents.values, ElementsAre (std::pair<int, float> (0, 0.5f)));

    // Binding the same objects again reports nothing new.
    processorEvents.changes.clear();
    // handlePatchChange with an unchanged renderer still sends one change notification, but with
    // no parameter information changed.
    processor->handlePatchChange();
    ASSERT_EQ (processorEvents.changes.size(), 1u);
    EXPECT_FALSE (processorEvents.changes.back().parameterInfoChanged);

    drive.removeListener (&driveEvents);
    processor->removeListener (&processorEvents);
}

// Unloading leaves no renderer, but each host parameter keeps its last binding, so host writes
// still land somewhere.
TEST_F (BuiltInParameters, AnUnloadedPatchLeavesTheBindingsAsTheyWere)
{
    auto* drive = processor->hostParameters[0];
    auto bound = drive->patchParam;
    ParameterEvents events;
    drive->addListener (&events);

    processor->patch->unload();

    ASSERT_EQ (processor->patch->getRenderer(), nullptr);
    EXPECT_EQ (drive->patchParam, bound);

    drive->setValue (0.5f);
    // 0.5 of drive's 0 to 24 range is 12 in the patch parameter's units.
    EXPECT_EQ (bound->lastValue.load(), 12.0f);
    EXPECT_THAT (events.values, ElementsAre (std::pair<int, float> (0, 0.5f)));

    drive->removeListener (&events);
}

// Host audio threads must not allocate. This runs 100 rounds over all eight parameters, 800
// setValue calls with values from 0.0 to 0.9, plus the getters, on a separate thread, and expects
// the counter to stay at zero.
TEST_F (BuiltInParameters, HostSetValueAndGettersAllocateNothingOffTheMessageThread)
{
    int allocations = -1;
    float lastValue = 0;

    std::thread host ([&]
    {
        // Counts this host thread's allocations only.
        allocation_test::AllocationCounter count;

        for (int i = 0; i < 100; ++i)
        {
            for (auto* p : processor->hostParameters)
            {
                p->setValue (static_cast<float> (i % 10) / 10.0f);
                // Keeping the result and checking it afterwards gives the calls an observable
                // effect; the sum of two values in 0 to 1 is never negative.
                lastValue = p->getValue() + p->getDefaultValue();
                p->getNumSteps();
                p->isDiscrete();
            }
        }

        // Read before the counter goes out of scope; the -1 starting value shows up as a failure
        // if the thread never reached this point.
        allocations = static_cast<int> (count.count());
    });

    host.join();
    EXPECT_EQ (allocations, 0);
    EXPECT_GE (lastValue, 0.0f);
}

// The host keeps setting and reading parameters on its own thread, and saving
// the state on another, while the message thread rebuilds, applies states and
// so rebinds them again and again: the host threads must only ever see a whole,
// live patch parameter and a whole state (run under the thread and address
// sanitizers to see a torn or freed one).
TEST_F (BuiltInParameters, HostThreadsAndRebindingDoNotMeetHalfWay)
{
    std::atomic<bool> stop { false };
    std::atomic<int> outOfRange { 0 };
    std::atomic<int> rounds { 0 };

    std::thread host ([&]
    {
        // i % 11 / 10 walks 0.0 to 1.0 in eleven steps, so both ends of the range are exercised.
        for (int i = 0; ! stop.load(); ++i)
        {
            for (auto* p : processor->hostParameters)
            {
                p->setValue (static_cast<float> (i % 11) / 10.0f);
                const float v = p->getValue();

                // Written as a negated range test so that a NaN, which fails every comparison, is
                // counted as well.
                if (! (v >= 0.0f && v <= 1.0f))
                    ++outOfRange;

                // An empty name or empty text would mean the host thread read a parameter between
                // bindings.
                if (p->getName (100).isEmpty() || p->getText (v, 0).isEmpty())
                    ++outOfRange;
            }

            ++rounds;
        }
    });

    // Hosts also save the state on a thread of their own, while the message
    // thread applies states: every save must be a whole, readable tree.
    std::atomic<int> badSaves { 0 };
    std::atomic<int> saves { 0 };

    std::thread saver ([&]
    {
        while (! stop.load())
        {
            juce::MemoryBlock blob;
            processor->getStateInformation (blob);
            // Each save is parsed back at once: a torn write would show up as a missing "Trelvo"
            // root or a missing PARAMS child.
            auto tree = juce::ValueTree::readFromData (blob.getData(), blob.getSize());
            auto params = tree.getChildWithName ("PARAMS");

            // A save that falls between the release of a renderer and the install
            // of the next sees no parameters; otherwise all eight.
            if (! tree.hasType ("Trelvo") || ! params.isValid()
                 || (params.getNumChildren() != 0 && params.getNumChildren() != 8))
                ++badSaves;

            // Counted even when bad, so the wait below knows the saver thread has actually been
            // running.
            ++saves;
        }
    });

    ParameterEvents events;
    processor->hostParameters[0]->addListener (&events);

    // Twenty rounds, each rebuilding and then restoring a state, with pending messages run after
    // each step, so rebinding happens on the message thread while both host threads are busy.
    for (int i = 0; i < 20; ++i)
    {
        processor->patch->rebuild (true);
        runPendingMessages();

        // A state with stored values, applied the way a host's restore arrives.
        processor->patch->setStoredStateValue ("key" + std::to_string (i % 3), kit::value::createInt32 (i));
        processor->setNewState (juce::ValueTree ("Trelvo"));
        runPendingMessages();
    }

    // Make sure the host threads ran alongside at least some of it.
    runMessagesUntil ([&] { return rounds.load() > 10 && saves.load() > 10; });
    stop = true;
    host.join();
    saver.join();

    EXPECT_EQ (outOfRange.load(), 0);
    EXPECT_EQ (badSaves.load(), 0);

    // With no host thread left inside, the next rebind drops every earlier binding:
    // the patch parameters bound until now are freed with their renderer.
    std::vector<std::weak_ptr<PatchParameter>> earlier;

    for (auto& p : processor->patch->getRenderer()->parameterList)
        earlier.push_back (p);

    processor->patch->rebuild (true);

    // After the rebuild each host parameter is bound to the new renderer's parameter at its own
    // index.
    for (auto* p : processor->hostParameters)
        EXPECT_EQ (p->patchParam, processor->patch->getRenderer()->parameterList[static_cast<size_t> (p->getParameterIndex())]);

    // Expiry shows that no host parameter and no leftover renderer still holds any of the earlier
    // patch parameters.
    for (auto& p : earlier)
        EXPECT_TRUE (p.expired());

    processor->hostParameters[0]->removeListener (&events);
}

//==============================================================================
// Parameters on their own, bound to patch parameters made from annotations.
struct FreeParameter : testing::Test
{
    // Never added to a processor, so its index stays -1 and it starts with no patch parameter.
    HostParameter parameter { "p" };
};

// Without a patch parameter every getter falls back to a neutral answer: zero values, the name
// "unknown", continuous steps and the text "0".
TEST_F (FreeParameter, UnboundAnswersWithNeutralValues)
{
    EXPECT_EQ (parameter.getValue(), 0.0f);
    EXPECT_EQ (parameter.getDefaultValue(), 0.0f);
    EXPECT_EQ (parameter.getName (100), "unknown");
    EXPECT_EQ (parameter.getName (3), "unknown");
    EXPECT_EQ (parameter.getLabel(), "");
    EXPECT_EQ (parameter.getNumSteps(), continuous);
    EXPECT_FALSE (parameter.isDiscrete());
    EXPECT_FALSE (parameter.isBoolean());
    EXPECT_EQ (parameter.getText (0.5f, 0), "0");
    EXPECT_EQ (parameter.getValueForText ("12"), 0.0f);
    EXPECT_TRUE (parameter.isAutomatable());
    EXPECT_FALSE (parameter.isMetaParameter());
    EXPECT_TRUE (parameter.getAllValueStrings().isEmpty());
    EXPECT_EQ (parameter.getParameterID(), "p");

    parameter.setValue (0.5f);     // nothing to set, nothing happens
    // setValue on an unbound parameter creates no binding.
    EXPECT_EQ (parameter.patchParam, nullptr);
}

TEST_F (FreeParameter, PropertiesComeFromTheAnnotation)
{
    struct Case
    {
        const char* annotation;
        int numSteps;
        bool discrete, boolean, automatable, meta;
        const char* label;
        std::vector<juce::String> valueStrings;
    };

    const Case cases[] =
    {
        { R"({"name": "Mode", "text": "Low|Mid|High"})",                        3,          false, false, true,  false, "",   { "Low", "Mid", "High" } },
        { R"({"name": "Freq", "text": "%d Hz", "min": 0, "max": 1000})",        continuous, false, false, true,  false, "",   { "%d Hz" } },
        { R"({"name": "On", "boolean": true})",                                 2,          false, true,  true,  false, "",   {} },
        { R"({"name": "Steps", "min": 0, "max": 10, "step": 2.5, "discrete": true})", 5,    true,  false, true,  false, "",   {} },
        { R"({"name": "Tiny", "min": 0, "max": 0.5, "step": 1, "discrete": true})",   continuous, true, false, true, false, "", {} },
        { R"({"name": "Gain", "unit": "dB", "automatable": false, "hidden": true})", continuous, false, false, false, true, "dB", {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.annotation);
        HostParameter p ("p");
        // Each case builds its own host parameter, so no binding is carried from one case into the
        // next.
        p.setPatchParam (makePatchParameter ("p", c.annotation));

        EXPECT_EQ (p.getNumSteps(), c.numSteps);
        EXPECT_EQ (p.isDiscrete(), c.discrete);
        EXPECT_EQ (p.isBoolean(), c.boolean);
        EXPECT_EQ (p.isAutomatable(), c.automatable);
        EXPECT_EQ (p.isMetaParameter(), c.meta);
        EXPECT_EQ (p.getLabel(), c.label);
        const auto valueStrings = p.getAllValueStrings();
        // Copied into a vector so that gtest can compare the whole list and print it on a
        // mismatch.
        EXPECT_EQ (std::vector<juce::String> (valueStrings.begin(), valueStrings.end()), c.valueStrings);
    }
}

// With three options, 0.0, 0.5 and 1.0 pick the first, second and third. Matching text back to an
// option ignores case. 0.44 of 0 to 1000 is 440, printed through the %d format.
TEST_F (FreeParameter, OptionTextsAndFormats)
{
    HostParameter mode ("mode"), freq ("freq");
    mode.setPatchParam (makePatchParameter ("mode", R"({"name": "Mode", "text": "Low|Mid|High"})"));
    freq.setPatchParam (makePatchParameter ("freq", R"({"name": "Freq", "text": "%d Hz", "min": 0, "max": 1000})"));

    EXPECT_EQ (mode.getText (0.0f, 0), "Low");
    EXPECT_EQ (mode.getText (0.5f, 0), "Mid");
    EXPECT_EQ (mode.getText (1.0f, 0), "High");
    EXPECT_EQ (mode.getValueForText ("high"), 1.0f);
    EXPECT_EQ (freq.getText (0.44f, 0), "440 Hz");
}

// min equal to max would make the normalised value 0 / 0. Every normalised answer must be 0.0,
// while the text still shows the one value there is, 5.0.
TEST_F (FreeParameter, AnEmptyRangeNormalisesToZeroNotToNaN)
{
    ParameterEvents events;
    parameter.addListener (&events);
    auto patchParam = makePatchParameter ("p", R"({"name": "Fixed", "min": 5, "max": 5, "init": 5})");
    parameter.setPatchParam (patchParam);

    EXPECT_EQ (parameter.getValue(), 0.0f);
    EXPECT_EQ (parameter.getDefaultValue(), 0.0f);
    EXPECT_EQ (parameter.getValueForText ("5"), 0.0f);
    EXPECT_EQ (parameter.getValueForText ("junk"), 0.0f);
    EXPECT_EQ (parameter.getText (0.7f, 0), "5.0");

    parameter.setValue (0.7f);
    // The patch side is changed as well, so notifications from both directions are checked for
    // zero.
    patchParam->setValue (5.0f, true, -1, 0);

    for (auto& [index, value] : events.values)
        EXPECT_EQ (value, 0.0f);

    // Guards the loop above, which would pass vacuously if no events had been sent.
    EXPECT_FALSE (events.values.empty());
    parameter.removeListener (&events);
}

// setPatchParam returns whether the binding changed: true for a new object, false for the one
// already bound. A rebound parameter takes its name and range from the new object.
TEST_F (FreeParameter, BindingTheSameObjectAgainDoesNothing)
{
    ParameterEvents events;
    parameter.addListener (&events);

    auto first = makePatchParameter ("p", R"({"name": "First", "min": 0, "max": 10})");
    auto second = makePatchParameter ("p", R"({"name": "Second", "min": 0, "max": 100})");

    EXPECT_TRUE (parameter.setPatchParam (first));
    EXPECT_FALSE (parameter.setPatchParam (first));
    EXPECT_TRUE (parameter.setPatchParam (second));
    EXPECT_EQ (parameter.getName (100), "Second");

    // first is no longer bound, so its change reaches no listener.
    first->setValue (5.0f, false, -1, 0);
    EXPECT_TRUE (events.values.empty());

    second->setValue (50.0f, false, -1, 0);
    // 50 of second's 0 to 100 range is 0.5, reported at index -1 because the parameter belongs to
    // no processor.
    EXPECT_THAT (events.values, ElementsAre (std::pair<int, float> (-1, 0.5f)));

    // Going back to an earlier object binds it again, with working callbacks.
    EXPECT_TRUE (parameter.setPatchParam (first));
    // Rebound to first, its 10 of 0 to 10 arrives as 1.0, while second's change is now ignored.
    first->setValue (10.0f, false, -1, 0);
    second->setValue (10.0f, false, -1, 0);
    EXPECT_THAT (events.values, ElementsAre (std::pair<int, float> (-1, 0.5f), std::pair<int, float> (-1, 1.0f)));

    parameter.removeListener (&events);
}

TEST_F (FreeParameter, DestroyingTheHostParameterDetachesItsPatchParameter)
{
    auto patchParam = makePatchParameter ("p", R"({"name": "P"})");

    {
        HostParameter p ("p");
        p.setPatchParam (patchParam);
    }

    // Only the test's own reference remains: the destroyed host parameter has released its share.
    EXPECT_EQ (patchParam.use_count(), 1);
    EXPECT_TRUE (patchParam->setValue (0.5f, false, -1, 0));   // reaches nothing, and does not crash
}

//==============================================================================
// The group tree, on a processor whose patch never loads anything of its own:
// the renderer is put in place by hand with parameters that name groups.
class UnloadedPlugin : public trel::plugin::JUCEPluginBase<UnloadedPlugin>
{
public:
    // A plugin around a new, empty patch with one stereo input bus and one stereo output bus.
    UnloadedPlugin()
        : JUCEPluginBase (std::make_shared<trel::Patch>(),
                          BusesProperties().withInput ("in", juce::AudioChannelSet::stereo())
                                           .withOutput ("out", juce::AudioChannelSet::stereo()))
    {
    }

    // Always answers false; the tests below put renderers in place by hand instead.
    bool prepareManifest (trel::Patch::LoadParams&, const juce::ValueTree&) override   { return false; }
};

struct ParameterGroups : ProcessorTest
{
    UnloadedPlugin processor;

    // Builds an annotation for each ID, adding a "group" member only when the group is not empty,
    // so "first" with "A/B" becomes {"name": "first", "group": "A/B"}. Installs the renderer, then
    // calls handlePatchChange to make or rebind the host parameters.
    void installRendererWith (const std::vector<std::pair<std::string, std::string>>& idsAndGroups)
    {
        auto renderer = std::make_shared<trel::Patch::PatchRenderer> (*processor.patch);

        for (auto& [id, group] : idsAndGroups)
        {
            auto annotation = R"({"name": ")" + id + R"(")" + (group.empty() ? std::string() : R"(, "group": ")" + group + R"(")") + "}";
            renderer->parameterList.push_back (makePatchParameter (id, annotation));
        }

        trel::PatchTestAccess::setRenderer (*processor.patch, renderer);
        processor.handlePatchChange();
    }
};

// Groups are made in the order their paths first appear: "first" opens A and then B inside it, so
// B comes before the parameter "second" within A. The ungrouped "third" sits at the root between A
// and C.
TEST_F (ParameterGroups, GroupPathsBecomeNestedGroupsInOrderOfFirstAppearance)
{
    installRendererWith ({ { "first", "A/B" }, { "second", "A" }, { "third", "" }, { "fourth", "C/D/E" } });

    auto& root = processor.getParameterTree();
    ASSERT_EQ (root.end() - root.begin(), 3);

    auto* a = root.begin()[0]->getGroup();
    ASSERT_NE (a, nullptr);
    // A group's ID is its whole path with a leading separator; its name is the last path element.
    EXPECT_EQ (a->getID(), "/A");
    EXPECT_EQ (a->getName(), "A");
    EXPECT_EQ (a->getSeparator(), "/");
    ASSERT_EQ (a->end() - a->begin(), 2);

    auto* b = a->begin()[0]->getGroup();
    ASSERT_NE (b, nullptr);
    EXPECT_EQ (b->getID(), "/A/B");
    EXPECT_EQ (b->getName(), "B");
    ASSERT_EQ (b->end() - b->begin(), 1);
    EXPECT_EQ (b->begin()[0]->getParameter(), processor.hostParameters[0]);
    EXPECT_EQ (a->begin()[1]->getParameter(), processor.hostParameters[1]);

    EXPECT_EQ (root.begin()[1]->getParameter(), processor.hostParameters[2]);

    auto* c = root.begin()[2]->getGroup();
    ASSERT_NE (c, nullptr);
    EXPECT_EQ (c->getID(), "/C");
    auto* d = c->begin()[0]->getGroup();
    ASSERT_NE (d, nullptr);
    EXPECT_EQ (d->getID(), "/C/D");
    auto* e = d->begin()[0]->getGroup();
    ASSERT_NE (e, nullptr);
    EXPECT_EQ (e->getID(), "/C/D/E");
    EXPECT_EQ (e->getName(), "E");
    EXPECT_EQ (e->begin()[0]->getParameter(), processor.hostParameters[3]);

    // JUCE's flat list follows the tree, depth first.
    auto flat = processor.getParameters();
    ASSERT_EQ (flat.size(), 4);

    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (flat[i], processor.hostParameters[static_cast<size_t> (i)]);
        EXPECT_EQ (flat[i]->getParameterIndex(), i);
    }
}

// Host parameters are created only from the first renderer that has any. Later renderers only
// rebind: a shorter list leaves the extra host parameters bound to their old objects, and a longer
// list adds none.
TEST_F (ParameterGroups, HostParametersAreMadeOnceAndOnlyRebound)
{
    // No renderer, or one without parameters, makes nothing yet.
    processor.handlePatchChange();
    EXPECT_TRUE (processor.hostParameters.empty());

    installRendererWith ({});
    EXPECT_TRUE (processor.hostParameters.empty());

    installRendererWith ({ { "x", "" }, { "y", "" } });
    ASSERT_EQ (processor.hostParameters.size(), 2u);
    auto* x = processor.hostParameters[0];
    auto* y = processor.hostParameters[1];
    auto yBinding = y->patchParam;

    // A renderer with fewer parameters rebinds only those it has.
    installRendererWith ({ { "x", "" } });
    ASSERT_EQ (processor.hostParameters.size(), 2u);
    EXPECT_EQ (processor.hostParameters[0], x);
    EXPECT_EQ (x->patchParam, processor.patch->getRenderer()->parameterList[0]);
    // y keeps the binding it had before, because the new renderer has nothing at index 1.
    EXPECT_EQ (y->patchParam, yBinding);

    // One with more adds no host parameters.
    installRendererWith ({ { "x", "" }, { "y", "" }, { "z", "" } });
    EXPECT_EQ (processor.hostParameters.size(), 2u);
    EXPECT_EQ (processor.getParameters().size(), 2);

    processor.patch->getRenderer().reset();
}

// "another range and value" changes both flags because its normalised value moves: 5 of 0 to 20 is
// 0.25, against 0.5 for 5 of 0 to 10. "another range" alone keeps its values flag false because 10
// of 0 to 20 is 0.5 again.
TEST_F (ParameterGroups, ARebindReportsOnlyWhatTheHostCanSeeChange)
{
    // Each case rebinds both parameters to new objects made from these
    // annotations (the second one unchanged) and, for a value, with this
    // value; the change details then say whether the information (names,
    // ranges, flags, steps, texts, the count) or the values changed.
    const std::string base = R"({"name": "X", "min": 0, "max": 10, "init": 5})";
    // The second parameter keeps this annotation in every case, so only the first one, or the
    // third when added, can cause a reported change.
    const std::string other = R"({"name": "Y"})";

    struct Case { const char* what; std::string annotation; float value; bool withThird; bool info; bool values; };

    const Case cases[] =
    {
        { "the same properties and value",  base, 5.0f, false, false, false },
        { "another ramp length only",       R"({"name": "X", "min": 0, "max": 10, "init": 5, "rampFrames": 64})", 5.0f, false, false, false },
        { "another value only",             base, 7.5f, false, false, true },
        { "another name",                   R"({"name": "Z", "min": 0, "max": 10, "init": 5})", 5.0f, false, true, false },
        { "another unit",                   R"({"name": "X", "min": 0, "max": 10, "init": 5, "unit": "dB"})", 5.0f, false, true, false },
        { "another group",                  R"({"name": "X", "min": 0, "max": 10, "init": 5, "group": "G"})", 5.0f, false, true, false },
        { "another range",                  R"({"name": "X", "min": 0, "max": 20, "init": 5})", 10.0f, false, true, false },
        { "another default",                R"({"name": "X", "min": 0, "max": 10, "init": 2})", 5.0f, false, true, false },
        { "steps",                          R"({"name": "X", "min": 0, "max": 10, "init": 5, "step": 1, "discrete": true})", 5.0f, false, true, false },
        { "a value text format",            R"({"name": "X", "min": 0, "max": 10, "init": 5, "text": "%d Hz"})", 5.0f, false, true, false },
        { "not automatable",                R"({"name": "X", "min": 0, "max": 10, "init": 5, "automatable": false})", 5.0f, false, true, false },
        { "hidden",                         R"({"name": "X", "min": 0, "max": 10, "init": 5, "hidden": true})", 5.0f, false, true, false },
        { "a third parameter",              base, 5.0f, true, true, false },
        { "another range and value",        R"({"name": "X", "min": 0, "max": 20, "init": 5})", 5.0f, false, true, true },
    };

    ProcessorEvents events;
    processor.addListener (&events);

    // Sets the value on the first parameter before installing the renderer, so binding sees it as
    // that parameter's current value.
    auto install = [&] (const std::string& annotation, float value, bool withThird)
    {
        auto renderer = std::make_shared<trel::Patch::PatchRenderer> (*processor.patch);
        renderer->parameterList.push_back (makePatchParameter ("x", annotation));
        renderer->parameterList.push_back (makePatchParameter ("y", other));

        if (withThird)
            renderer->parameterList.push_back (makePatchParameter ("z", other));

        renderer->parameterList[0]->setValue (value, false, -1, 0);
        trel::PatchTestAccess::setRenderer (*processor.patch, renderer);
        processor.handlePatchChange();
    };

    // Creates the two host parameters that every later install only rebinds.
    install (base, 5.0f, false);
    ASSERT_EQ (processor.hostParameters.size(), 2u);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Every case starts from the same base binding, and the events are cleared so that only
        // the case's own install is counted.
        install (base, 5.0f, false);
        events.changes.clear();

        install (c.annotation, c.value, c.withThird);

        ASSERT_EQ (events.changes.size(), 1u);
        EXPECT_EQ (events.changes.back().parameterInfoChanged, c.info);
        // programChanged is the flag that reports a change in values.
        EXPECT_EQ (events.changes.back().programChanged, c.values);
        EXPECT_TRUE (events.changes.back().nonParameterStateChanged);
        // The binding follows the new renderer whether or not anything was reported.
        EXPECT_EQ (processor.hostParameters[0]->patchParam, processor.patch->getRenderer()->parameterList[0]);
    }

    processor.removeListener (&events);
    processor.patch->getRenderer().reset();
}

// Latency in samples is the renderer's latency cut to a whole number: 64.9 gives 64 rather than
// 65. A NaN latency gives 0.
TEST_F (ParameterGroups, LatencyFollowsTheRenderer)
{
    ProcessorEvents events;
    processor.addListener (&events);

    auto renderer = std::make_shared<trel::Patch::PatchRenderer> (*processor.patch);
    renderer->latency = 64.9;
    trel::PatchTestAccess::setRenderer (*processor.patch, renderer);
    processor.handlePatchChange();

    EXPECT_EQ (processor.getLatencySamples(), 64);
    ASSERT_FALSE (events.changes.empty());
    EXPECT_TRUE (events.changes.back().latencyChanged);

    renderer->latency = std::numeric_limits<double>::quiet_NaN();
    processor.handlePatchChange();
    EXPECT_EQ (processor.getLatencySamples(), 0);

    processor.removeListener (&events);
    processor.patch->getRenderer().reset();
}

} // namespace
