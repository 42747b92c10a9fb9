/*
 * Drives the added plug-in instances the way a host main loop does: due timers, pending
 * main-thread requests, then ready descriptors. Each call into a plug-in goes through timed(),
 * which adds to the shared figures_ until resetFigures clears them. runUntil rebuilds the poll set
 * every round from each host's current descriptors, so changes between rounds are picked up.
 * runFor is runUntil with a deadline.
 */
#include "timed_main_loop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

namespace clap_bench
{

using Clock = std::chrono::steady_clock;

double threadCPUMilliseconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return double (t.tv_sec) * 1000.0 + double (t.tv_nsec) / 1.0e6;
}

void TimedMainLoop::add (clap_test::TestHost& host, const clap_plugin_t* plugin)
{
    entries.push_back ({ &host, plugin });
}

template <typename Call>
void TimedMainLoop::timed (const char* what, Call&& call)
{
    const auto startCPU = threadCPUMilliseconds();
    const auto start = Clock::now();
    call();
    // Wall and CPU time bracket the same call. CPU time can be lower than wall time when the
    // thread waits inside the call.
    const auto wallMs = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    const auto cpuMs = threadCPUMilliseconds() - startCPU;

    ++figures_.calls;
    figures_.totalCPUMs += cpuMs;
    figures_.longestWallMs = std::max (figures_.longestWallMs, wallMs);
    figures_.longestCPUMs = std::max (figures_.longestCPUMs, cpuMs);
    figures_.callsOver50msWall += wallMs > 50.0 ? 1 : 0;
    figures_.callsOver50msCPU += cpuMs > 50.0 ? 1 : 0;

    if (cpuMs > 50.0)
        std::fprintf (stderr, "a call of %s took %.1f ms of CPU time (%.1f ms by the clock)\n", what, cpuMs, wallMs);
}

void TimedMainLoop::runUntil (const std::function<bool()>& condition)
{
    while (! condition())
    {
        std::vector<pollfd> pfds;
        std::vector<size_t> owners;

        for (size_t i = 0; i < entries.size(); ++i)
        {
            auto& e = entries[i];
            auto* timerExt = static_cast<const clap_plugin_timer_support_t*> (e.plugin->get_extension (e.plugin, CLAP_EXT_TIMER_SUPPORT));
            const auto now = Clock::now();

            for (auto& [id, period] : e.host->timers())
            {
                // A timer seen for the first time becomes due one period from now, not at once.
                // try_emplace leaves an existing due time untouched.
                auto& when = e.due.try_emplace (id, now + std::chrono::milliseconds (period)).first->second;

                // Without the timer extension, the due time is never advanced.
                if (now >= when && timerExt != nullptr)
                {
                    timed ("on_timer", [&] { timerExt->on_timer (e.plugin, id); });
                    // The next due time is counted from this round's now, not from the old due
                    // time, so a late round causes no catch-up calls. For example, a 30 ms period
                    // checked at 35 ms is next due at 65 ms.
                    when = now + std::chrono::milliseconds (period);
                }
            }

            // Any change in the host's request count gives one on_main_thread call, however many
            // requests arrived since the last round.
            if (const auto requests = e.host->requestCallbackCount(); requests != e.lastCallbackRequests)
            {
                e.lastCallbackRequests = requests;
                timed ("on_main_thread", [&] { e.plugin->on_main_thread (e.plugin); });
            }

            // owners maps each flat pollfd back to the index of its entry.
            for (auto& p : clap_test::pollSetFor (e.host->fds()))
            {
                pfds.push_back (p);
                owners.push_back (i);
            }
        }

        // betweenCalls runs outside timed(), so its cost never enters the figures.
        if (betweenCalls)
            betweenCalls();

        // The 1 ms timeout keeps timers and the condition checked even when there are no
        // descriptors. A timeout or an error skips dispatch for this round.
        if (poll (pfds.data(), pfds.size(), 1) <= 0)
            continue;

        for (size_t k = 0; k < pfds.size(); ++k)
        {
            if (pfds[k].revents == 0)
                continue;

            auto& e = entries[owners[k]];
            auto* fdExt = static_cast<const clap_plugin_posix_fd_support_t*> (e.plugin->get_extension (e.plugin, CLAP_EXT_POSIX_FD_SUPPORT));

            if (fdExt != nullptr)
                timed ("on_fd", [&] { fdExt->on_fd (e.plugin, pfds[k].fd, clap_test::fdFlagsFor (pfds[k].revents)); });
        }
    }
}

void TimedMainLoop::runFor (std::chrono::milliseconds time)
{
    const auto end = Clock::now() + time;
    // The deadline is checked only between rounds, so a run can overshoot by one round.
    runUntil ([&] { return Clock::now() >= end; });
}

} // namespace clap_bench
