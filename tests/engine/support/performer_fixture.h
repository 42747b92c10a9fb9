/*
 * PerformerFixture owns a FakeState and the AudioMIDIPerformer under test. Endpoints must be added
 * before build, because build loads and links the fake engine from them at that moment. After
 * build, run pushes one host buffer through process, in place. Tests then read the calls recorded
 * in state, or the views captured by a RecordingListener.
 */
#pragma once

// A fixture that builds an AudioMIDIPerformer around the fake engine and runs
// host blocks through it.

#include "engine/audio_midi_performer.h"
#include "engine/support/fake_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fake
{

using Block = trel::AudioMIDIPerformer::Block;
using MIDIMessage = trel::AudioMIDIPerformer::MIDIMessage;
using MIDIOutputHandler = trel::AudioMIDIPerformer::MIDIOutputHandler;
using HostBuffer = kit::buffer::ChannelArrayBuffer<float>;

// A default-constructed handler, used as the default argument of run when a test ignores MIDI
// output.
inline const MIDIOutputHandler noMIDIOutput;

/// Records every view a listener is given (copies of the samples, as float).
struct RecordingListener : public trel::AudioMIDIPerformer::AudioDataListener
{
    struct Seen
    {
        bool isDouble = false;
        const void* data = nullptr;
        uint32_t stride = 0, numChannels = 0, numFrames = 0;
        // Frame by frame, every channel of a frame before the next frame, converted to float
        // whatever the view's sample type.
        std::vector<float> samples;   // interleaved
    };

    std::vector<Seen> seen;

    void process (const kit::buffer::InterleavedView<float>& v) override    { add (v, false); }
    void process (const kit::buffer::InterleavedView<double>& v) override   { add (v, true); }

    template <typename T>
    void add (const kit::buffer::InterleavedView<T>& v, bool isDouble)
    {
        // data, stride and the sizes are kept, so tests can check which buffer and layout the
        // listener was handed, as well as the samples.
        Seen s { isDouble, v.data, v.stride, v.numChannels, v.numFrames, {} };

        for (uint32_t f = 0; f < v.numFrames; ++f)
            for (uint32_t c = 0; c < v.numChannels; ++c)
                s.samples.push_back (static_cast<float> (v.getSample (c, f)));

        seen.push_back (std::move (s));
    }
};

struct PerformerFixture : public ::testing::Test
{
    std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
    std::unique_ptr<trel::AudioMIDIPerformer> performer;

    void addEndpoint (std::string id, std::string kind, std::string type, bool isInput = true)
    {
        // Handles follow the order of these calls, inputs before outputs.
        state->endpoints.push_back ({ std::move (id), std::move (kind), std::move (type), isInput });
    }

    EndpointHandle handleOf (std::string_view id) const   { return state->handleOf (id); }

    /// Makes the Builder, lets `wire` connect things, adds the clear action, takes
    /// the object and creates its performer.
    void build (const std::function<void (trel::AudioMIDIPerformer::Builder&)>& wire = {},
                bool createPerformer = true)
    {
        // makeEngine loads and links the engine before the Builder sees it.
        trel::AudioMIDIPerformer::Builder builder (makeEngine (state));

        if (wire)
            wire (builder);

        builder.createOutputChannelClearAction();
        performer = builder.takePerformer();

        // Passing false leaves the performer without an instance, for tests of what happens before
        // one exists.
        if (createPerformer)
            performer->createPerformerInstance();
    }

    static trel::EndpointDetails details (trel::AudioMIDIPerformer::Builder& b, std::string_view id)
    {
        // Searches the inputs before the outputs. An unknown id records a test failure and returns
        // default-constructed details.
        auto& engine = b.getPerformer().engine;

        for (auto& e : engine.getInputEndpoints())
            if (e.endpointID == id)
                return e;

        for (auto& e : engine.getOutputEndpoints())
            if (e.endpointID == id)
                return e;

        ADD_FAILURE() << "no endpoint " << id;
        return {};
    }

    // The default fill of -7 is one no output pattern produces, so samples the performer left
    // untouched stand out.
    static HostBuffer makeBuffer (uint32_t channels, uint32_t frames, float fill = -7.0f)
    {
        HostBuffer b (channels, frames);

        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t f = 0; f < frames; ++f)
                b.getSample (c, f) = fill;

        return b;
    }

    /// Processes a whole buffer in place.
    bool run (HostBuffer& buffer, std::span<const MIDIMessage> midi = {}, const MIDIOutputHandler& handler = noMIDIOutput)
    {
        // The same view serves as input and output, so processing overwrites the buffer.
        auto view = buffer.getView();
        return performer->process (Block { view, view, midi, handler });
    }

    /// The type-index/frames numbers and float payloads of the recorded calls of one kind.
    std::vector<float> eventFloats (EndpointHandle h) const
    {
        // Despite the comment above, this returns the first float of each recorded addInputEvent
        // on handle h, in call order. It is empty if recording was off.
        std::vector<float> values;

        for (auto* c : state->callsNamed ("addInputEvent"))
            if (c->handle == h)
                values.push_back (c->get<float>());

        return values;
    }
};

} // namespace fake
