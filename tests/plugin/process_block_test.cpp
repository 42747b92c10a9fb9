// The audio callback of the processor that createPluginFilter() makes: its
// output must be exactly what the tape performer gives when driven directly
// with the same samples and the patch's initial parameter values, MIDI in the
// block must not change the audio, and whenever the patch cannot play (or the
// host buffer is too small for it) the block is silent.

#include "support/plugin_fixture.h"

#include "engine/processor/veltane_engine.h"
#include "kit/json.h"
#include "patch/patch_parameter.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace plugin_test;

namespace
{
    // A stereo test signal: two sines and a little deterministic noise.
    juce::AudioBuffer<float> makeSignal (int numFrames, uint32_t seed = 1234567)
    {
        juce::AudioBuffer<float> b (2, numFrames);

        for (int f = 0; f < numFrames; ++f)
        {
            seed = seed * 1664525u + 1013904223u;
            auto noise = static_cast<float> (seed >> 8) * (1.0f / 16777216.0f) - 0.5f;
            b.setSample (0, f, 0.6f * std::sin (0.013f * float (f)) + 0.05f * noise);
            b.setSample (1, f, 0.4f * std::sin (0.021f * float (f) + 1.0f) - 0.05f * noise);
        }

        return b;
    }

    // The tape performer called directly: a fresh engine at the processor's rate,
    // with the values the patch's parameters hold applied before the first piece,
    // and every host block cut into pieces of at most 512 frames (a block of 0
    // frames is one empty piece), as the performer bridge does.
    struct DirectTapePerformer
    {
        explicit DirectTapePerformer (const trel::Patch::PatchRenderer& renderer)
        {
            auto engine = trel::createVeltaneEngine();
            trel::BuildSettings settings;
            settings.setProperty ("frequency", renderer.sampleRate);
            engine.setBuildSettings (settings);

            trel::DiagnosticMessageList messages;
            EXPECT_TRUE (engine.load (messages, {}, {}, {}));
            EXPECT_TRUE (engine.link (messages));
            performer = engine.createPerformer();
            EXPECT_TRUE (performer);

            for (auto& p : renderer.parameterList)
                pendingEvents.push_back ({ p->endpointHandle, p->getValue() });
        }

        void process (juce::AudioBuffer<float>& buffer)
        {
            const auto total = static_cast<uint32_t> (buffer.getNumSamples());
            uint32_t start = 0;

            do
            {
                const auto n = std::min (total - start, 512u);
                float interleaved[512 * 2];

                for (uint32_t f = 0; f < n; ++f)
                {
                    interleaved[f * 2]     = buffer.getSample (0, static_cast<int> (start + f));
                    interleaved[f * 2 + 1] = buffer.getSample (1, static_cast<int> (start + f));
                }

                performer.setBlockSize (n);
                performer.setInputFrames (performer::Veltane::handle_audioIn, interleaved, n);

                for (auto& e : pendingEvents)
                    performer.addInputEvent (e.handle, 0, &e.value);

                pendingEvents.clear();
                performer.advance();
                performer.copyOutputFrames (performer::Veltane::handle_audioOut, interleaved, n);

                for (uint32_t f = 0; f < n; ++f)
                {
                    buffer.setSample (0, static_cast<int> (start + f), interleaved[f * 2]);
                    buffer.setSample (1, static_cast<int> (start + f), interleaved[f * 2 + 1]);
                }

                start += n;
            }
            while (start < total);
        }

        struct Event { trel::EndpointHandle handle; float value; };

        trel::Performer performer;
        std::vector<Event> pendingEvents;
    };

    bool bitIdentical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
            return false;

        for (int c = 0; c < a.getNumChannels(); ++c)
            if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * size_t (a.getNumSamples())) != 0)
                return false;

        return true;
    }

    bool isSilent (const juce::AudioBuffer<float>& b)
    {
        for (int c = 0; c < b.getNumChannels(); ++c)
            for (int f = 0; f < b.getNumSamples(); ++f)
                if (b.getSample (c, f) != 0.0f)
                    return false;

        return true;
    }

    double energy (const juce::AudioBuffer<float>& b)
    {
        double sum = 0;

        for (int c = 0; c < b.getNumChannels(); ++c)
            for (int f = 0; f < b.getNumSamples(); ++f)
                sum += std::abs (b.getSample (c, f));

        return sum;
    }

    using ProcessBlock = ProcessorTest;

    struct ProcessBlockSizes : ProcessorTest, testing::WithParamInterface<int> {};
}

