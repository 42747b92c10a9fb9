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

#include "bench/common/performer_baselines.h"
#include "bench/common/ratio_report.h"
#include "engine/audio_midi_performer.h"

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <vector>

using namespace trel;
using namespace bench_common;

namespace
{

kit::buffer::ChannelArrayBuffer<float> makeSignal()
{
    kit::buffer::ChannelArrayBuffer<float> b (2, maxFrames);

    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t f = 0; f < maxFrames; ++f)
            b.getSample (c, f) = signalSample (c, f);

    return b;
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

} // namespace

int main (int argc, char** argv)
{
    // Hosts run the callback with denormals flushed; do the same for every variant.
    _mm_setcsr (_mm_getcsr() | 0x8040);

    registerInterleaved ({ { "Bridge", Bridge }, { "BareAdvance", BareAdvance }, { "DirectCalls", DirectCalls } });
    RatioReporter reporter ("Bridge", { { "BareAdvance", "bare advance" }, { "DirectCalls", "direct calls" } });
    return runBenchmarks (argc, argv, reporter);
}
