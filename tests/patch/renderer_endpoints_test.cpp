/*
 * Tests how the patch renderer classifies and wires a program's endpoints. scanEndpointList turns
 * endpoint lists into channel totals, MIDI flags, parameters and the IDs of timeline endpoints;
 * scan fills the lists by hand and scans with an empty engine. connectPerformerEndpoints wires
 * host channels to stream endpoints, and the wiring tests check it by loading a recording engine,
 * copying its endpoints into a renderer, connecting, linking and running one block. The last tests
 * cover MIDI handle registration and the audio data listeners, with and without a custom source.
 */
#include "patch/patch_renderer.h"

#include "patch/support/endpoint_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace endpoint_test;
using Renderer = trel::Patch::PatchRenderer;

// objectType ("Tempo", R"({"bpm": {"type": "float32"}})") gives {"type": "object", "class":
// "Tempo", "members": {"bpm": {"type": "float32"}}}.
std::string objectType (const std::string& className, const std::string& membersJSON)
{
    return R"({"type": "object", "class": ")" + className + R"(", "members": )" + membersJSON + "}";
}

/// A renderer whose endpoint lists are given directly, scanned with an engine
/// that has no program (so every handle is 0).
std::shared_ptr<Renderer> scan (trel::Patch& patch, const std::vector<EndpointSpec>& endpoints)
{
    // Held by a shared pointer because each parameter keeps a weak reference to its renderer,
    // which the tests lock and compare.
    auto renderer = std::make_shared<Renderer> (patch);

    // Each spec goes to the input or output list, in the order given.
    for (auto& e : endpoints)
        (e.isInput ? renderer->inputEndpoints : renderer->outputEndpoints).endpoints.push_back (makeEndpoint (e));

    renderer->scanEndpointList (trel::Engine());
    return renderer;
}

//==============================================================================
TEST (EndpointScan, TapeProcessor)
{
    trel::Patch patch;
    // A renderer built by the support code for the tape engine.
    auto renderer = buildRenderer (patch, makeTapeEngine());

    // Stereo in and out, eight parameters, no MIDI and no timeline endpoints.
    EXPECT_EQ (renderer->totalInputChannels, 2u);
    EXPECT_EQ (renderer->totalOutputChannels, 2u);
    EXPECT_FALSE (renderer->hasMIDIInput);
    EXPECT_FALSE (renderer->hasMIDIOutput);
    EXPECT_FALSE (renderer->hasTimelineEndpoints);
    EXPECT_EQ (renderer->parameterList.size(), 8u);
    EXPECT_TRUE (renderer->timeSignatureEndpointID.empty());
    EXPECT_TRUE (renderer->tempoEndpointID.empty());
    EXPECT_TRUE (renderer->transportStateEndpointID.empty());
    EXPECT_TRUE (renderer->positionEndpointID.empty());
}

TEST (EndpointScan, ChannelTotalsMIDIAndParameters)
{
    trel::Patch patch;
    // Mixes streams, events and values on both sides, with one ID used twice.
    auto renderer = scan (patch, {
        { "in1",   "stream", stereoFloat,  true },
        { "gain",  "event",  float32Type,  true, R"({"name": "Gain"})" },
        { "in2",   "stream", monoFloat,    true },
        { "midi",  "event",  midiType,     true },
        { "level", "value",  float64Type,  true, R"({"name": "Level"})" },
        { "gain",  "value",  int32Type,    true, R"({"name": "Gain 2"})" },   // same ID again
        { "out1",  "stream", stereoDouble, false },
        { "out2",  "stream", monoFloat,    false },
        { "info",  "event",  float32Type,  false },
    });

    // Stereo in1 plus mono in2 make 3 inputs, and stereo out1 plus mono out2 make 3 outputs; event
    // and value endpoints add no channels.
    EXPECT_EQ (renderer->totalInputChannels, 3u);
    EXPECT_EQ (renderer->totalOutputChannels, 3u);
    // The "midi" input makes hasMIDIInput true; the float event output "info" is not MIDI.
    EXPECT_TRUE (renderer->hasMIDIInput);
    EXPECT_FALSE (renderer->hasMIDIOutput);

    // The three named input endpoints become parameters in endpoint order; streams, the MIDI input
    // and the outputs do not.
    ASSERT_EQ (renderer->parameterList.size(), 3u);
    EXPECT_EQ (renderer->parameterList[0]->properties.name, "Gain");
    EXPECT_EQ (renderer->parameterList[1]->properties.name, "Level");
    EXPECT_EQ (renderer->parameterList[2]->properties.name, "Gain 2");

    // The map keeps the later of two parameters with one ID.
    EXPECT_EQ (renderer->parametersByID.size(), 2u);
    // parametersByID maps "gain" to the second parameter with that ID, the one at index 2.
    EXPECT_EQ (renderer->parametersByID.at ("gain"), renderer->parameterList[2]);

    for (auto& p : renderer->parameterList)
    {
        EXPECT_EQ (p->endpointHandle, 0u);   // the engine has no program
        // Each parameter's weak reference locks to this renderer.
        EXPECT_EQ (p->renderer.lock(), renderer);
    }
}

