// An offline bounce with the editor open, as a host drives veltane-clap: a
// render thread calls process back to back, every block carrying a new value
// for every parameter, while the host's main loop runs on this thread. After
// the last block the page's knobs must come to show what the host reads with
// params.get_value, each of them, without any further block to nudge them.
//
// The wrapper lives in this process, around a processor the test can reach,
// so the page's own script can be asked what each knob holds; the editor is
// opened, embedded and driven through the gui extension alone.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"

#include "bench/common/automation_values.h"
#include "clap/clap_processor_wrapper.h"
#include "plugin/support/page_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
        void SetUp() override
        {
            ASSERT_TRUE (window.isOpen()) << "no X display";
            processor = plugin_test::createProcessor().release();
            ASSERT_NE (processor, nullptr);
            auto* wrapper = new ClapProcessorWrapper (host.host(), std::unique_ptr<juce::AudioProcessor> (processor));
            instance = std::make_unique<Instance> (host, wrapper->clapPlugin());
            ASSERT_NE (instance->plugin, nullptr);
            ASSERT_TRUE (instance->activate (44100.0, 1, framesPerBlock));
            params = instance->extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
            gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
            ASSERT_NE (params, nullptr);
            ASSERT_NE (gui, nullptr);
        }

        void TearDown() override
        {
            probe.reset();

            if (instance == nullptr)
                return;

            if (editorOpen)
                gui->destroy (instance->plugin);

            host.runMainLoop (instance->plugin, 100);
            instance.reset();
        }

        // Runs the host's main loop until the condition holds. The limit only
        // stops a broken build from hanging; nothing is timed.
        bool runHostLoopUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (! condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;

                host.runMainLoop (instance->plugin, 10);
            }

            return true;
        }

        void openEditor()
        {
            clap_window_t parent {};
            parent.api = CLAP_WINDOW_API_X11;
            parent.x11 = window.id();
            ASSERT_TRUE (gui->create (instance->plugin, CLAP_WINDOW_API_X11, false));
            editorOpen = true;
            ASSERT_TRUE (gui->set_parent (instance->plugin, &parent));
            ASSERT_TRUE (gui->show (instance->plugin));

            probe = std::make_unique<plugin_test::PageProbe> (*processor->patch);
            probe->runUntil = [this] (const std::function<bool()>& condition, std::chrono::milliseconds limit)
            {
                return runHostLoopUntil (condition, limit);
            };

            ASSERT_TRUE (probe->waitForKnobs()) << "the page never showed its knobs";
        }

        /// A value for every parameter in each block, blocks back to back on
        /// a thread of their own, while the host's main loop runs here.
        void flood (uint32_t blocks)
        {
            std::vector<clap_param_info_t> infos (params->count (instance->plugin));

            for (uint32_t i = 0; i < infos.size(); ++i)
                ASSERT_TRUE (params->get_info (instance->plugin, i, &infos[i]));

            std::atomic<bool> done { false };

            std::thread render ([&]
            {
                std::vector<float> in (framesPerBlock), outL (framesPerBlock), outR (framesPerBlock);
                InputEvents events;

                for (uint32_t f = 0; f < framesPerBlock; ++f)
                    in[f] = 0.25f * std::sin (0.01f * static_cast<float> (f));

                for (uint32_t b = 0; b < blocks; ++b)
                {
                    events.clear();
                    veltane::bench::addValuesForBlock (events, infos, b);
                    instance->process (in.data(), in.data(), outL.data(), outR.data(), framesPerBlock, &events);
                }

                done = true;
            });

            runHostLoopUntil ([&] { return done.load(); }, std::chrono::minutes (10));
            render.join();
        }

        /// Each knob's id with the value the page gave it, the value it shows
        /// (snapped to its step), its range and step, as the page's script
        /// reads them.
        struct Knob { double given = NAN, shown = NAN, min = 0, max = 1, step = 0; };

        std::map<std::string, Knob> knobsInThePage()
        {
            auto text = probe->evaluate ("window.veltaneDeepQuery ('rotary-knob').map ((k) => [k.id,"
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

        /// What differs between the page and get_value, a line per parameter
        /// (empty when they agree).
        std::string differences()
        {
            const auto knobs = knobsInThePage();
            std::string lines;

            for (uint32_t i = 0; i < params->count (instance->plugin); ++i)
            {
                clap_param_info_t info {};
                double hostValue = NAN;
                EXPECT_TRUE (params->get_info (instance->plugin, i, &info));
                EXPECT_TRUE (params->get_value (instance->plugin, info.id, &hostValue));

                std::string id;

                for (auto* p : processor->getParameters())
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

        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        X11HostWindow window;
        TestHost host;
        plugin_test::VeltanePlugin* processor = nullptr;
        std::unique_ptr<Instance> instance;
        const clap_plugin_params_t* params = nullptr;
        const clap_plugin_gui_t* gui = nullptr;
        bool editorOpen = false;
        std::unique_ptr<plugin_test::PageProbe> probe;
    };
}

TEST_F (PageAfterFloodTest, ThePageComesToShowEveryValueGetValueGives)
{
    ASSERT_NO_FATAL_FAILURE (openEditor());
    ASSERT_NO_FATAL_FAILURE (flood (floodBlocks));

    // No block after the last one: the page must get there on what it was sent.
    std::string lastDifferences;
    const bool agreed = runHostLoopUntil ([&]
    {
        lastDifferences = differences();
        return lastDifferences.empty();
    }, std::chrono::seconds (60));

    EXPECT_TRUE (agreed) << "after " << floodBlocks << " blocks the page still differs from get_value:\n" << lastDifferences;
}
