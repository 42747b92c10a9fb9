#pragma once

// A desktop host's main loop over one or more plug-in instances, as the test
// host runs it (poll on the plug-in's descriptors, on_fd, on_timer,
// on_main_thread), with every call into the plug-in timed twice: by the wall
// clock, and by the main thread's own CPU time (CLOCK_THREAD_CPUTIME_ID), which
// other load on the machine does not inflate.

#include "clap_host/support/test_host.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace clap_bench
{

class TimedMainLoop
{
public:
    /// One instance and the host object it was made with.
    void add (clap_test::TestHost&, const clap_plugin_t*);

    /// Runs the loop until the condition holds. Between rounds of calls,
    /// `betweenCalls` (when set) runs on this thread, untimed.
    void runUntil (const std::function<bool()>& condition);
    void runFor (std::chrono::milliseconds);

    /// What the calls since the last reset cost.
    struct Figures
    {
        uint64_t calls = 0;
        uint64_t callsOver50msCPU = 0, callsOver50msWall = 0;
        double longestWallMs = 0, longestCPUMs = 0, totalCPUMs = 0;
    };

    const Figures& figures() const   { return figures_; }
    void resetFigures()              { figures_ = {}; }

    std::function<void()> betweenCalls;

private:
    struct Entry
    {
        clap_test::TestHost* host;
        const clap_plugin_t* plugin;
        int lastCallbackRequests = 0;
        std::map<clap_id, std::chrono::steady_clock::time_point> due;
    };

    std::vector<Entry> entries;
    Figures figures_;

    // Times one call; one over 50 ms of CPU time is named on standard error.
    template <typename Call>
    void timed (const char* what, Call&&);
};

/// The calling thread's CPU time in milliseconds.
double threadCPUMilliseconds();

} // namespace clap_bench
