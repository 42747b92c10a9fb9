#pragma once

// Measures how long each audio block takes relative to its real-time duration,
// smooths the figure and reports it at the frame interval a view asked for.
// startBlock/endBlock run on the audio thread and only touch plain numbers;
// the interval is stored atomically by the message thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace trel
{

struct CPUMonitor
{
    using Clock = std::chrono::steady_clock;

    /// Receives each report that is sent (on the audio thread).
    std::function<void (float)> onCPULevel;

    /// Report interval in frames; 0 switches the monitor off.
    std::atomic<uint32_t> framesPerCallback { 0 };

    /// 1 / sample rate; 0 until prepared, which leaves every block unmeasured.
    double secondsPerFrame = 0;

    Clock::time_point blockStartTime;
    double smoothedLoad = 0;
    uint32_t framesSinceReport = 0;
    uint32_t intervalThisBlock = 0;
    float lastSentLevel = 0;
    uint32_t reportsSinceSend = 0;

    /// For a new sample rate (while processing is suspended): sets the frame
    /// duration and restarts the smoothing and the frame count. A rate that is
    /// not a positive number leaves the monitor measuring nothing.
    void prepare (double sampleRate) noexcept;

    /// The same reading the clock, which they do only while the monitor is on:
    /// most blocks are played with no view asking, and a clock read costs as
    /// much as a small block's bookkeeping.
    void startBlock() noexcept;
    void endBlock (uint32_t numFrames) noexcept;

    // The same with the clock reading supplied by the caller.
    void startBlock (Clock::time_point now) noexcept;
    void endBlock (uint32_t numFrames, Clock::time_point now) noexcept;
};

} // namespace trel
