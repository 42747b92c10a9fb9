#pragma once

// Shared by the processor tests: a processor made the way hosts make it
// (createPluginFilter), JUCE's message loop on the test's main thread, and a
// counter of renderer installs.

#include "patch/patch_renderer.h"
#include "plugin/generated_plugin.h"
#include "plugin/veltane_patch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

// Defined in juce_events without a public declaration in JUCE 7.
namespace juce { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

namespace plugin_test
{
    using VeltanePlugin = trel::plugin::GeneratedPlugin<Veltane>;
    using namespace std::chrono_literals;

    /// The processor as the outer layers get it, cast to its class.
    inline std::unique_ptr<VeltanePlugin> createProcessor()
    {
        std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
        auto* plugin = dynamic_cast<VeltanePlugin*> (processor.get());
        EXPECT_NE (plugin, nullptr);

        if (plugin == nullptr)
            return {};

        processor.release();
        return std::unique_ptr<VeltanePlugin> (plugin);
    }

    /// Runs JUCE's message loop (on the calling thread, which must be the message
    /// thread) until the condition holds. The limit only stops a broken build
    /// from hanging, far above what a slow, busy machine needs; nothing is timed.
    inline bool runMessagesUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            if (! juce::dispatchNextMessageOnSystemQueue (true))
                std::this_thread::sleep_for (1ms);
        }

        return true;
    }

    /// Delivers every message already queued (and those they queue in turn).
    inline void runPendingMessages()
    {
        for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i) {}
    }

    /// Counts the patch's renderer changes; every install makes two (one without a
    /// renderer, one with the new one).
    struct RendererChangeCounter
    {
        explicit RendererChangeCounter (trel::Patch& p) : patch (p), original (p.onRendererChanged)
        {
            patch.onRendererChanged = [this]
            {
                ++calls;
                original();
            };
        }

        ~RendererChangeCounter()    { patch.onRendererChanged = original; }

        int getInstalls() const     { return calls / 2; }

        trel::Patch& patch;
        std::function<void()> original;
        int calls = 0;
    };

    /// Every test that makes a processor needs JUCE's message manager on its thread.
    struct ProcessorTest : testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
    };
}