TEST (EndpointScan, MIDIEndpoints)
{
    struct Case { std::string kind, type; bool isMIDI; };

    // A one-member int32 object whose class names MIDI counts; two members, an int64 member, a
    // lowercase class, no members, a value endpoint or a plain int32 do not.
    const Case cases[] =
    {
        { "event", midiType,                                                              true },
        { "event", objectType ("MyMIDIMessageType", R"({"bytes": {"type": "int32"}})"),   true },
        { "event", objectType ("Message", R"({"a": {"type": "int32"}, "b": {"type": "int32"}})"), false },
        { "event", objectType ("Message", R"({"message": {"type": "int64"}})"),          false },
        { "event", objectType ("message", R"({"message": {"type": "int32"}})"),          false },
        { "event", objectType ("Message", "{}"),                                          false },
        { "value", midiType,                                                              false },
        { "event", int32Type,                                                             false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.kind + " " + c.type);
        trel::Patch patch;
        // The same type is used for an input and an output, so both flags must agree with the
        // case.
        auto renderer = scan (patch, { { "m", c.kind, c.type, true }, { "n", c.kind, c.type, false } });

        EXPECT_EQ (renderer->hasMIDIInput, c.isMIDI);
        EXPECT_EQ (renderer->hasMIDIOutput, c.isMIDI);
        // The free function gives the same answer as the scan.
        EXPECT_EQ (trel::isMIDIEventEndpoint (makeEndpoint ({ "m", c.kind, c.type, true })), c.isMIDI);
    }
}

