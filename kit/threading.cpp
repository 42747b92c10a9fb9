#include "kit/threading.h"

#include <cerrno>
#include <ctime>

namespace kit::threading
{

namespace
{
    timespec monotonicNowPlus (uint32_t milliseconds)
    {
        timespec t;
        clock_gettime (CLOCK_MONOTONIC, &t);
        auto nanos = int64_t (t.tv_nsec) + int64_t (milliseconds % 1000) * 1000000;
        t.tv_sec += static_cast<time_t> (milliseconds / 1000 + nanos / 1000000000);
        t.tv_nsec = static_cast<long> (nanos % 1000000000);
        return t;
    }

    bool isPast (const timespec& deadline)
    {
        timespec now;
        clock_gettime (CLOCK_MONOTONIC, &now);
        return now.tv_sec > deadline.tv_sec
            || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
    }
}

TaskThread::TaskThread()
{
    sem_init (&wakeup, 0, 0);
}

TaskThread::~TaskThread()
{
    stop();
    sem_destroy (&wakeup);
}

void TaskThread::start (uint32_t repeatIntervalMillisecs, Task task)
{
    stop();

    // Drain the semaphore before clearing the flag: a trigger() racing with this
    // start must not have its post swallowed while its flag stays set, or every
    // later trigger would see the flag and never post again.
    while (sem_trywait (&wakeup) == 0)
    {}

    triggered.store (false, std::memory_order_release);

    thread = std::thread ([this, repeatIntervalMillisecs, task = std::move (task)]
                          { run (repeatIntervalMillisecs, task); });
}

void TaskThread::stop()
{
    if (! thread.joinable())
        return;

    shouldExit.store (true, std::memory_order_release);
    sem_post (&wakeup);
    thread.join();
    shouldExit.store (false, std::memory_order_relaxed);
}

void TaskThread::trigger() noexcept
{
    // Only the first trigger since the last run posts; the run clears the flag.
    if (! triggered.exchange (true, std::memory_order_acq_rel))
        sem_post (&wakeup);
}

void TaskThread::run (uint32_t intervalMs, const Task& task)
{
    auto nextDue = monotonicNowPlus (intervalMs);

    for (;;)
    {
        if (intervalMs == 0)
        {
            while (sem_wait (&wakeup) != 0 && errno == EINTR)
            {}
        }
        else
        {
            // Returns early on a trigger; a timeout or an interrupted wait is
            // sorted out by the checks below.
            sem_clockwait (&wakeup, CLOCK_MONOTONIC, &nextDue);
        }

        if (shouldExit.load (std::memory_order_acquire))
            return;

        // Marked busy before the trigger is taken, so that isIdle() never
        // sees neither a pending trigger nor a run while one is under way.
        running.store (true);
        const bool wasTriggered = triggered.exchange (false, std::memory_order_acq_rel);

        if (wasTriggered || (intervalMs != 0 && isPast (nextDue)))
        {
            if (task)
                task();

            nextDue = monotonicNowPlus (intervalMs);
        }

        running.store (false);
    }
}

bool TaskThread::isIdle() const noexcept
{
    // The trigger first: a run clears it only after marking itself busy.
    return ! triggered.load() && ! running.load();
}

} // namespace kit::threading
