// A knob held on the editor's page while the host sets its parameter (an
// automation lane, a control surface): the knob keeps to the user's hand while
// it is held, and once let go it shows the parameter's current value, the one
// the host and get_value have, without any further change to prompt it.
//
// The wrapper lives in this process around a processor the test can reach, so
// the page's own script can press, move and release the knob and be asked what
// it shows; the editor is opened and embedded through the gui extension alone,
// and the host's change arrives as a parameter event of a process call.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"

#include "clap/clap_processor_wrapper.h"
#include "plugin/support/page_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace clap_test;

namespace
{
    struct HeldKnobTest : testing::Test
    {
        void SetUp() override
        {
            ASSERT_TRUE (window.isOpen()) << "no X display";
            processor = plugin_test::createProcessor().release();
            ASSERT_NE (processor, nullptr);
            auto* wrapper = new ClapProcessorWrapper (host.host(), std::unique_ptr<juce::AudioProcessor> (processor));
            instance = std::make_unique<Instance> (host, wrapper->clapPlugin());
            ASSERT_NE (instance->plugin, nullptr);
            ASSERT_TRUE (instance->activate (44100.0, 1, 256));
            params = instance->extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
            gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
            ASSERT_NE (params, nullptr);
            ASSERT_NE (gui, nullptr);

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

        void TearDown() override
        {
            probe.reset();

            if (instance != nullptr && editorOpen)
                gui->destroy (instance->plugin);

            if (instance != nullptr)
                runHostLoopUntil ([] { return false; }, std::chrono::milliseconds (100));

            instance.reset();
        }

        // The limit only stops a broken build from hanging; nothing is timed.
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

        /// A script run on the knob with this id (as `knob`) in the page.
        std::string onKnob (const std::string& id, const std::string& script)
        {
            return probe->evaluate ("(() => { const knob = window.veltaneDeepQuery ('rotary-knob')"
                                    ".find ((k) => k.id === '" + id + "'); return " + script + "; })()")
                .value_or ("(no answer)");
        }

        /// Waits until the page's expression about the knob gives `expected`.
        bool waitForKnob (const std::string& id, const std::string& script, const std::string& expected)
        {
            return probe->waitFor ("(() => { const knob = window.veltaneDeepQuery ('rotary-knob')"
                                   ".find ((k) => k.id === '" + id + "'); return " + script + "; })()",
                                   expected, std::chrono::seconds (60));
        }

        /// The host's change, as a parameter event of a block.
        void hostSets (clap_id id, double normalised)
        {
            InputEvents events;
            events.addParamValue (0, id, normalised);
            std::vector<float> in (64, 0.0f), outL (64), outR (64);
            EXPECT_EQ (instance->process (in.data(), in.data(), outL.data(), outR.data(), 64, &events),
                       CLAP_PROCESS_CONTINUE);
        }

        double hostValue (clap_id id)
        {
            double v = NAN;
            EXPECT_TRUE (params->get_value (instance->plugin, id, &v));
            return v;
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

    /// The page's test that the knob shows this value.
    std::string near (double value)
    {
        return "(Math.abs (knob.value - (" + std::to_string (value) + ")) < 1e-6)";
    }
}

TEST_F (HeldKnobTest, AfterTheReleaseTheKnobShowsTheValueTheHostSetWhileItWasHeld)
{
    // Each knob is held at its default, moved 10 px up (a twentieth of its
    // range), and the host then sets a value of its own.
    struct Case { const char* id; double min, max, start, dragged, hostNormalised, hostShown; const char* text; };
    const Case cases[] = {
        { "drive",    0.0,   24.0,    6.0,    7.2,  0.75, 18.0,    "18" },
        { "outGain", -24.0,   6.0,    0.0,    1.5,  0.2, -18.0,    "-18" },
        { "tone",    400.0, 20000.0, 8000.0, 8980.0, 0.5, 10200.0, "10200" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        const auto id = clapId (c.id);
        ASSERT_TRUE (waitForKnob (c.id, near (c.start), "true")) << onKnob (c.id, "knob.value");

        onKnob (c.id, "knob.shadowRoot.querySelector ('.knob-area').dispatchEvent (new MouseEvent ('mousedown', "
                      "{ clientY: 300, buttons: 1, bubbles: true, composed: true }))");
        onKnob (c.id, "window.dispatchEvent (new MouseEvent ('mousemove', { clientY: 290, buttons: 1 }))");
        ASSERT_TRUE (waitForKnob (c.id, near (c.dragged), "true")) << onKnob (c.id, "knob.value");

        // The user's value has reached the parameter before the host's comes.
        const auto draggedNormalised = (c.dragged - c.min) / (c.max - c.min);
        ASSERT_TRUE (runHostLoopUntil ([&] { return std::abs (hostValue (id) - draggedNormalised) < 1e-4; },
                                       std::chrono::seconds (60)))
            << "get_value " << hostValue (id) << ", the drag's " << draggedNormalised;

        hostSets (id, c.hostNormalised);

        // The page hears of the host's value, and the held knob does not follow it.
        ASSERT_TRUE (waitForKnob (c.id, "Math.abs (Number (knob.getAttribute ('value')) - (" + std::to_string (c.hostShown)
                                          + ")) < 1e-3", "true"))
            << onKnob (c.id, "knob.getAttribute ('value')");
        EXPECT_EQ (onKnob (c.id, near (c.dragged)), "true") << onKnob (c.id, "knob.value");

        onKnob (c.id, "window.dispatchEvent (new MouseEvent ('mouseup', { buttons: 0 }))");

        EXPECT_TRUE (waitForKnob (c.id, near (c.hostShown), "true"))
            << "after the release the knob shows " << onKnob (c.id, "knob.value") << ", the host has " << c.hostShown;
        EXPECT_NEAR (hostValue (id), c.hostNormalised, 1e-6);
        EXPECT_EQ (onKnob (c.id, "knob.shadowRoot.querySelector ('.value').textContent"),
                   "\"" + std::string (c.text) + "\"");
    }
}