TEST (EndpointScan, TimelineEndpoints)
{
    enum Kind { none, timeSignature, position, transportState, tempo };
    struct Case { std::string kind, type; Kind expected; };

    const std::string int32 = R"({"type": "int32"})", int64 = R"({"type": "int64"})";
    const std::string f32 = R"({"type": "float32"})", f64 = R"({"type": "float64"})";

    // Each kind needs its class name and its members in order with the listed types: swapped
    // members, a float numerator, an int32 frameIndex, a missing member, a float64 bpm or a
    // lowercase class all give none, while a namespaced class name, a value endpoint, or int64
    // numerator or flags are still taken.
    const Case cases[] =
    {
        { "event", objectType ("TimeSignature", R"({"numerator": )" + int32 + R"(, "denominator": )" + int32 + "}"), timeSignature },
        { "value", objectType ("std::timeline::TimeSignature", R"({"numerator": )" + int64 + R"(, "denominator": )" + int32 + "}"), timeSignature },
        { "event", objectType ("TimeSignature", R"({"denominator": )" + int32 + R"(, "numerator": )" + int32 + "}"), none },
        { "event", objectType ("TimeSignature", R"({"numerator": )" + f32 + R"(, "denominator": )" + int32 + "}"), none },
        { "event", objectType ("Position", R"({"frameIndex": )" + int64 + R"(, "quarterNote": )" + f64 + R"(, "barStartQuarterNote": )" + f64 + "}"), position },
        { "event", objectType ("Position", R"({"frameIndex": )" + int32 + R"(, "quarterNote": )" + f64 + R"(, "barStartQuarterNote": )" + f64 + "}"), none },
        { "event", objectType ("Position", R"({"frameIndex": )" + int64 + R"(, "quarterNote": )" + f64 + "}"), none },
        { "event", objectType ("TransportState", R"({"flags": )" + int32 + "}"), transportState },
        { "event", objectType ("TransportState", R"({"flags": )" + int64 + "}"), transportState },
        { "event", objectType ("TransportState", R"({"state": )" + int32 + "}"), none },
        { "event", objectType ("Tempo", R"({"bpm": )" + f32 + "}"), tempo },
        { "event", objectType ("Tempo", R"({"bpm": )" + f64 + "}"), none },
        { "event", objectType ("tempo", R"({"bpm": )" + f32 + "}"), none },
        // The class name is tried against every kind in turn: this one fails the
        // position members and is then taken as a tempo.
        { "event", objectType ("TempoPosition", R"({"bpm": )" + f32 + "}"), tempo },
        { "event", f32, none },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        trel::Patch patch;
        // A single input endpoint, so at most one timeline ID can be set.
        auto renderer = scan (patch, { { "t", c.kind, c.type, true } });

        // Exactly the matching ID is "t"; the others stay empty.
        EXPECT_EQ (renderer->hasTimelineEndpoints, c.expected != none);
        EXPECT_EQ (renderer->timeSignatureEndpointID, c.expected == timeSignature ? "t" : "");
        EXPECT_EQ (renderer->positionEndpointID, c.expected == position ? "t" : "");
        EXPECT_EQ (renderer->transportStateEndpointID, c.expected == transportState ? "t" : "");
        EXPECT_EQ (renderer->tempoEndpointID, c.expected == tempo ? "t" : "");
        EXPECT_FALSE (renderer->hasMIDIInput);
        // A timeline endpoint is neither MIDI nor a parameter.
        EXPECT_TRUE (renderer->parameterList.empty());
    }

    // A later endpoint of the same kind takes over.
    trel::Patch patch;
    auto tempoType = objectType ("Tempo", R"({"bpm": )" + f32 + "}");
    auto renderer = scan (patch, { { "t1", "event", tempoType, true }, { "t2", "event", tempoType, true } });
    // With two tempo endpoints, the ID of the second one is kept.
    EXPECT_EQ (renderer->tempoEndpointID, "t2");
}

//==============================================================================
// Channel wiring: a program's endpoints on hosts of several channel counts,
// checked by running one block through the real performer wrapper.
struct Wiring
{
    // For each endpoint channel, the host input channel whose samples it should see; in "stereo
    // input on a mono host", {0, 0} means both endpoint channels carry host channel 0.
    struct Input { std::string endpoint; std::vector<int> hostChannelPerEndpointChannel; };   // -1: not checked
    // One channel of one output endpoint.
    struct Source { std::string endpoint; uint32_t channel; };

    std::string name;
    std::vector<EndpointSpec> endpoints;
    // The host's input and output channel counts for this row.
    uint32_t hostInputs, hostOutputs;
    std::vector<Input> inputs;
    std::vector<std::vector<Source>> outputs;   // per host output channel: what it carries (summed); empty: silence
};

// Lets GoogleTest print a row by its name.
void PrintTo (const Wiring& w, std::ostream* os)   { *os << w.name; }

// Gives each sample a distinct value: channel 1, frame 3 is 20003, so a wrong value shows which
// host channel arrived.
float hostInputSample (uint32_t channel, uint32_t frame)   { return static_cast<float> (10000 * (channel + 1) + frame); }

