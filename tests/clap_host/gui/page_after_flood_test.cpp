// An offline bounce with the editor open, as a host drives veltane-clap: a
// render thread calls process back to back, every block carrying a new value
// for every parameter, while the host's main loop runs on this thread. After
// the last block the page's knobs must come to show what the host reads with
// params.get_value, each of them, without any further block to nudge them;
// with one editor, and with several whose pages take turns, one of them
// stalled by a long script of its own from half way through the render until
// after its end, while what waits for that page stays bounded.
//
// Each wrapper lives in this process, around a processor the test can reach,
// so the page's own script can be asked what each knob holds; the editors are
// opened, embedded and driven through the gui extension alone.

#include "clap_host/gui/support/editor_under_test.h"

#include "bench/common/automation_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace clap_test;

namespace
{
    // At 256 frames, some four minutes of audio: about a second of rendering on a
    // quiet machine, as fast as an offline bounce goes.
    constexpr uint32_t floodBlocks = 40000, framesPerBlock = 256;

    struct PageAfterFloodTest : testing::Test
    {
        void TearDown() override
        {
            for (auto& e : editors)
            {
                e->probe.reset();

                if (e->instance != nullptr && e->editorOpen)
                    e->gui->destroy (e->instance->plugin);
            }

            runHostLoopUntil ([] { return false; }, std::chrono::milliseconds (100));

            for (auto& e : editors)
                e->instance.reset();
        }

        void addInstance()
        {
            auto e = std::make_unique<EditorUnderTest>();
            ASSERT_NO_FATAL_FAILURE (e->makeActive (framesPerBlock));
            editors.push_back (std::move (e));
        }

        // Runs every instance's share of the host's main loop in turn until
        // the condition holds. The limit only stops a broken build from
        // hanging; nothing is timed.
        bool runHostLoopUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (! condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;

                for (auto& e : editors)
                    if (e->instance != nullptr)
                        e->host.runMainLoop (e->instance->plugin, std::max (1, 10 / int (editors.size())));
            }

            return true;
        }

        void openEditors()
        {
            for (auto& e : editors)
                ASSERT_NO_FATAL_FAILURE (e->openEditor ([this] (const std::function<bool()>& condition,
                                                                std::chrono::milliseconds limit)
                {
                    return runHostLoopUntil (condition, limit);
                }));

            for (auto& e : editors)
                ASSERT_TRUE (e->probe->waitForKnobs()) << "a page never showed its knobs";
        }

        /// A value for every parameter of every instance in each block, the
        /// same for all of them, blocks back to back on a thread of their own,
        /// while the host's main loop runs here. `halfWay` runs on this
        /// thread once half the blocks are done, and `afterwards` between the
        /// host loop's turns from then until the last block.
        void flood (uint32_t blocks, const std::function<void()>& halfWay = nullptr,
                    const std::function<void()>& afterwards = nullptr)
        {
            std::atomic<bool> done { false };
            std::atomic<uint32_t> blocksDone { 0 };

            std::thread render ([&]
            {
                std::vector<float> in (framesPerBlock), outL (framesPerBlock), outR (framesPerBlock);
                InputEvents events;

                for (uint32_t f = 0; f < framesPerBlock; ++f)
                    in[f] = 0.25f * std::sin (0.01f * static_cast<float> (f));

                for (uint32_t b = 0; b < blocks; ++b)
                {
                    for (auto& e : editors)
                    {
                        events.clear();
                        veltane::bench::addValuesForBlock (events, e->infos, b);
                        e->instance->process (in.data(), in.data(), outL.data(), outR.data(), framesPerBlock, &events);
                    }

                    blocksDone = b + 1;
                }

                done = true;
            });

            if (halfWay != nullptr)
            {
                runHostLoopUntil ([&] { return blocksDone.load() >= blocks / 2; }, std::chrono::minutes (10));
                halfWay();
            }

            runHostLoopUntil ([&]
            {
                if (afterwards != nullptr && halfWay != nullptr)
                    afterwards();

                return done.load();
            }, std::chrono::minutes (10));
            render.join();
        }

        /// Each knob's id with the value the page gave it, the value it shows
        /// (snapped to its step), its range and step, as the page's script
        /// reads them.
        struct Knob { double given = NAN, shown = NAN, min = 0, max = 1, step = 0; };

        std::map<std::string, Knob> knobsInThePage (EditorUnderTest& e)
        {
            auto text = e.probe->evaluate ("window.veltaneDeepQuery ('rotary-knob').map ((k) => [k.id,"
                                           " Number (k.getAttribute ('value')), k.value,"
                                           " ...['min', 'max', 'step'].map ((a) => Number (k.getAttribute (a)))])"
                                           ".flat().join (' ')", std::chrono::seconds (10));
            std::map<std::string, Knob> knobs;

            if (! text || text->size() < 2)
                return knobs;

            std::istringstream in (text->substr (1, text->size() - 2));   // inside the JSON quotes
            std::string id;
            Knob k;

            while (in >> id >> k.given >> k.shown >> k.min >> k.max >> k.step)
                knobs[id] = k;

            return knobs;
        }

