#pragma once

// Small threading helpers: a worker thread that runs one task on a timer or
// on demand, and a shared, lock-protected callback holder whose owner can
// empty it so that calls arriving after the owner has gone do nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <semaphore.h>

namespace kit::threading
{

//==============================================================================
/// A thread that runs a task each time it is triggered and, with a non-zero
/// interval, also whenever that many milliseconds pass without a run.
/// Several triggers before the task runs give one run.
class TaskThread
{
public:
    using Task = std::function<void()>;

    TaskThread();
    ~TaskThread();   // stops the thread

    TaskThread (const TaskThread&) = delete;
    TaskThread& operator= (const TaskThread&) = delete;

    /// Starts the thread (stopping a running one first). An interval of 0 means
    /// the task runs only when triggered. Triggers that arrived before the start
    /// are discarded.
    void start (uint32_t repeatIntervalMillisecs, Task task);

    /// Tells the thread to exit, wakes it and joins it; a task that is running is
    /// finished first. Must not be called from the task itself.
    void stop();

    /// Asks for one run of the task as soon as possible. Never blocks and never
    /// allocates: an atomic flag plus, for the first trigger since the last run,
    /// a semaphore post, so it may be called from the audio thread.
    void trigger() noexcept;

    bool isRunning() const noexcept   { return thread.joinable(); }

    /// True when no trigger waits and the task is not running: every trigger
    /// made before the call has had its run.
    bool isIdle() const noexcept;

private:
    std::thread thread;
    std::atomic<bool> triggered { false }, shouldExit { false }, running { false };
    sem_t wakeup;

    void run (uint32_t intervalMs, const Task& task);
};

//==============================================================================
template <typename Signature>
class ThreadSafeFunctor;

/// A copyable handle to a shared {recursive mutex, function} pair. Copies share
/// the same function, so a call posted elsewhere can hold a copy of the holder
/// instead of a pointer to its owner; the owner empties the holder when it goes
/// away and late calls then do nothing.
///
/// Calling locks the mutex for the duration of the call: once reset() has
/// returned on one thread, no call is running on another. The mutex is
/// recursive and the function is kept alive until its call returns, so a
/// callback may empty (or replace) its own holder while it runs.
template <typename Result, typename... Args>
class ThreadSafeFunctor<Result (Args...)>
{
public:
    using Function = std::function<Result (Args...)>;

    ThreadSafeFunctor() : state (std::make_shared<State>()) {}

    /// A new holder holding the given function.
    template <typename Callable,
              typename = std::enable_if_t<! std::is_same_v<std::decay_t<Callable>, ThreadSafeFunctor>>>
    explicit ThreadSafeFunctor (Callable&& fn) : ThreadSafeFunctor()
    {
        set (std::forward<Callable> (fn));
    }

    // Copies share the holder.
    ThreadSafeFunctor (const ThreadSafeFunctor&) = default;
    ThreadSafeFunctor& operator= (const ThreadSafeFunctor&) = default;

    /// Replaces the function (under the lock).
    void set (Function fn)
    {
        auto newFunction = fn ? std::make_shared<Function> (std::move (fn)) : nullptr;

        {
            std::lock_guard<std::recursive_mutex> lock (state->mutex);
            state->function.swap (newFunction);
        }

        // The previous function is released here, outside the lock, once no other
        // thread is calling it (a call on this thread keeps its own reference).
    }

    /// Empties the holder: later calls do nothing.
    void reset()
    {
        set (nullptr);
    }

    bool isSet() const
    {
        std::lock_guard<std::recursive_mutex> lock (state->mutex);
        return state->function != nullptr;
    }

    explicit operator bool() const   { return isSet(); }

    /// Calls the function if one is set. Returns true (void results) or the
    /// function's result when it was called; false or an empty optional when
    /// the holder is empty.
    template <typename... CallArgs>
    auto operator() (CallArgs&&... args) const
    {
        std::lock_guard<std::recursive_mutex> lock (state->mutex);
        auto keepAlive = state->function;

        if constexpr (std::is_void_v<Result>)
        {
            if (keepAlive == nullptr)
                return false;

            (*keepAlive) (std::forward<CallArgs> (args)...);
            return true;
        }
        else
        {
            if (keepAlive == nullptr)
                return std::optional<Result>();

            return std::optional<Result> ((*keepAlive) (std::forward<CallArgs> (args)...));
        }
    }

    /// True when both handles share one holder.
    bool sharesHolderWith (const ThreadSafeFunctor& other) const noexcept   { return state == other.state; }

private:
    struct State
    {
        std::recursive_mutex mutex;
        std::shared_ptr<Function> function;
    };

    std::shared_ptr<State> state;
};

} // namespace kit::threading