// Mono hosts duplicate or sum stereo, stereo hosts split two monos, and more host channels than
// endpoints leave the extra ones silent (a lone mono output is copied to host channels 0 and 1); a
// second stereo input on two host inputs is left unchecked.
const Wiring wirings[] =
{
    { "tape-like on a stereo host",
      { { "in", "stream", stereoFloat, true }, { "out", "stream", stereoFloat, false } }, 2, 2,
      { { "in", { 0, 1 } } }, { { { "out", 0 } }, { { "out", 1 } } } },

    { "stereo input on a mono host",
      { { "in", "stream", stereoFloat, true }, { "out", "stream", stereoFloat, false } }, 1, 2,
      { { "in", { 0, 0 } } }, { { { "out", 0 } }, { { "out", 1 } } } },

    { "two stereo inputs, four host inputs",
      { { "a", "stream", stereoFloat, true }, { "b", "stream", stereoFloat, true } }, 4, 0,
      { { "a", { 0, 1 } }, { "b", { 2, 3 } } }, {} },

    { "two stereo inputs, two host inputs",
      { { "a", "stream", stereoFloat, true }, { "b", "stream", stereoFloat, true } }, 2, 0,
      { { "a", { 0, 1 } }, { "b", { -1, -1 } } }, {} },

    { "mono input on a stereo host",
      { { "a", "stream", monoFloat, true }, { "b", "stream", monoFloat, true } }, 2, 0,
      { { "a", { 0 } }, { "b", { 1 } } }, {} },

    { "stereo output on a mono host",
      { { "out", "stream", stereoFloat, false } }, 0, 1,
      {}, { { { "out", 0 }, { "out", 1 } } } },

    { "the only output is mono, six host outputs",
      { { "out", "stream", monoFloat, false } }, 0, 6,
      {}, { { { "out", 0 } }, { { "out", 0 } }, {}, {}, {}, {} } },

    { "mono output on a mono host",
      { { "out", "stream", monoFloat, false } }, 0, 1,
      {}, { { { "out", 0 } } } },

    { "two mono outputs on a mono host",
      { { "a", "stream", monoFloat, false }, { "b", "stream", monoFloat, false } }, 0, 1,
      {}, { { { "a", 0 }, { "b", 0 } } } },

    { "two mono outputs on a stereo host",
      { { "a", "stream", monoFloat, false }, { "b", "stream", monoFloat, false } }, 0, 2,
      {}, { { { "a", 0 } }, { { "b", 0 } } } },

    { "double stereo output",
      { { "out", "stream", stereoDouble, false } }, 0, 2,
      {}, { { { "out", 0 } }, { { "out", 1 } } } },

    { "two stereo outputs on four host outputs",
      { { "a", "stream", stereoFloat, false }, { "b", "stream", stereoDouble, false } }, 0, 4,
      {}, { { { "a", 0 } }, { { "a", 1 } }, { { "b", 0 } }, { { "b", 1 } } } },

    { "two stereo outputs on two host outputs",
      { { "a", "stream", stereoFloat, false }, { "b", "stream", stereoFloat, false } }, 0, 2,
      {}, { { { "a", 0 } }, { { "a", 1 } } } },

    { "stereo and mono outputs on three host outputs",
      { { "a", "stream", stereoFloat, false }, { "b", "stream", monoFloat, false } }, 0, 3,
      {}, { { { "a", 0 } }, { { "a", 1 } }, { { "b", 0 } } } },

    { "stereo output on a wider host",
      { { "out", "stream", stereoFloat, false } }, 0, 4,
      {}, { { { "out", 0 } }, { { "out", 1 } }, {}, {} } },

    { "no host channels",
      { { "in", "stream", stereoFloat, true }, { "out", "stream", stereoFloat, false } }, 0, 0,
      { { "in", { -1, -1 } } }, {} },

    { "streams among events",
      { { "gain", "event", float32Type, true, R"({"name": "Gain"})" }, { "in", "stream", monoFloat, true },
        { "info", "event", float32Type, false }, { "out", "stream", monoFloat, false } }, 1, 2,
      { { "in", { 0 } } }, { { { "out", 0 } }, { { "out", 0 } } } },
};

class ChannelWiring : public ::testing::TestWithParam<Wiring> {};

