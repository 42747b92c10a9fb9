// The audio-thread operations of the performer allocate nothing. This program replaces the
// global operator new to count allocations, on any thread, while processing.

#include "engine/processor/veltane_engine.h"
#include "common/allocation_counter.h"

#include <gtest/gtest.h>

#include <vector>

TEST (TapeProcessorAllocation, ProcessingCallsAllocateNothing)
{
    auto engine = trel::createVeltaneEngine();
    trel::DiagnosticMessageList messages;
    engine.load (messages, {}, {}, {});
    engine.link (messages);
    auto performer = engine.createPerformer();

    std::vector<float> in (2 * 512, 0.25f), out (2 * 512);
    float value = 3.0f;

    allocation_test::AllocationCounter counter (allocation_test::Scope::allThreads);

    for (uint32_t block : { 512u, 1u, 100u, 0u, 512u })
    {
        for (uint32_t handle = 2; handle <= 9; ++handle)
            performer.addInputEvent (handle, 0, &value);

        performer.setBlockSize (block);
        performer.setInputFrames (1, in.data(), block);
        performer.advance();
        performer.copyOutputFrames (10, out.data(), block);
    }

    performer.reset();
    counter.stop();

    EXPECT_EQ (counter.count(), 0u);
}
