// A knob held on the editor's page while the host sets its parameter (an
// automation lane, a control surface): the knob keeps to the user's hand while
// it is held, and once let go it shows the parameter's current value, the one
// the host and get_value have, without any further change to prompt it.
//
// The wrapper lives in this process around a processor the test can reach, so
// the page's own script can press, move and release the knob and be asked what
// it shows; the editor is opened and embedded through the gui extension alone,
// and the host's change arrives as a parameter event of a process call.

#include "clap_host/gui/support/editor_under_test.h"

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
            ASSERT_NO_FATAL_FAILURE (e.makeActive (256));
            ASSERT_NO_FATAL_FAILURE (e.openEditor ([this] (const std::function<bool()>& condition,
                                                           std::chrono::milliseconds limit)
            {
                return runHostLoopUntil (condition, limit);
            }));

            ASSERT_TRUE (e.probe->waitForKnobs()) << "the page never showed its knobs";
        }

        void TearDown() override
        {
            e.probe.reset();

            if (e.instance != nullptr && e.editorOpen)
                e.gui->destroy (e.instance->plugin);

            if (e.instance != nullptr)
                runHostLoopUntil ([] { return false; }, std::chrono::milliseconds (100));

            e.instance.reset();
        }

        // The limit only stops a broken build from hanging; nothing is timed.
        bool runHostLoopUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (! condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;

                e.host.runMainLoop (e.instance->plugin, 10);
            }

            return true;
        }

        /// The page's script about the knob with this id (as `knob`).
        static std::string aboutKnob (const std::string& id, const std::string& script)
        {
            return "(() => { const knob = window.veltaneDeepQuery ('rotary-knob').find ((k) => k.id === '"
                   + id + "'); return " + script + "; })()";
        }

        std::string onKnob (const std::string& id, const std::string& script)
        {
            return e.probe->evaluate (aboutKnob (id, script)).value_or ("(no answer)");
        }

        /// Waits until the page's script about the knob gives `expected`.
        bool waitForKnob (const std::string& id, const std::string& script, const std::string& expected)
        {
            return e.probe->waitFor (aboutKnob (id, script), expected, std::chrono::seconds (60));
        }

        /// The host's change, as a parameter event of a block.
        void hostSets (clap_id id, double normalised)
        {
            InputEvents events;
            events.addParamValue (0, id, normalised);
            std::vector<float> in (64, 0.0f), outL (64), outR (64);
            EXPECT_EQ (e.instance->process (in.data(), in.data(), outL.data(), outR.data(), 64, &events),
                       CLAP_PROCESS_CONTINUE);
        }

        double hostValue (clap_id id)
        {
            double v = NAN;
            EXPECT_TRUE (e.params->get_value (e.instance->plugin, id, &v));
            return v;
        }

        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        EditorUnderTest e;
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