TEST_P (ChannelWiring, HostChannelsMeetEndpointChannels)
{
    auto& w = GetParam();
    trel::Patch patch;
    // The engine records the frames each input endpoint received in a block.
    auto recording = std::make_shared<Recording>();
    auto engine = makeRecordingEngine (w.endpoints, recording);

    trel::DiagnosticMessageList messages;
    // Loaded with empty arguments; only the endpoint layout of the recording engine matters.
    ASSERT_TRUE (engine.load (messages, {}, {}, {}));

    auto renderer = std::make_shared<Renderer> (patch);
    // The endpoints are copied from the loaded engine, so their handles are real.
    renderer->inputEndpoints = engine.getInputEndpoints();
    renderer->outputEndpoints = engine.getOutputEndpoints();
    // The rate later passed to connectPerformerEndpoints as the first host value.
    renderer->sampleRate = 44100;

    trel::AudioMIDIPerformer::Builder builder (engine);
    // The row's host input and output counts decide how host channels meet endpoint channels.
    renderer->connectPerformerEndpoints ({ 44100, 512, w.hostInputs, w.hostOutputs }, builder);
    // Rows with silent host outputs expect 0, although the buffer starts at -7, so unused outputs
    // must be cleared within the block.
    builder.createOutputChannelClearAction();
    // Linked after connecting, then the performer is taken from the builder.
    ASSERT_TRUE (engine.link (messages));

    auto performer = builder.takePerformer();
    performer->createPerformerInstance();
    ASSERT_TRUE (performer->performer);

    // Every stream endpoint has a data listener.
    for (auto& e : w.endpoints)
        EXPECT_EQ (renderer->endpointListeners.dataListeners.contains (e.id), e.kind == "stream") << e.id;

    // Eight frames are enough to tell samples apart.
    const uint32_t numFrames = 8;
    kit::buffer::ChannelArrayBuffer<float> in (w.hostInputs, numFrames), out (w.hostOutputs, numFrames);

    for (uint32_t c = 0; c < w.hostInputs; ++c)
        for (uint32_t f = 0; f < numFrames; ++f)
            in.getSample (c, f) = hostInputSample (c, f);

    for (uint32_t c = 0; c < w.hostOutputs; ++c)
        for (uint32_t f = 0; f < numFrames; ++f)
            out.getSample (c, f) = -7.0f;   // what an in-place host buffer would still hold

    trel::AudioMIDIPerformer::MIDIOutputHandler noMIDI;
    // One block, with no MIDI in or out.
    ASSERT_TRUE (performer->process ({ in.getView(), out.getView(), {}, noMIDI }));

    for (auto& expected : w.inputs)
    {
        SCOPED_TRACE ("input " + expected.endpoint);
        auto handle = engine.getEndpointHandle (expected.endpoint);
        const Recording::InputFrames* seen = nullptr;

        // The last recording for the endpoint's handle is the one checked.
        for (auto& r : recording->inputFrames)
            if (r.handle == handle)
                seen = &r;

        ASSERT_NE (seen, nullptr);
        // The endpoint received as many channels as the row lists.
        ASSERT_EQ (seen->numChannels, expected.hostChannelPerEndpointChannel.size());

        for (uint32_t e = 0; e < seen->numChannels; ++e)
        {
            auto host = expected.hostChannelPerEndpointChannel[e];

            if (host < 0)
                continue;

            // Recorded frames are interleaved, so endpoint channel e of frame f is at f *
            // numChannels + e.
            for (uint32_t f = 0; f < numFrames; ++f)
                ASSERT_EQ (seen->frames[f * seen->numChannels + e], hostInputSample (static_cast<uint32_t> (host), f))
                    << "endpoint channel " << e << " frame " << f;
        }
    }

    // The row must describe every host output channel.
    ASSERT_EQ (w.outputs.size(), w.hostOutputs);

    for (uint32_t h = 0; h < w.hostOutputs; ++h)
    {
        for (uint32_t f = 0; f < numFrames; ++f)
        {
            float expected = 0;

            // Sources feeding one host channel are summed; outputSample gives the engine's sample
            // for a handle, channel and frame.
            for (auto& source : w.outputs[h])
                expected += RecordingEngine::outputSample (engine.getEndpointHandle (source.endpoint), source.channel, f);

            // Compared exactly.
            ASSERT_EQ (out.getSample (h, f), expected) << "host output " << h << " frame " << f;
        }
    }
}

// Names each instance after its row, with every non-alphanumeric character replaced by '_':
// "tape-like on a stereo host" becomes tape_like_on_a_stereo_host.
INSTANTIATE_TEST_SUITE_P (Shapes, ChannelWiring, ::testing::ValuesIn (wirings),
                          [] (const auto& info)
                          {
                              std::string name;

                              for (char c : info.param.name)
                                  name += std::isalnum (static_cast<unsigned char> (c)) ? c : '_';

                              return name;
                          });

