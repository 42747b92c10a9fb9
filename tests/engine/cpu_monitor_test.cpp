/*
 * Checks trel::CPUMonitor against a simulated clock. Each test sets framesPerCallback, feeds
 * blocks through startBlock and endBlock by way of the fixture, and inspects both the levels
 * passed to onCPULevel and the monitor's public counters. A report falls due once the counted
 * frames reach the interval, and the smoothed load moves a tenth of the way toward each block's
 * load. A level is sent when it has moved more than 0.002 from the last sent level, or on the
 * eleventh held report. Invalid sample rates and zero-frame blocks leave the load untouched.
 */
#include "engine/cpu_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

using Clock = trel::CPUMonitor::Clock;

// Drives a monitor with a made-up clock: each block takes `load` times its
// real-time duration.
struct MonitorFixture : public testing::Test
{
    MonitorFixture()
    {
        // Records the fixture's block number with each level, so tests can check at which block a
        // report was sent.
        monitor.onCPULevel = [this] (float level) { sent.push_back ({ blockNumber, level }); };
        // 48000 matches the divisor in runBlock, so a block's measured load equals the load
        // argument passed in.
        monitor.prepare (48000.0);
    }

    // Advances the fake clock by load times the block's real-time length, rounded to whole
    // nanoseconds; 512 frames at load 0.5 take 0.5 * 512 / 48000 s, about 5.333 ms.
    void runBlock (uint32_t frames, double load)
    {
        // Incremented before the block runs, so the first block is number 1 when onCPULevel fires
        // inside endBlock.
        ++blockNumber;
        monitor.startBlock (now);
        auto seconds = load * frames / 48000.0;
        now += std::chrono::nanoseconds (static_cast<int64_t> (std::llround (seconds * 1e9)));
        monitor.endBlock (frames, now);
    }

    void runBlocks (int count, uint32_t frames, double load)
    {
        for (int i = 0; i < count; ++i)
            runBlock (frames, load);
    }

    struct Sent { int block; float level; };

    trel::CPUMonitor monitor;
    Clock::time_point now {};
    int blockNumber = 0;
    std::vector<Sent> sent;
};

TEST_F (MonitorFixture, OffUntilAnIntervalIsSet)
{
    // framesPerCallback is never set here, so the monitor is expected to count, smooth and send
    // nothing.
    runBlocks (200, 512, 0.5);
    EXPECT_TRUE (sent.empty());
    EXPECT_EQ (monitor.smoothedLoad, 0.0);
    EXPECT_EQ (monitor.framesSinceReport, 0u);
}

TEST_F (MonitorFixture, FirstReportFallsDueWhenTheCountedFramesReachTheInterval)
{
    monitor.framesPerCallback = 48000;
    // 512-frame blocks reach 48000 frames only on the 94th block: 93 blocks give 47616 frames and
    // 94 give 48128.
    runBlocks (93, 512, 0.5);
    EXPECT_TRUE (sent.empty());
    EXPECT_EQ (monitor.framesSinceReport, 93u * 512u);

    runBlock (512, 0.5);
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].block, 94);
    EXPECT_NEAR (sent[0].level, 0.5, 0.001);
    // The count restarts at 0 rather than carrying the 128-frame overshoot, which is why later due
    // reports fall every 94 blocks.
    EXPECT_EQ (monitor.framesSinceReport, 0u);
}

TEST_F (MonitorFixture, SteadyLoadIsResentOnEveryEleventhDueReport)
{
    monitor.framesPerCallback = 48000;
    // 34 intervals of 94 blocks each, all at a constant load of 0.5.
    runBlocks (94 * 34, 512, 0.5);

    // Due reports fall at every 94th block; the first is sent because the level
    // moved away from 0, then the 11th due report after each sent one.
    std::vector<int> blocks;

    for (auto& s : sent)
        blocks.push_back (s.block);

    EXPECT_EQ (blocks, (std::vector<int> { 94, 94 * 12, 94 * 23, 94 * 34 }));
}

