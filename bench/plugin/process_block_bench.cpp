// The cost of the processor's audio callback (processBlock of the processor that
// createPluginFilter() makes) against the tape performer's own advance on the
// same data, at host blocks of 16, 128 and 512 frames. Prints the ratios
// measured in this run; the goal is at most 1.10x at 128 frames.
//
//   ProcessBlock/n   processBlock of one stereo host block, in place, no MIDI,
//                    the block first refilled with the test signal as a host
//                    fills it:
//                    playability check, denormal mode, the renderer's lock, the
//                    performer bridge (input copy, queue drain, advance, output
//                    copy), CPU monitor and the client event queue's check
//   Bridge/n         the same processor's performer bridge called directly on the
//                    same in-place buffer: ProcessBlock / Bridge is what the
//                    adapter itself adds
//   BareAdvance/n    setBlockSize + advance only, input preloaded once
//   DirectCalls/n    setBlockSize, setInputFrames, advance, copyOutputFrames on
//                    already interleaved data: what any caller must do at least
//
// And CreateAndPrepare: createPluginFilter() + prepareToPlay of a later instance;
// ManyInstances: 256 instances played in turn on one thread at 128 frames, as a
// multiple of real time.

#include "bench/common/performer_baselines.h"
#include "bench/common/ratio_report.h"
#include "engine/audio_midi_performer.h"
#include "patch/patch_renderer.h"
#include "plugin/generated_plugin.h"
#include "plugin/veltane_patch.h"

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cstring>
#include <memory>
#include <vector>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

using namespace bench_common;

namespace
{

/// The processor as hosts make it, prepared for blocks of n frames.
std::unique_ptr<juce::AudioProcessor> makePreparedProcessor (int n)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    processor->prepareToPlay (sampleRate, n);
    return processor;
}

/// n frames of the test signal in a stereo host buffer.
juce::AudioBuffer<float> makeSignalBuffer (int n)
{
    juce::AudioBuffer<float> buffer (2, n);

    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < n; ++f)
            buffer.setSample (c, f, signalSample (uint32_t (c), uint32_t (f)));

    return buffer;
}

/// The host's part of each block: fresh input in the buffer the call works in
/// place. Without it every block would process the last one's output, a
/// signal the baselines never see (and whose saturation costs differently).
void refill (juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& signal)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        std::memcpy (buffer.getWritePointer (c), signal.getReadPointer (c), sizeof (float) * size_t (buffer.getNumSamples()));
}

void ProcessBlock (benchmark::State& state)
{
    const auto n = static_cast<int> (state.range (0));
    auto processor = makePreparedProcessor (n);
    const auto signal = makeSignalBuffer (n);
    auto buffer = signal;
    juce::MidiBuffer midi;

    // The host's side of the contract: the callback lock is held around each call.
    auto& lock = processor->getCallbackLock();

    for (auto _ : state)
    {
        refill (buffer, signal);
        const juce::ScopedLock sl (lock);
        processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[n - 1]);
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

void Bridge (benchmark::State& state)
{
    const auto n = static_cast<int> (state.range (0));
    auto processor = makePreparedProcessor (n);
    auto& performer = *dynamic_cast<trel::plugin::GeneratedPlugin<Veltane>&> (*processor).patch->getRenderer()->performer;
    const auto signal = makeSignalBuffer (n);
    auto buffer = signal;

    auto* const* channels = buffer.getArrayOfWritePointers();
    const kit::buffer::ChannelArrayView<float> view (channels, 0, 2, static_cast<uint32_t> (n));
    const trel::AudioMIDIPerformer::MIDIOutputHandler noHandler;

    for (auto _ : state)
    {
        refill (buffer, signal);
        performer.process ({ view, view, {}, noHandler });
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[n - 1]);
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

/// What one more instance costs a host: createPluginFilter() and prepareToPlay,
/// after a first instance has paid for the process-wide set-up.
void CreateAndPrepare (benchmark::State& state)
{
    makePreparedProcessor (128).reset();

    for (auto _ : state)
    {
        auto processor = makePreparedProcessor (128);
        benchmark::DoNotOptimize (processor.get());

        state.PauseTiming();
        processor.reset();
        state.ResumeTiming();
    }
}

/// 256 instances on one thread, each playing its own 128-frame block in turn,
/// as a host with that many tracks would: how many times faster than real time
/// one round goes ("realtime" counter; the goal is at least 2).
void ManyInstances (benchmark::State& state)
{
    constexpr int numInstances = 256, n = 128;
    std::vector<std::unique_ptr<juce::AudioProcessor>> processors;
    std::vector<juce::AudioBuffer<float>> buffers;

    for (int i = 0; i < numInstances; ++i)
    {
        processors.push_back (makePreparedProcessor (n));
        buffers.push_back (makeSignalBuffer (n));
    }

    const auto signal = makeSignalBuffer (n);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        for (int i = 0; i < numInstances; ++i)
        {
            refill (buffers[size_t (i)], signal);
            const juce::ScopedLock sl (processors[size_t (i)]->getCallbackLock());
            processors[size_t (i)]->processBlock (buffers[size_t (i)], midi);
        }

        benchmark::DoNotOptimize (buffers.back().getReadPointer (0)[n - 1]);
    }

    // Real time of one round over the time it took.
    state.counters["realtime"] = benchmark::Counter (double (state.iterations()) * n / sampleRate,
                                                     benchmark::Counter::kIsRate);
}

} // namespace

int main (int argc, char** argv)
{
    // The processor needs JUCE's message manager on the thread that makes it.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    // Hosts run the callback with denormals flushed; do the same for the baselines
    // (processBlock sets the mode itself).
    _mm_setcsr (_mm_getcsr() | 0x8040);

    registerInterleaved ({ { "ProcessBlock", ProcessBlock }, { "Bridge", Bridge },
                           { "BareAdvance", BareAdvance }, { "DirectCalls", DirectCalls } });
    benchmark::RegisterBenchmark ("CreateAndPrepare", CreateAndPrepare)
        ->Unit (benchmark::kMillisecond)->Iterations (100)->Repetitions (5)->ReportAggregatesOnly (true);

    benchmark::RegisterBenchmark ("ManyInstances", ManyInstances)->Unit (benchmark::kMillisecond)->Repetitions (3);

    RatioReporter reporter ("ProcessBlock", { { "BareAdvance", "bare advance" }, { "DirectCalls", "direct calls" },
                                              { "Bridge", "its bridge" } });
    return runBenchmarks (argc, argv, reporter);
}
