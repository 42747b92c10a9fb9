// The cost of the processor's audio callback (processBlock of the processor that
// createPluginFilter() makes) against the tape performer's own advance on the
// same data, at host blocks of 16, 128 and 512 frames. Prints the ratios
// measured in this run; the goal is at most 1.10x at 128 frames.
//
//   ProcessBlock/n   processBlock of one stereo host block, in place, no MIDI:
//                    playability check, denormal mode, the renderer's lock, the
//                    performer bridge (input copy, queue drain, advance, output
//                    copy), CPU monitor and the client event queue's check
//   Bridge/n         the same processor's performer bridge called directly on the
//                    same in-place buffer: ProcessBlock / Bridge is what the
//                    adapter itself adds
//   BareAdvance/n    setBlockSize + advance only, input preloaded once
//   DirectCalls/n    setBlockSize, setInputFrames, advance, copyOutputFrames on
//                    already interleaved data: what any caller must do at least

#include "engine/processor/generated_engine.h"
#include "plugin/generated_plugin.h"
#include "plugin/veltane_patch.h"

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{

constexpr int maxFrames = 512;
constexpr double sampleRate = 48000.0;

float signalSample (int channel, int frame)
{
    return channel == 0 ? 0.5f * std::sin (0.02f * float (frame))
                        : 0.4f * std::sin (0.03f * float (frame) + 1.0f);
}

trel::Engine makeLinkedEngine()
{
    auto engine = trel::createVeltaneEngine();
    trel::BuildSettings settings;
    settings.setProperty ("frequency", sampleRate);
    engine.setBuildSettings (settings);
    trel::DiagnosticMessageList messages;
    engine.load (messages, {}, {}, {});
    engine.link (messages);
    return engine;
}

std::vector<float> interleavedSignal()
{
    std::vector<float> v (2 * maxFrames);

    for (int f = 0; f < maxFrames; ++f)
    {
        v[size_t (f) * 2]     = signalSample (0, f);
        v[size_t (f) * 2 + 1] = signalSample (1, f);
    }

    return v;
}

void ProcessBlock (benchmark::State& state)
{
    const auto n = static_cast<int> (state.range (0));
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    processor->prepareToPlay (sampleRate, n);

    juce::AudioBuffer<float> buffer (2, n);

    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < n; ++f)
            buffer.setSample (c, f, signalSample (c, f));

    juce::MidiBuffer midi;

    // The host's side of the contract: the callback lock is held around each call.
    auto& lock = processor->getCallbackLock();

    for (auto _ : state)
    {
        const juce::ScopedLock sl (lock);
        processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[n - 1]);
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

void Bridge (benchmark::State& state)
{
    const auto n = static_cast<int> (state.range (0));
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    processor->prepareToPlay (sampleRate, n);
    auto& performer = *dynamic_cast<trel::plugin::GeneratedPlugin<Veltane>&> (*processor).patch->renderer->performer;

    juce::AudioBuffer<float> buffer (2, n);

    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < n; ++f)
            buffer.setSample (c, f, signalSample (c, f));

    auto* const* channels = buffer.getArrayOfWritePointers();
    const kit::buffer::ChannelArrayView<float> view (channels, 0, 2, static_cast<uint32_t> (n));
    const trel::AudioMIDIPerformer::MIDIOutputHandler noHandler;

    for (auto _ : state)
    {
        performer.process ({ view, view, {}, noHandler });
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[n - 1]);
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

void BareAdvance (benchmark::State& state)
{
    const auto n = static_cast<uint32_t> (state.range (0));
    auto engine = makeLinkedEngine();
    auto performer = engine.createPerformer();
    auto frames = interleavedSignal();
    performer.setBlockSize (n);
    performer.setInputFrames (1, frames.data(), n);

    for (auto _ : state)
    {
        performer.setBlockSize (n);
        performer.advance();
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

void DirectCalls (benchmark::State& state)
{
    const auto n = static_cast<uint32_t> (state.range (0));
    auto engine = makeLinkedEngine();
    auto performer = engine.createPerformer();
    auto frames = interleavedSignal();
    std::vector<float> out (2 * maxFrames);

    for (auto _ : state)
    {
        performer.setBlockSize (n);
        performer.setInputFrames (1, frames.data(), n);
        performer.advance();
        performer.copyOutputFrames (10, out.data(), n);
        benchmark::DoNotOptimize (out[2 * n - 1]);
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

// Interleaved by block size and repeated, so that the variants of one size run
// close together in time; the ratios use each variant's fastest repetition,
// which is the least disturbed by other load on the machine.
void registerBenchmarks()
{
    for (int n : { 16, 128, 512 })
    {
        benchmark::RegisterBenchmark ("ProcessBlock", ProcessBlock)->Arg (n)->Repetitions (5);
        benchmark::RegisterBenchmark ("Bridge", Bridge)->Arg (n)->Repetitions (5);
        benchmark::RegisterBenchmark ("BareAdvance", BareAdvance)->Arg (n)->Repetitions (5);
        benchmark::RegisterBenchmark ("DirectCalls", DirectCalls)->Arg (n)->Repetitions (5);
    }
}

// Prints the usual table, then the ratios of this run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (auto& r : runs)
        {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;

            auto name = r.run_name.function_name + "/" + r.run_name.args;
            auto t = r.GetAdjustedCPUTime();

            if (auto found = times.find (name); found == times.end() || t < found->second)
                times[name] = t;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\nRatios (fastest ProcessBlock CPU time / fastest baseline CPU time, same run):\n");

        for (auto n : { 16, 128, 512 })
        {
            auto get = [&] (const char* name) { return times[std::string (name) + "/" + std::to_string (n)]; };
            auto process = get ("ProcessBlock"), bridge = get ("Bridge"), bare = get ("BareAdvance"), direct = get ("DirectCalls");

            if (process > 0 && bridge > 0 && bare > 0 && direct > 0)
                std::printf ("  %3d frames: %.3fx bare advance, %.3fx direct calls, %.3fx its bridge%s\n", n,
                             process / bare, process / direct, process / bridge,
                             n == 128 ? (process / bare <= 1.10 ? "   (goal <= 1.10x: met)" : "   (goal <= 1.10x: NOT met)") : "");
        }
    }

private:
    std::map<std::string, double> times;
};

} // namespace

int main (int argc, char** argv)
{
    // The processor needs JUCE's message manager on the thread that makes it.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    // Hosts run the callback with denormals flushed; do the same for the baselines
    // (processBlock sets the mode itself).
    _mm_setcsr (_mm_getcsr() | 0x8040);

    registerBenchmarks();
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
