// The cost of running the tape performer through AudioMIDIPerformer::process,
// against the performer's own advance on the same data, at host blocks of 16, 128
// and 512 frames. Prints the ratios measured in this run; the goal is at most
// 1.10x at 128 frames.
//
//   Bridge/n        process() of one host block (input copy, queue drain, advance,
//                   output copy, clear action), separate input and output buffers
//   BareAdvance/n   setBlockSize + advance only, input preloaded once
//   DirectCalls/n   setBlockSize, setInputFrames, advance, copyOutputFrames on
//                   already interleaved data: what any caller must do at least

#include "engine/audio_midi_performer.h"
#include "engine/processor/generated_engine.h"

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace trel;

namespace
{

constexpr uint32_t maxFrames = 512;

Engine makeLinkedEngine()
{
    auto engine = createVeltaneEngine();
    BuildSettings settings;
    settings.setProperty ("frequency", 48000.0);
    engine.setBuildSettings (settings);
    DiagnosticMessageList messages;
    engine.load (messages, {}, {}, {});
    engine.link (messages);
    return engine;
}

kit::buffer::ChannelArrayBuffer<float> makeSignal()
{
    kit::buffer::ChannelArrayBuffer<float> b (2, maxFrames);

    for (uint32_t f = 0; f < maxFrames; ++f)
    {
        b.getSample (0, f) = 0.5f * std::sin (0.02f * float (f));
        b.getSample (1, f) = 0.4f * std::sin (0.03f * float (f) + 1.0f);
    }

    return b;
}

std::vector<float> interleave (const kit::buffer::ChannelArrayBuffer<float>& b)
{
    std::vector<float> v (2 * maxFrames);

    for (uint32_t f = 0; f < maxFrames; ++f)
    {
        v[f * 2] = b.getSample (0, f);
        v[f * 2 + 1] = b.getSample (1, f);
    }

    return v;
}

void Bridge (benchmark::State& state)
{
    const auto n = static_cast<uint32_t> (state.range (0));

    AudioMIDIPerformer::Builder builder (makeLinkedEngine());
    auto& engine = builder.getPerformer().engine;
    const std::vector<uint32_t> both { 0, 1 };
    builder.connectAudioInputTo (both, *engine.getInputEndpoints().findEndpoint ("audioIn"), both, nullptr);
    builder.addOutputCopyFunction<float> (10, 2, both, both, nullptr);
    builder.createOutputChannelClearAction();
    auto performer = builder.takePerformer();
    performer->createPerformerInstance();

    auto input = makeSignal();
    kit::buffer::ChannelArrayBuffer<float> output (2, maxFrames);
    const AudioMIDIPerformer::MIDIOutputHandler noHandler;
    const AudioMIDIPerformer::Block block { input.getView().getFrameRange (0, n), output.getView().getFrameRange (0, n), {}, noHandler };

    for (auto _ : state)
    {
        performer->process (block);
        benchmark::DoNotOptimize (output.getChannel (0)[n - 1]);
    }

    state.SetItemsProcessed (int64_t (state.iterations()) * n);
}

void BareAdvance (benchmark::State& state)
{
    const auto n = static_cast<uint32_t> (state.range (0));
    auto engine = makeLinkedEngine();
    auto performer = engine.createPerformer();
    auto frames = interleave (makeSignal());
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
    auto frames = interleave (makeSignal());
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

// Interleaved by block size and repeated, so that the three variants of one size
// run close together in time; the ratios use each variant's fastest repetition,
// which is the least disturbed by other load on the machine.
void registerBenchmarks()
{
    for (int n : { 16, 128, 512 })
    {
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
        std::printf ("\nRatios (fastest Bridge CPU time / fastest baseline CPU time, same run):\n");

        for (auto n : { 16, 128, 512 })
        {
            auto get = [&] (const char* name) { return times[std::string (name) + "/" + std::to_string (n)]; };
            auto bridge = get ("Bridge"), bare = get ("BareAdvance"), direct = get ("DirectCalls");

            if (bridge > 0 && bare > 0 && direct > 0)
                std::printf ("  %3d frames: %.3fx bare advance, %.3fx direct calls%s\n", n, bridge / bare, bridge / direct,
                             n == 128 ? (bridge / bare <= 1.10 ? "   (goal <= 1.10x: met)" : "   (goal <= 1.10x: NOT met)") : "");
        }
    }

private:
    std::map<std::string, double> times;
};

} // namespace

int main (int argc, char** argv)
{
    // Hosts run the callback with denormals flushed; do the same for every variant.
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