//==============================================================================
TEST_P (ProcessBlockSizes, OutputIsBitIdenticalToTheTapePerformerDrivenDirectly)
{
    const int blockSize = GetParam();
    auto processor = createProcessor();
    DirectTapePerformer direct (*processor->patch->getRenderer());

    // Several blocks in a row, so that state carried between blocks is covered.
    for (uint32_t block = 0; block < 3; ++block)
    {
        auto viaProcessor = makeSignal (blockSize, 1000 + block);
        auto viaPerformer = viaProcessor;
        juce::MidiBuffer midi;

        processor->processBlock (viaProcessor, midi);
        direct.process (viaPerformer);

        EXPECT_TRUE (bitIdentical (viaProcessor, viaPerformer)) << "block " << block << " of " << blockSize;
        EXPECT_TRUE (midi.isEmpty());

        if (blockSize >= 511)
        {
            EXPECT_GT (energy (viaProcessor), 1.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (HostBlockSizes, ProcessBlockSizes, testing::Values (0, 1, 511, 512, 513, 4096));

TEST_F (ProcessBlock, MixedBlockSizesAndAParameterChangeStayBitIdentical)
{
    auto processor = createProcessor();
    DirectTapePerformer direct (*processor->patch->getRenderer());
    const int sizes[] = { 1, 4096, 0, 513, 128, 511, 512, 7 };

    for (size_t i = 0; i < std::size (sizes); ++i)
    {
        if (i == 3)
        {
            // The host moves Drive to 18 dB: the patch parameter queues it for the
            // performer, which applies it before the next block's first piece.
            auto& drive = *processor->patch->getRenderer()->parametersByID.at ("drive");
            ASSERT_TRUE (drive.setValue (18.0f, false, -1, 0));
            direct.pendingEvents.push_back ({ drive.endpointHandle, 18.0f });
        }

        auto viaProcessor = makeSignal (sizes[i], 77 + static_cast<uint32_t> (i));
        auto viaPerformer = viaProcessor;
        juce::MidiBuffer midi;

        processor->processBlock (viaProcessor, midi);
        direct.process (viaPerformer);

        EXPECT_TRUE (bitIdentical (viaProcessor, viaPerformer)) << "block " << i;
    }
}

TEST_F (ProcessBlock, IncomingMIDIDoesNotChangeTheAudioAndIsConsumed)
{
    auto withMIDI = createProcessor();
    auto without = createProcessor();

    for (int block = 0; block < 4; ++block)
    {
        auto a = makeSignal (512, 5 + static_cast<uint32_t> (block));
        auto b = a;

        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 100);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 99), 300);
        midi.addEvent (juce::MidiMessage::midiClock(), 300);
        const uint8_t sysex[] = { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 };
        midi.addEvent (sysex, sizeof (sysex), 400);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 511);

        juce::MidiBuffer none;
        withMIDI->processBlock (a, midi);
        without->processBlock (b, none);

        EXPECT_TRUE (bitIdentical (a, b)) << "block " << block;
        EXPECT_TRUE (midi.isEmpty());
    }
}

TEST_F (ProcessBlock, MoreIncomingMIDIThanTheScratchReserveIsHandled)
{
    auto processor = createProcessor();
    auto reference = createProcessor();

    // 600 three-byte messages: more than the 1024 bytes and 256 messages reserved.
    juce::MidiBuffer midi;

    for (int i = 0; i < 600; ++i)
        midi.addEvent (juce::MidiMessage::controllerEvent (1, i % 128, i % 100), i % 1024);

    auto a = makeSignal (1024);
    auto b = a;
    juce::MidiBuffer none;
    processor->processBlock (a, midi);
    reference->processBlock (b, none);

    EXPECT_TRUE (bitIdentical (a, b));
    EXPECT_TRUE (midi.isEmpty());
}

TEST_F (ProcessBlock, IncomingMIDIIsEchoedToViewsWatchingAMIDIEndpoint)
{
    struct RecordingView final : trel::PatchView
    {
        explicit RecordingView (trel::Patch& p) : PatchView (p, {}) {}
        ~RecordingView() override   { deactivate(); }

        void sendMessage (const kit::value::ValueView& envelope) override
        {
            if (envelope["type"].getString() == "midi-echo")
                echoes.push_back (envelope["message"]["message"].getInt32());
        }

        std::vector<int32_t> echoes;
    };

    auto processor = createProcessor();
    RecordingView view (*processor->patch);
    view.setActive (true);

    // The built-in program has no MIDI input; a view's monitor on one is all the
    // echo looks at.
    auto& renderer = *processor->patch->getRenderer();
    renderer.endpointListeners.addEventMonitor (std::make_unique<trel::Patch::PatchRenderer::EndpointListeners::EventMonitor> (
                                                    trel::Patch::PatchRenderer::EndpointListeners::EventMonitor { &view, "midiIn", "midi-echo", true }),
                                                renderer.processLock);

    auto buffer = makeSignal (512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 100);
    const uint8_t sysex[] = { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 };
    midi.addEvent (sysex, sizeof (sysex), 200);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 99), 300);
    midi.addEvent (juce::MidiMessage::midiClock(), 300);
    processor->processBlock (buffer, midi);

    // The block's end woke the queue's dispatch thread, which hands a drain to
    // GLib's main loop on this thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;

    while (view.echoes.size() < 3 && std::chrono::steady_clock::now() < deadline)
        if (! g_main_context_iteration (nullptr, FALSE))
            std::this_thread::sleep_for (1ms);

    EXPECT_EQ (view.echoes, (std::vector<int32_t> { 0x903c64, 0xb00763, 0xf80000 }));
}