TEST_F (MonitorFixture, ALoadChangeIsSentAtTheNextDueReport)
{
    monitor.framesPerCallback = 48000;
    // Three due reports at load 0.5: only the first sends, and the next two are held back.
    runBlocks (94 * 3, 512, 0.5);
    ASSERT_EQ (sent.size(), 1u);

    runBlocks (94, 512, 0.6);
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[1].block, 94 * 4);
    EXPECT_NEAR (sent[1].level, 0.6, 0.001);
    // A send restarts the count of held-back reports.
    EXPECT_EQ (monitor.reportsSinceSend, 0u);
}

TEST_F (MonitorFixture, SmallChangesAreHeldBack)
{
    // An interval of one 512-frame block makes every block a due report.
    monitor.framesPerCallback = 512;
    // Starting both the smoothed and the sent level at 0.5 isolates the threshold from the climb
    // up from 0.
    monitor.smoothedLoad = 0.5;
    monitor.lastSentLevel = 0.5f;

    // Each block moves the smoothed load by a tenth of the difference: first
    // by 0.0015 (held back), then to 0.50285 (more than 0.002 from 0.5).
    runBlock (512, 0.515);
    EXPECT_TRUE (sent.empty());
    EXPECT_EQ (monitor.reportsSinceSend, 1u);
    EXPECT_EQ (monitor.lastSentLevel, 0.5f);

    runBlock (512, 0.515);
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_NEAR (sent[0].level, 0.50285, 0.0001);
}

TEST_F (MonitorFixture, ASmoothedLoadBelowOneThousandthIsReportedAsZero)
{
    monitor.framesPerCallback = 512;
    // At a tenth per block, 100 zero-load blocks shrink the load of roughly 0.01 by 0.9^100, to a
    // few ten-millionths, well under 0.001.
    runBlocks (100, 512, 0.01);
    runBlocks (100, 512, 0.0);

    // The stored smoothed load itself is expected to be exactly 0, not only the sent level.
    EXPECT_EQ (monitor.smoothedLoad, 0.0);
    ASSERT_FALSE (sent.empty());
    EXPECT_EQ (sent.back().level, 0.0f);
}

TEST_F (MonitorFixture, SwitchingOffResetsAtTheNextBlock)
{
    monitor.framesPerCallback = 48000;
    runBlocks (10, 512, 0.5);
    EXPECT_GT (monitor.smoothedLoad, 0.0);
    // Ten 512-frame blocks stay below the 48000-frame interval, so nothing has been sent yet.
    EXPECT_EQ (monitor.framesSinceReport, 5120u);

    monitor.framesPerCallback = 0;
    // The first block after the interval drops to 0 clears both the load and the frame count.
    runBlock (512, 0.5);
    EXPECT_EQ (monitor.smoothedLoad, 0.0);
    EXPECT_EQ (monitor.framesSinceReport, 0u);
    EXPECT_TRUE (sent.empty());
}

TEST_F (MonitorFixture, IntervalIsReadOncePerBlock)
{
    // startBlock sees 0, so the whole block is skipped even though endBlock sees 512.
    monitor.framesPerCallback = 0;
    monitor.startBlock (now);
    monitor.framesPerCallback = 512;
    monitor.endBlock (512, now + std::chrono::milliseconds (5));
    EXPECT_EQ (monitor.smoothedLoad, 0.0);
    EXPECT_TRUE (sent.empty());

    // Here startBlock sees 512, so the block is measured and reported even though the interval is
    // 0 at endBlock; 5333333 ns over 512 frames at 48000 Hz is a load of 0.5, smoothed from 0 to
    // 0.05.
    monitor.framesPerCallback = 512;
    monitor.startBlock (now);
    monitor.framesPerCallback = 0;
    monitor.endBlock (512, now + std::chrono::nanoseconds (5333333));
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_NEAR (sent[0].level, 0.05, 0.001);
}

