#include "engine/cpu_monitor.h"

#include <cmath>

namespace trel
{

void CPUMonitor::prepare (double sampleRate) noexcept
{
    secondsPerFrame = (sampleRate > 0 && std::isfinite (sampleRate)) ? 1.0 / sampleRate : 0.0;
    smoothedLoad = 0;
    framesSinceReport = 0;
}

void CPUMonitor::startBlock() noexcept
{
    if (framesPerCallback.load (std::memory_order_relaxed) != 0)
        return startBlock (Clock::now());

    intervalThisBlock = 0;
    framesSinceReport = 0;
    smoothedLoad = 0;
}

void CPUMonitor::endBlock (uint32_t numFrames) noexcept
{
    if (intervalThisBlock != 0)
        endBlock (numFrames, Clock::now());
}

void CPUMonitor::startBlock (Clock::time_point now) noexcept
{
    intervalThisBlock = framesPerCallback.load (std::memory_order_relaxed);

    if (intervalThisBlock != 0)
    {
        blockStartTime = now;
    }
    else
    {
        framesSinceReport = 0;
        smoothedLoad = 0;
    }
}

void CPUMonitor::endBlock (uint32_t numFrames, Clock::time_point now) noexcept
{
    if (intervalThisBlock == 0)
        return;

    // A block of no frames (or a monitor not yet given a sample rate) has no
    // duration to measure against: it neither moves the smoothed load nor
    // counts towards the next report.
    auto blockDuration = numFrames * secondsPerFrame;

    if (! (blockDuration > 0))
        return;

    auto elapsed = static_cast<double> (std::chrono::duration_cast<std::chrono::nanoseconds> (now - blockStartTime).count())
                     / 1000000000.0;
    auto load = elapsed / blockDuration;

    smoothedLoad += (load - smoothedLoad) * 0.1;

    if (smoothedLoad < 0.001)
        smoothedLoad = 0;

    // Counted in 64 bits so that a huge interval cannot wrap the count.
    auto framesCounted = static_cast<uint64_t> (framesSinceReport) + numFrames;

    if (framesCounted < intervalThisBlock)
    {
        framesSinceReport = static_cast<uint32_t> (framesCounted);
        return;
    }

    framesSinceReport = 0;
    auto level = static_cast<float> (smoothedLoad);
    ++reportsSinceSend;

    if (reportsSinceSend > 10 || std::abs (lastSentLevel - level) > 0.002)
    {
        reportsSinceSend = 0;
        lastSentLevel = level;

        if (onCPULevel)
            onCPULevel (level);
    }
}

} // namespace trel