//==============================================================================
TEST_F (ProcessBlock, SilentWhileSuspendedAndDoesNotRewriteAClearBuffer)
{
    auto processor = createProcessor();
    processor->suspendProcessing (true);

    auto buffer = makeSignal (256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 10);

    processor->processBlock (buffer, midi);
    EXPECT_TRUE (isSilent (buffer));
    EXPECT_TRUE (buffer.hasBeenCleared());
    EXPECT_TRUE (midi.isEmpty());

    // A sample written behind JUCE's back stays: a buffer marked clear is not
    // written again.
    const_cast<float*> (buffer.getReadPointer (1))[3] = 0.25f;
    processor->processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (1, 3), 0.25f);

    processor->suspendProcessing (false);
    auto playing = makeSignal (256);
    processor->processBlock (playing, midi);
    EXPECT_GT (energy (playing), 1.0);
    EXPECT_FALSE (playing.hasBeenCleared());
}

TEST_F (ProcessBlock, SilentAfterAFailedBuildAndAfterAnUnload)
{
    auto processor = createProcessor();

    processor->prepareToPlay (400000, 128);   // the processor refuses this rate
    ASSERT_FALSE (processor->patch->canPlay());

    auto buffer = makeSignal (128);
    juce::MidiBuffer midi;
    processor->processBlock (buffer, midi);
    EXPECT_TRUE (isSilent (buffer));

    processor->prepareToPlay (44100, 128);
    processor->patch->unload();
    auto another = makeSignal (128);
    processor->processBlock (another, midi);
    EXPECT_TRUE (isSilent (another));
}

TEST_F (ProcessBlock, ABufferWithFewerChannelsThanTheBusesGetsSilence)
{
    auto processor = createProcessor();

    for (int channels : { 0, 1 })
    {
        juce::AudioBuffer<float> buffer (channels, 64);

        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, 64);

        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 10);
        processor->processBlock (buffer, midi);

        EXPECT_TRUE (isSilent (buffer)) << channels;
        EXPECT_TRUE (midi.isEmpty()) << channels;
    }

    // A buffer with more channels than the buses is processed; the extra ones are
    // left alone.
    juce::AudioBuffer<float> wide (3, 64);
    wide.clear();
    juce::FloatVectorOperations::fill (wide.getWritePointer (2), 0.5f, 64);
    juce::MidiBuffer midi;
    processor->processBlock (wide, midi);
    EXPECT_EQ (wide.getSample (2, 63), 0.5f);
}

TEST_F (ProcessBlock, AnAudioThreadPlaysOnWhileTheRendererIsReplaced)
{
    // The host's audio thread holds the callback lock around every call, as JUCE's
    // audio player and the CLAP wrapper do; every install suspends processing under
    // that lock first, so no block ever runs on a renderer being released.
    auto processor = createProcessor();
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> allFinite { true };

    std::thread audio ([&]
    {
        auto buffer = makeSignal (128);
        juce::MidiBuffer midi;

        while (! stop.load())
        {
            {
                const juce::ScopedLock sl (processor->getCallbackLock());
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 5);
                processor->processBlock (buffer, midi);
            }

            for (int c = 0; c < 2; ++c)
                for (int f = 0; f < buffer.getNumSamples(); ++f)
                    if (! std::isfinite (buffer.getSample (c, f)))
                        allFinite = false;

            // Keep some signal going in.
            buffer.addFrom (0, 0, makeSignal (128).getReadPointer (0), 128, 0.1f);
            ++blocks;
        }
    });

    for (int i = 0; i < 20; ++i)
    {
        processor->patch->rebuild (true);
        EXPECT_TRUE (processor->patch->canPlay());
    }

    processor->patch->unload();
    processor->patch->rebuild (true);

    // At least a few blocks run after the last install before the thread stops.
    const auto seen = blocks.load();
    while (blocks.load() < seen + 3)
        std::this_thread::yield();

    stop = true;
    audio.join();
    EXPECT_TRUE (allFinite.load());
    runPendingMessages();
}