TEST_F (MonitorFixture, PrepareRestartsSmoothingAndCounting)
{
    monitor.framesPerCallback = 48000;
    runBlocks (10, 512, 0.5);
    // Besides resetting, prepare recomputes secondsPerFrame from the new rate.
    monitor.prepare (96000.0);
    EXPECT_EQ (monitor.smoothedLoad, 0.0);
    EXPECT_EQ (monitor.framesSinceReport, 0u);
    EXPECT_EQ (monitor.secondsPerFrame, 1.0 / 96000.0);
}

TEST_F (MonitorFixture, DueReportWithoutCallbackStillUpdatesTheMonitor)
{
    // With no callback, the due report still updates reportsSinceSend and lastSentLevel as if the
    // level had been sent.
    monitor.onCPULevel = nullptr;
    monitor.framesPerCallback = 512;
    runBlock (512, 0.5);
    EXPECT_EQ (monitor.reportsSinceSend, 0u);
    EXPECT_NEAR (monitor.lastSentLevel, 0.05, 0.001);
}

// Blocks the load cannot be measured against must not poison the smoothed
// load with an infinity or NaN.
TEST_F (MonitorFixture, ZeroFrameBlocksAreNotMeasured)
{
    // Two 512-frame blocks are needed to reach the 1024-frame interval.
    monitor.framesPerCallback = 1024;
    runBlock (512, 0.5);
    auto before = monitor.smoothedLoad;

    monitor.startBlock (now);
    now += std::chrono::milliseconds (3);
    // This block spans 3 ms but has zero frames, so there is no real-time length to divide by.
    monitor.endBlock (0, now);

    EXPECT_EQ (monitor.smoothedLoad, before);
    // The zero-frame block adds neither load nor frames.
    EXPECT_EQ (monitor.framesSinceReport, 512u);

    runBlock (512, 0.5);
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_TRUE (std::isfinite (sent[0].level));
    // The second real block smooths 0.05 toward 0.5, giving 0.05 + 0.1 * 0.45 = 0.095, and brings
    // the count to 1024, which makes the report due.
    EXPECT_NEAR (sent[0].level, 0.095, 0.001);
}

TEST (CPUMonitor, WithoutASampleRateNothingIsMeasured)
{
    // Zero, negative, NaN and infinite rates are all expected to give secondsPerFrame 0, and no
    // block is then measured or reported.
    for (double rate : { 0.0, -44100.0, std::nan (""), std::numeric_limits<double>::infinity() })
    {
        trel::CPUMonitor monitor;
        monitor.prepare (rate);
        int calls = 0;
        monitor.onCPULevel = [&] (float) { ++calls; };
        monitor.framesPerCallback = 1;

        Clock::time_point t {};
        monitor.startBlock (t);
        monitor.endBlock (512, t + std::chrono::milliseconds (1));

        EXPECT_EQ (monitor.secondsPerFrame, 0.0) << rate;
        EXPECT_EQ (monitor.smoothedLoad, 0.0) << rate;
        EXPECT_EQ (calls, 0) << rate;
    }
}

TEST (CPUMonitor, RealClockGivesAFiniteLoad)
{
    trel::CPUMonitor monitor;
    monitor.prepare (48000.0);
    monitor.framesPerCallback = 512;
    float level = -1;
    monitor.onCPULevel = [&] (float l) { level = l; };

    // Without a time point, startBlock and endBlock read the real clock.
    monitor.startBlock();
    monitor.endBlock (512);

    EXPECT_TRUE (std::isfinite (monitor.smoothedLoad));
    EXPECT_GE (monitor.smoothedLoad, 0.0);
    EXPECT_EQ (monitor.framesSinceReport, 0u);
    // Whether a level is sent depends on how long the real block took, so both an untouched -1 and
    // any finite level pass.
    EXPECT_TRUE (level == -1 || std::isfinite (level));
}

} // namespace