TEST (EndpointConnection, MIDIEndpointsAreRegistered)
{
    trel::Patch patch;
    auto recording = std::make_shared<Recording>();
    // A two-member event, which is not taken as MIDI.
    const auto twoMembers = objectType ("Message", R"({"a": {"type": "int32"}, "b": {"type": "int32"}})");

    auto engine = makeRecordingEngine ({
        { "notes",   "event",  midiType,   true },
        { "other",   "event",  twoMembers, true },
        { "in",      "stream", monoFloat,  true },
        { "midiIn2", "event",  objectType ("MyMIDIMessageType", R"({"m": {"type": "int32"}})"), true },
        { "echo",    "event",  midiType,   false },
    }, recording);

    trel::DiagnosticMessageList messages;
    ASSERT_TRUE (engine.load (messages, {}, {}, {}));

    auto renderer = std::make_shared<Renderer> (patch);
    renderer->inputEndpoints = engine.getInputEndpoints();
    renderer->outputEndpoints = engine.getOutputEndpoints();

    trel::AudioMIDIPerformer::Builder builder (engine);
    renderer->connectPerformerEndpoints ({ 44100, 512, 2, 2 }, builder);

    auto& performer = builder.getPerformer();
    // MIDI input handles follow endpoint order, notes then midiIn2; "other" is left out.
    EXPECT_EQ (performer.midiInputHandles, (std::vector<uint32_t> { engine.getEndpointHandle ("notes"),
                                                                    engine.getEndpointHandle ("midiIn2") }));
    EXPECT_EQ (performer.midiOutputHandles, (std::vector<uint32_t> { engine.getEndpointHandle ("echo") }));
    // Only "in" is a stream, so there is one data listener.
    EXPECT_EQ (renderer->endpointListeners.dataListeners.size(), 1u);
}

// The tape processor on a stereo host: its renderer build wires audioIn and
// audioOut straight through, and the listeners see both streams.
TEST (EndpointConnection, TapeRendererBuild)
{
    trel::Patch patch;
    auto renderer = buildRenderer (patch, makeTapeEngine());
    // The renderer build made a performer with a live performer instance.
    ASSERT_NE (renderer->performer, nullptr);
    ASSERT_TRUE (renderer->performer->performer);

    auto& listeners = renderer->endpointListeners.dataListeners;
    // One listener each for audioIn and audioOut.
    ASSERT_EQ (listeners.size(), 2u);

    for (auto& [id, listener] : listeners)
    {
        // Each listener posts to the patch's client event queue and has no custom source.
        EXPECT_EQ (&listener->queue, &patch.getClientEventQueue()) << id;
        EXPECT_EQ (listener->customSource, nullptr) << id;
    }
}

TEST (EndpointConnection, CustomSourcesArePreparedAndHeld)
{
    // Records the rate it was prepared with and counts the blocks it processes.
    struct Source : trel::Patch::CustomAudioSource
    {
        double preparedRate = 0;
        int blocks = 0;
        void prepare (double rate) override   { preparedRate = rate; }
        void process (const kit::buffer::InterleavedView<float>&) override   { ++blocks; }
        void process (const kit::buffer::InterleavedView<double>&) override  { ++blocks; }
    };

    trel::Patch patch;
    auto source = std::make_shared<Source>();
    auto renderer = std::make_shared<Renderer> (patch);
    // Registered before the listener is made, so that creating the listener finds it.
    renderer->customAudioSources["audioIn"] = source;
    renderer->sampleRate = 48000;

    // Creating a listener for "audioIn" attaches its custom source, prepares it at the renderer's
    // rate and stores the listener in the map.
    auto listener = renderer->createAudioDataListener ("audioIn");
    EXPECT_EQ (listener->customSource, source);
    EXPECT_EQ (source->preparedRate, 48000.0);
    EXPECT_EQ (renderer->endpointListeners.dataListeners.at ("audioIn"), listener);

    float frames[4] = {};
    // One block through the listener reaches the custom source once.
    listener->process (kit::buffer::InterleavedView<float> { frames, 2, 2, 2 });
    EXPECT_EQ (source->blocks, 1);

    // A second listener for the same ID replaces the first in the map.
    auto other = renderer->createAudioDataListener ("audioIn");
    // The map holds the newer listener for "audioIn".
    EXPECT_EQ (renderer->endpointListeners.dataListeners.at ("audioIn"), other);
    // An ID with no registered source gets a listener without one.
    EXPECT_EQ (renderer->createAudioDataListener ("audioOut")->customSource, nullptr);
}

} // namespace
