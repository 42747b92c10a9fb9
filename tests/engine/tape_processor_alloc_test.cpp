// The audio-thread operations of the performer allocate nothing. This program replaces the
// global operator new to count allocations while a flag is set.

#include "engine/processor/generated_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// GCC pairs the inlined replacement new with the free() below and warns; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace
{
std::atomic<bool> counting { false };
std::atomic<int> allocations { 0 };
}

void* operator new (size_t size)
{
    if (counting.load())
        ++allocations;

    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* operator new[] (size_t size)                 { return operator new (size); }
void operator delete (void* p) noexcept            { std::free (p); }
void operator delete (void* p, size_t) noexcept    { operator delete (p); }
void operator delete[] (void* p) noexcept          { operator delete (p); }
void operator delete[] (void* p, size_t) noexcept  { operator delete (p); }

TEST (TapeProcessorAllocation, ProcessingCallsAllocateNothing)
{
    auto engine = trel::createVeltaneEngine();
    trel::DiagnosticMessageList messages;
    engine.load (messages, {}, {}, {});
    engine.link (messages);
    auto performer = engine.createPerformer();

    std::vector<float> in (2 * 512, 0.25f), out (2 * 512);
    float value = 3.0f;

    counting = true;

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
    counting = false;

    EXPECT_EQ (allocations.load(), 0);
}
