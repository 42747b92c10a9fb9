#pragma once

// Counts heap allocations, so that the paths the audio thread takes can be
// checked for allocating. Including this header replaces the program's global
// allocation functions: include it from exactly one .cpp of a test program.
//
// An AllocationCounter counts from its construction until stop() or its
// destruction; by default only the allocations of the thread that made it
// (other threads, such as an event queue's dispatch thread, may allocate),
// or with Scope::allThreads those of every thread.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// The replacement functions below pair malloc with free on purpose; GCC sees the
// inlined replacement new meet free() and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace allocation_test
{
namespace detail
{
    inline thread_local bool countingThisThread = false;
    inline thread_local size_t thisThreadCount = 0;
    inline std::atomic<bool> countingAllThreads { false };
    inline std::atomic<size_t> allThreadsCount { 0 };

    inline void* countedAllocation (std::size_t size)
    {
        if (countingThisThread)
            ++thisThreadCount;

        if (countingAllThreads.load (std::memory_order_relaxed))
            allThreadsCount.fetch_add (1, std::memory_order_relaxed);

        if (auto* p = std::malloc (size != 0 ? size : 1))
            return p;

        throw std::bad_alloc();
    }
}

enum class Scope { thisThread, allThreads };

class AllocationCounter
{
public:
    explicit AllocationCounter (Scope s = Scope::thisThread) : scope (s)
    {
        if (scope == Scope::thisThread)
        {
            detail::thisThreadCount = 0;
            detail::countingThisThread = true;
        }
        else
        {
            detail::allThreadsCount = 0;
            detail::countingAllThreads = true;
        }
    }

    ~AllocationCounter()   { stop(); }

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    /// Stops counting; count() keeps the number reached.
    void stop()
    {
        if (stopped)
            return;

        if (scope == Scope::thisThread)
        {
            detail::countingThisThread = false;
            finalCount = detail::thisThreadCount;
        }
        else
        {
            detail::countingAllThreads = false;
            finalCount = detail::allThreadsCount.load();
        }

        stopped = true;
    }

    /// The allocations counted so far (or until stop()).
    size_t count() const
    {
        if (stopped)
            return finalCount;

        return scope == Scope::thisThread ? detail::thisThreadCount : detail::allThreadsCount.load();
    }

private:
    Scope scope;
    bool stopped = false;
    size_t finalCount = 0;
};

/// The allocations made by `fn` on this thread.
template <typename Fn>
size_t allocationsDuring (Fn&& fn)
{
    AllocationCounter counter;
    fn();
    counter.stop();
    return counter.count();
}

} // namespace allocation_test

void* operator new (std::size_t size)                                   { return allocation_test::detail::countedAllocation (size); }
void* operator new[] (std::size_t size)                                 { return allocation_test::detail::countedAllocation (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept   { try { return allocation_test::detail::countedAllocation (size); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { try { return allocation_test::detail::countedAllocation (size); } catch (...) { return nullptr; } }
void operator delete (void* p) noexcept                                 { std::free (p); }
void operator delete[] (void* p) noexcept                               { std::free (p); }
void operator delete (void* p, std::size_t) noexcept                    { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept                  { std::free (p); }