        /// What differs between an editor's page and get_value, a line per
        /// parameter (empty when they agree).
        std::string differences (EditorUnderTest& e)
        {
            const auto knobs = knobsInThePage (e);
            std::string lines;

            for (auto& info : e.infos)
            {
                double hostValue = NAN;
                EXPECT_TRUE (e.params->get_value (e.instance->plugin, info.id, &hostValue));

                std::string id;

                for (auto* p : e.processor->getParameters())
                    if (clapId (ClapProcessorWrapper::getParameterIDText (*p).toRawUTF8()) == info.id)
                        id = ClapProcessorWrapper::getParameterIDText (*p).toStdString();

                const auto knob = knobs.find (id);

                if (knob == knobs.end())
                {
                    lines += std::string (info.name) + ": no knob in the page\n";
                    continue;
                }

                // Where in its range each side has the parameter: the page is
                // given the value itself (a float), and shows it snapped to the
                // knob's step.
                const auto& k = knob->second;
                const auto proportion = [] (double v, double min, double max) { return (v - min) / (max - min); };
                const auto host = proportion (hostValue, info.min_value, info.max_value);
                const auto given = proportion (k.given, k.min, k.max), shown = proportion (k.shown, k.min, k.max);

                if (! (std::abs (given - host) <= 1e-5 && std::abs (shown - host) <= (k.step / 2 + 0.01) / (k.max - k.min)))
                    lines += id + ": the page has " + std::to_string (k.given) + " (shows " + std::to_string (k.shown)
                           + ") of " + std::to_string (k.min) + " to " + std::to_string (k.max)
                           + ", get_value " + std::to_string (hostValue) + " of " + std::to_string (info.min_value)
                           + " to " + std::to_string (info.max_value) + "\n";
            }

            return lines;
        }

        /// Runs the host's loop until every page agrees with get_value; false
        /// (with what still differs) when they do not within the limit.
        void expectEveryPageToAgree (uint32_t blocks)
        {
            std::string lastDifferences;
            const auto floodEnded = std::chrono::steady_clock::now();
            const bool agreed = runHostLoopUntil ([&]
            {
                lastDifferences.clear();

                for (size_t i = 0; i < editors.size(); ++i)
                    if (auto d = differences (*editors[i]); ! d.empty())
                        lastDifferences += "editor " + std::to_string (i + 1) + ":\n" + d;

                return lastDifferences.empty();
            }, std::chrono::seconds (60));

            std::printf ("every page agreed with get_value %lld ms after the last block\n",
                         static_cast<long long> (std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - floodEnded).count()));
            EXPECT_TRUE (agreed) << "after " << blocks << " blocks a page still differs from get_value:\n" << lastDifferences;
        }

        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        std::vector<std::unique_ptr<EditorUnderTest>> editors;
    };
}

TEST_F (PageAfterFloodTest, ThePageComesToShowEveryValueGetValueGives)
{
    ASSERT_NO_FATAL_FAILURE (addInstance());
    ASSERT_NO_FATAL_FAILURE (openEditors());
    ASSERT_NO_FATAL_FAILURE (flood (floodBlocks));

    // No block after the last one: the page must get there on what it was sent.
    expectEveryPageToAgree (floodBlocks);
}

TEST_F (PageAfterFloodTest, EveryPageOfSeveralComesToTheLastValuesAlsoWhenOneStalls)
{
    constexpr int numEditors = 6;
    constexpr uint32_t blocks = floodBlocks / numEditors;

    for (int i = 0; i < numEditors; ++i)
        ASSERT_NO_FATAL_FAILURE (addInstance());

    ASSERT_NO_FATAL_FAILURE (openEditors());

    // Half way through the render one page runs a script of its own for four
    // seconds: the evaluations of the values on their way to it wait behind
    // it, beyond the time the view waits for one, and the last values must
    // still reach it (and every other page) after the render's last block.
    // Meanwhile the values for it keep coming, each replacing the one before
    // for its knob: what waits for the page must stay a few entries per knob,
    // not one for every value that came (of a flood, thousands a second).
    auto& stalled = *editors[numEditors / 2]->probe->view;
    size_t mostWaitingEntries = 0;

    ASSERT_NO_FATAL_FAILURE (flood (blocks, [&]
    {
        stalled.webView->evaluateJavascript ("{ const start = Date.now(); while (Date.now() - start < 4000); }");
    }, [&]
    {
        mostWaitingEntries = std::max (mostWaitingEntries, stalled.getNumberOfWaitingEntries());
    }));

    expectEveryPageToAgree (blocks);

    // Eight knobs' values, a few other messages, and what the list keeps of
    // replaced values before it is compacted.
    EXPECT_LE (mostWaitingEntries, 256u) << "what waits for a stalled page grows with every value sent";
}
