// process() runs on the audio thread and must not allocate. This program replaces
// the global allocation functions and counts the calls made on the testing thread
// while processing.

#include "engine/processor/veltane_engine.h"
#include "engine/support/performer_fixture.h"
#include "common/allocation_counter.h"

#include <gtest/gtest.h>

using allocation_test::allocationsDuring;
using namespace fake;
using trel::AudioMIDIPerformer;

namespace
{

// Adds channel 0 of every view it is handed into one running total that is never reset, so the
// listener reads real samples on the audio thread while storing nothing that could allocate.
struct SummingListener : public AudioMIDIPerformer::AudioDataListener
{
    double sum = 0;
    void process (const kit::buffer::InterleavedView<float>& v) override    { for (uint32_t f = 0; f < v.numFrames; ++f) sum += v.getSample (0, f); }
    void process (const kit::buffer::InterleavedView<double>& v) override   { for (uint32_t f = 0; f < v.numFrames; ++f) sum += v.getSample (0, f); }
};

} // namespace

// A single make_unique must count as exactly one allocation; this proves the counter is live, so
// the zero results below mean no allocations rather than a counter that sees nothing.
TEST (AudioMIDIPerformerAllocation, TheCounterSeesAllocations)
{
    EXPECT_EQ (allocationsDuring ([] { auto p = std::make_unique<int> (1); (void) p; }), 1u);
}

TEST (AudioMIDIPerformerAllocation, TheTapePerformerIsProcessedWithoutAllocating)
{
    auto engine = trel::createVeltaneEngine();
    trel::DiagnosticMessageList messages;
    ASSERT_TRUE (engine.load (messages, {}, {}, {}));
    ASSERT_TRUE (engine.link (messages));

    // The builder wires two input and two output channels, each listed as {0, 1}, and
    // takePerformer hands the finished performer over before its instance is created.
    AudioMIDIPerformer::Builder builder (engine);
    auto& e = builder.getPerformer().engine;
    const std::vector<uint32_t> both { 0, 1 };
    auto inListener = std::make_shared<SummingListener>();
    auto outListener = std::make_shared<SummingListener>();
    builder.connectAudioInputTo (both, *e.getInputEndpoints().findEndpoint ("audioIn"), both, inListener);
    builder.addOutputCopyFunction<float> (10, 2, both, both, outListener);
    builder.createOutputChannelClearAction();
    auto performer = builder.takePerformer();
    performer->createPerformerInstance();

    // One 2048-frame host buffer serves as both input and output; each run takes a leading frame
    // range of it.
    HostBuffer buffer (2, 2048);
    auto parameter = kit::value::createFloat32 (9.0f);

    const uint8_t note[] = { 0x90, 0x3c, 0x64 };
    AudioMIDIPerformer::MIDIMessage midi[] = { { note, 3 }, { note, 3 } };
    int32_t frames[] = { 10, 700 };
    AudioMIDIPerformer::MIDIOutputHandler handler = [] (uint32_t, kit::midi::Message) {};

    // The frame counts cover a single frame, 128 and 512, 513 (one past 512), the whole buffer and
    // an empty range.
    for (uint32_t n : { 1u, 128u, 512u, 513u, 2048u, 0u })
    {
        // The event is posted outside the counted call, so only process() is measured, and each
        // run has a queued event to hand on.
        ASSERT_TRUE (performer->postEvent (2, parameter, 0));
        auto view = buffer.getView().getFrameRange (0, n);

        EXPECT_EQ (allocationsDuring ([&] { EXPECT_TRUE (performer->process ({ view, view, {}, handler })); }), 0u)
            << n << " frames";
    }

    auto view = buffer.getView().getFrameRange (0, 1024);
    // The same note goes out twice, at frames 10 and 700 of a 1024-frame range.
    EXPECT_EQ (allocationsDuring ([&]
    {
        EXPECT_TRUE (performer->processWithTimeStampedMIDI (view, view, midi, frames, 2, handler));
    }), 0u);
}

TEST_F (PerformerFixture, MIDIAndOutputEventsAreHandledWithoutAllocating)
{
    addEndpoint ("midiIn", "event", midiType);
    addEndpoint ("midiOutA", "event", midiType, false);
    addEndpoint ("midiOutB", "event", midiType, false);
    addEndpoint ("notes", "event", int32Type, false);

    auto word = [] (uint32_t v) { std::vector<uint8_t> b (4); std::memcpy (b.data(), &v, 4); return b; };
    state->outputEvents[handleOf ("midiOutA")] = { { 0, 9, word (0x903c64) }, { 0, 1, word (0x803c00) }, { 0, 5, word (0xb00740) } };
    state->outputEvents[handleOf ("midiOutB")] = { { 0, 2, word (0xf80000) } };
    state->outputEvents[handleOf ("notes")] = { { 0, 3, word (64) } };
    int ready = 0;

    build ([&] (AudioMIDIPerformer::Builder& b)
    {
        b.registerMIDIInput (details (b, "midiIn"));
        b.registerMIDIOutput (details (b, "midiOutA"));
        b.registerMIDIOutput (details (b, "midiOutB"));
        // ready counts the forwarding callbacks, checked below against the number of pieces.
        b.forwardOutputEvents ([&] { ++ready; });
    });

    state->record = false;

    uint32_t receivedFrames[64];
    size_t received = 0;
    // The handler fills a fixed array rather than a growing container, so it cannot allocate
    // inside the counted calls; anything past 64 frames is dropped.
    MIDIOutputHandler handler = [&] (uint32_t frame, kit::midi::Message)
    {
        if (received < 64)
            receivedFrames[received++] = frame;
    };

    const uint8_t note[] = { 0x90, 0x3c, 0x64 };
    // Messages of three, two and one bytes, all cut from the same note.
    MIDIMessage midi[] = { { note, 3 }, { note, 2 }, { note, 1 } };
    int32_t frames[] = { 0, 100, 300 };
    auto buffer = makeBuffer (2, 1000);
    auto view = buffer.getView();

    EXPECT_EQ (allocationsDuring ([&]
    {
        EXPECT_TRUE (performer->process ({ view, view, midi, handler }));
        EXPECT_TRUE (performer->processWithTimeStampedMIDI (view, view, midi, frames, 3, handler));
    }), 0u);

    // Two pieces, then four: each delivered its MIDI and queued its event.
    EXPECT_EQ (received, 6u * 4u);
    EXPECT_EQ (ready, 6);

    size_t drained = 0;
    performer->drainOutputEvents ([&] (uint64_t, std::string_view, const kit::value::ValueView&) { ++drained; });
    EXPECT_EQ (drained, 6u * 5u);   // MIDI outputs are event endpoints too
}
