// The wrapper in this process, around a processor the test can reach: changes
// made on the processor's side (as the editor makes them) must reach the host
// as gesture and value events through the process call, in their order, while
// changes that came from the host are not sent back; the host's state is
// marked dirty only by changes of what a save writes besides those values.

#include "clap_host/support/test_host.h"

#include "clap/clap_processor_wrapper.h"
#include "kit/json.h"
#include "patch/support/view_fixture.h"
#include "plugin/support/plugin_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace clap_test;

namespace
{
    struct WrapperAutomationTest : testing::Test
    {
        void SetUp() override
        {
            processor = createPluginFilter();
            ASSERT_NE (processor, nullptr);
            auto* wrapper = new ClapProcessorWrapper (host.host(), std::unique_ptr<juce::AudioProcessor> (processor));
            instance = std::make_unique<Instance> (host, wrapper->clapPlugin());
            ASSERT_NE (instance->plugin, nullptr);
            ASSERT_TRUE (instance->activate());
        }

        OutputEvents processBlock (const InputEvents* in = nullptr)
        {
            OutputEvents out;
            std::vector<float> l (64, 0.1f), r (64, 0.1f);
            EXPECT_EQ (instance->process (l.data(), r.data(), l.data(), r.data(), 64, in, &out), CLAP_PROCESS_CONTINUE);
            return out;
        }

        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        TestHost host;
        juce::AudioProcessor* processor = nullptr;
        std::unique_ptr<Instance> instance;
    };
}

TEST_F (WrapperAutomationTest, EditorGestureReachesTheHostInOrder)
{
    auto* drive = processor->getParameters()[0];
    const int flushesBefore = host.requestFlushCount();

    drive->beginChangeGesture();
    drive->setValueNotifyingHost (0.75f);
    drive->endChangeGesture();

    EXPECT_GE (host.requestFlushCount(), flushesBefore + 3);

    auto out = processBlock();
    ASSERT_GE (out.events.size(), 3u);

    const auto id = clapId ("drive");
    EXPECT_EQ (out.events.front().header.type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ (out.events.front().header.size, sizeof (clap_event_param_gesture_t));
    EXPECT_EQ (out.events.front().paramId, id);
    EXPECT_EQ (out.events.back().header.type, CLAP_EVENT_PARAM_GESTURE_END);
    EXPECT_EQ (out.events.back().paramId, id);

    for (size_t i = 1; i + 1 < out.events.size(); ++i)
    {
        auto& e = out.events[i];
        EXPECT_EQ (e.header.type, CLAP_EVENT_PARAM_VALUE);
        EXPECT_EQ (e.header.size, sizeof (clap_event_param_value_t));
        EXPECT_EQ (e.header.time, 0u);
        EXPECT_EQ (e.header.space_id, CLAP_CORE_EVENT_SPACE_ID);
        EXPECT_EQ (e.paramId, id);
        EXPECT_DOUBLE_EQ (e.value, 0.75);
        EXPECT_EQ (e.noteId, -1);
        EXPECT_EQ (e.portIndex, -1);
        EXPECT_EQ (e.channel, -1);
        EXPECT_EQ (e.key, -1);
    }

    // Drained: the next block pushes nothing.
    EXPECT_TRUE (processBlock().events.empty());
}

TEST_F (WrapperAutomationTest, HostChangesAreNotSentBack)
{
    InputEvents in;
    in.addParamValue (0, clapId ("tone"), 0.25);
    in.addParamValue (0, clapId ("noise"), 1.0);

    EXPECT_TRUE (processBlock (&in).events.empty());
    EXPECT_TRUE (processBlock().events.empty());
    EXPECT_FLOAT_EQ (processor->getParameters()[7]->getValue(), 0.25f);
    EXPECT_FLOAT_EQ (processor->getParameters()[6]->getValue(), 1.0f);
    EXPECT_EQ (host.requestFlushCount(), 0);
}

TEST_F (WrapperAutomationTest, MarksTheHostStateDirtyOnlyWhenWhatASaveWritesChanges)
{
    // Parameter values reach the host as parameter events; the host's state is
    // dirty only when the rest of what a save writes differs from what the host
    // last saved or loaded. Each action is counted once the notices it causes
    // have reached the main thread.
    auto* plugin = dynamic_cast<plugin_test::VeltanePlugin*> (processor);
    ASSERT_NE (plugin, nullptr);
    viewtest::RecordingView page (*plugin->patch);

    auto fromPage = [&] (std::string_view message)
    {
        plugin->patch->handleClientMessage (page, kit::json::parse (message));
    };

    auto settle = [&] { host.runMainLoop (instance->plugin, 100); };

    std::vector<uint8_t> saved;
    ASSERT_TRUE (instance->save (saved));

    struct Case { const char* name; std::function<void()> action; int marks; };

    const Case cases[] =
    {
        { "creation and activation", [] {}, 0 },
        { "a load", [&] { EXPECT_TRUE (instance->load (saved)); }, 0 },
        { "the same load again", [&] { EXPECT_TRUE (instance->load (saved)); }, 0 },
        { "activation at another rate", [&] { instance->deactivate(); EXPECT_TRUE (instance->activate (48000.0)); }, 0 },
        { "a host parameter change", [&]
          {
              InputEvents in;
              in.addParamValue (0, clapId ("drive"), 0.5);
              processBlock (&in);
          }, 0 },
        { "a parameter change in the page", [&] { fromPage (R"({"type": "send_value", "id": "tone", "value": 12000})"); }, 0 },
        { "a stored value set in the page", [&] { fromPage (R"({"type": "send_state_value", "key": "theme", "value": "dark"})"); }, 1 },
        { "the same stored value again", [&] { fromPage (R"({"type": "send_state_value", "key": "theme", "value": "dark"})"); }, 0 },
        { "activation at another rate while modified", [&] { instance->deactivate(); EXPECT_TRUE (instance->activate (44100.0)); }, 0 },
        { "a save, then activation at another rate", [&]
          {
              EXPECT_TRUE (instance->save (saved));
              instance->deactivate();
              EXPECT_TRUE (instance->activate (96000.0));
          }, 0 },
        { "the stored values cleared in the page", [&] { fromPage (R"({"type": "clear_all_state_values"})"); }, 1 },
        { "the patch unloaded from the page", [&] { fromPage (R"({"type": "unload"})"); }, 1 },
        { "loading the saved state", [&] { EXPECT_TRUE (instance->load (saved)); }, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int before = host.markDirtyCount();
        c.action();
        settle();
        EXPECT_EQ (host.markDirtyCount() - before, c.marks);
    }

    // The load brought the saved stored value back.
    std::vector<uint8_t> now;
    ASSERT_TRUE (instance->save (now));
    EXPECT_EQ (now, saved);
}

TEST_F (WrapperAutomationTest, AsksForRescansOnlyOfChangesTheHostDidNotMakeItself)
{
    // A host that compares the values it keeps with get_value at a value
    // rescan takes each difference for a change of the plug-in's own: a rescan
    // of values the host itself loaded, or of a rebuild that changed nothing it
    // sees, would mark its session modified.
    auto* plugin = dynamic_cast<plugin_test::VeltanePlugin*> (processor);
    ASSERT_NE (plugin, nullptr);
    viewtest::RecordingView page (*plugin->patch);

    auto settle = [&] { host.runMainLoop (instance->plugin, 100); };

    std::vector<uint8_t> defaults, changed;
    ASSERT_TRUE (instance->save (defaults));

    {
        InputEvents in;
        in.addParamValue (0, clapId ("drive"), 0.5);
        in.addParamValue (0, clapId ("noise"), 0.75);
        processBlock (&in);
        ASSERT_TRUE (instance->save (changed));
        ASSERT_TRUE (instance->load (defaults));
    }

    settle();

    struct Case { const char* name; std::function<void()> action; std::vector<clap_param_rescan_flags> rescans; };

    const Case cases[] =
    {
        { "a load of other values", [&] { EXPECT_TRUE (instance->load (changed)); }, {} },
        { "the same load again", [&] { EXPECT_TRUE (instance->load (changed)); }, {} },
        { "a load back to the defaults", [&] { EXPECT_TRUE (instance->load (defaults)); }, {} },
        { "activation at another rate", [&] { instance->deactivate(); EXPECT_TRUE (instance->activate (48000.0)); }, {} },
        { "a rebuild of the same patch", [&] { plugin->patch->rebuild (true); }, {} },
        { "a host parameter change", [&]
          {
              InputEvents in;
              in.addParamValue (0, clapId ("tone"), 0.5);
              processBlock (&in);
          }, {} },
        { "a parameter change in the page", [&]
          {
              plugin->patch->handleClientMessage (page, kit::json::parse (R"({"type": "send_value", "id": "drive", "value": 3})"));
          }, {} },
        { "values changed by the processor itself", [&]
          {
              processor->updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true));
          }, { CLAP_PARAM_RESCAN_VALUES } },
        { "parameter information changed", [&]
          {
              processor->updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged (true));
          }, { CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO } },
        { "both", [&]
          {
              processor->updateHostDisplay (juce::AudioProcessorListener::ChangeDetails()
                                              .withParameterInfoChanged (true).withProgramChanged (true));
          }, { CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto before = host.rescans().size();
        c.action();
        settle();
        const auto all = host.rescans();
        EXPECT_EQ (std::vector<clap_param_rescan_flags> (all.begin() + static_cast<std::ptrdiff_t> (before), all.end()), c.rescans);
    }

    // The loads and the rebuild sent no value events either: the host reads
    // loaded values itself, and a rebuild changed none.
    InputEvents none;
    for (auto& e : processBlock (&none).events)
        EXPECT_NE (e.paramId, clapId ("noise")) << "type " << e.header.type;
}

TEST_F (WrapperAutomationTest, FloodsOfChangesWhileNothingIsProcessedEndOnTheNewestValues)
{
    // More changes than the processor's queue holds arrive while the plug-in is
    // not processing: from the host (flushes of 8 values) or from the page (a
    // knob dragged, one "send_value" per step). The newest value of each
    // parameter is what get_value, the page and the host end on, and what the
    // processor plays with once processing resumes: it plays exactly like one
    // that was given only those values, the same way.
    struct Spec { const char* id; float min, max; };
    const Spec specs[] = { { "drive", 0, 24 }, { "outGain", -24, 6 }, { "wowRate", 0.1f, 5 }, { "wowDepth", 0, 1 },
                           { "flutterRate", 5, 50 }, { "flutterDepth", 0, 1 }, { "noise", 0, 1 }, { "tone", 400, 20000 } };

    struct Subject
    {
        plugin_test::VeltanePlugin* processor = nullptr;
        std::unique_ptr<Instance> instance;
        std::unique_ptr<viewtest::RecordingView> page;
        std::vector<OutputEvents::Event> toHost;   // everything its flushes gave the host
    };

    auto makeSubject = [this]
    {
        Subject s;
        auto* created = createPluginFilter();
        s.processor = dynamic_cast<plugin_test::VeltanePlugin*> (created);
        auto* wrapper = new ClapProcessorWrapper (host.host(), std::unique_ptr<juce::AudioProcessor> (created));
        s.instance = std::make_unique<Instance> (host, wrapper->clapPlugin());
        s.page = std::make_unique<viewtest::RecordingView> (*s.processor->patch);
        return s;
    };

    auto playBlocks = [] (Instance& target)
    {
        std::vector<float> played;

        for (int b = 0; b < 20; ++b)
        {
            std::vector<float> l (256), r (256);

            for (size_t f = 0; f < l.size(); ++f)
            {
                l[f] = 0.5f * std::sin (0.0313f * static_cast<float> (b * 256 + static_cast<int> (f)));
                r[f] = -l[f];
            }

            EXPECT_EQ (target.process (l.data(), r.data(), l.data(), r.data(), 256), CLAP_PROCESS_CONTINUE);
            played.insert (played.end(), l.begin(), l.end());
            played.insert (played.end(), r.begin(), r.end());
        }

        return played;
    };

    constexpr int rounds = 600;   // 4800 changes: the queue holds 4095

    struct Case { const char* name; bool fromPage; int offset; };

    for (auto c : { Case { "the host", false, 0 }, Case { "the page", true, 31 } })
    {
        SCOPED_TRACE (c.name);

        auto valueOf = [&] (int round, size_t param)
        {
            return static_cast<float> (((round + c.offset) * 7 + static_cast<int> (param) * 13) % 97) / 96.0f;
        };

        // A flush as the host calls it, keeping what it gives the host.
        auto flush = [] (Subject& s, const InputEvents& in)
        {
            OutputEvents out;
            s.instance->extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->flush (s.instance->plugin, in.list(), out.list());
            s.toHost.insert (s.toHost.end(), out.events.begin(), out.events.end());
        };

        // One value for every parameter, from the host or from the page.
        auto sendRound = [&] (Subject& s, int round)
        {
            InputEvents in;

            for (size_t j = 0; j < std::size (specs); ++j)
            {
                if (c.fromPage)
                    s.processor->patch->handleClientMessage (*s.page, kit::json::parse (
                        R"({"type": "send_value", "id": ")" + std::string (specs[j].id) + R"(", "value": )"
                          + std::to_string (specs[j].min + valueOf (round, j) * (specs[j].max - specs[j].min)) + "}"));
                else
                    in.addParamValue (0, clapId (specs[j].id), valueOf (round, j));
            }

            flush (s, in);
        };

        auto subject = makeSubject(), reference = makeSubject();
        ASSERT_NE (subject.processor, nullptr);
        ASSERT_NE (reference.processor, nullptr);

        for (int round = 0; round < rounds; ++round)
            sendRound (subject, round);

        sendRound (reference, rounds - 1);

        // What the page is shown: its messages arrive through the main loop,
        // which runs until the page shows the newest values (or a deadline far
        // beyond what a busy machine needs has passed).
        auto pageShows = [&]
        {
            std::map<std::string, float> shown;

            for (auto& m : subject.page->received)
            {
                if (m.type != "param_value")
                    continue;

                auto message = kit::json::parse (m.json);
                shown[std::string (message["endpointID"].getString())] = message["value"].get<float>();
            }

            return shown;
        };

        auto newestOnThePage = [&] (size_t j)
        {
            return specs[j].min + valueOf (rounds - 1, j) * (specs[j].max - specs[j].min);
        };

        auto showsTheNewest = [&]
        {
            auto shown = pageShows();

            for (size_t j = 0; j < std::size (specs); ++j)
                if (std::abs (shown[specs[j].id] - newestOnThePage (j)) > 1e-5f * (specs[j].max - specs[j].min))
                    return false;

            return true;
        };

        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
             ! showsTheNewest() && std::chrono::steady_clock::now() < deadline;)
            host.runMainLoop (subject.instance->plugin, 20);

        auto shown = pageShows();

        // What the host is told.
        flush (subject, InputEvents());

        std::map<clap_id, double> sentToHost;

        for (auto& e : subject.toHost)
            if (e.header.type == CLAP_EVENT_PARAM_VALUE)
                sentToHost[e.paramId] = e.value;

        for (size_t j = 0; j < std::size (specs); ++j)
        {
            SCOPED_TRACE (specs[j].id);
            const float newest = valueOf (rounds - 1, j);
            const float range = specs[j].max - specs[j].min;
            EXPECT_NEAR (subject.instance->paramValue (clapId (specs[j].id)), newest, 1e-5);
            EXPECT_NEAR (shown[specs[j].id], newestOnThePage (j), 1e-5 * range);

            // The host hears the page's changes, never its own.
            if (c.fromPage)
                EXPECT_NEAR (sentToHost[clapId (specs[j].id)], newest, 1e-5);
            else
                EXPECT_EQ (sentToHost.count (clapId (specs[j].id)), 0u);
        }

        ASSERT_TRUE (subject.instance->activate());
        ASSERT_TRUE (reference.instance->activate());
        EXPECT_TRUE (playBlocks (*subject.instance) == playBlocks (*reference.instance));
    }
}

TEST_F (WrapperAutomationTest, TheHostAndThePageEndOnTheValueThePluginHasWhenBothChangeItAtOnce)
{
    // The host automates a parameter on its audio thread while the page drags
    // the same knob on the main thread, round after round. Whatever order the
    // two changes land in, the value the host believes the parameter has (its
    // own last value, unless the plug-in told it of a later one) is the value
    // get_value gives, and so is what the page shows.
    auto* veltane = dynamic_cast<plugin_test::VeltanePlugin*> (processor);
    ASSERT_NE (veltane, nullptr);
    viewtest::RecordingView page (*veltane->patch);

    const auto id = clapId ("drive");
    constexpr int rounds = 800;

    auto hostValueOf = [] (int round) { return static_cast<double> ((round * 7) % 48) / 96.0; };          // 0 to 0.49
    auto pageValueOf = [] (int round) { return 12.0 + static_cast<double> ((round * 5) % 48) / 4.0; };    // 12 to 23.75 dB

    // The audio thread's steps: 2r is round r's block with the host's value,
    // 2r + 1 a block without input events, which brings whatever the page's
    // change left for the host.
    std::atomic<int> step { -1 }, stepDone { -1 };
    std::atomic<bool> stop { false };
    double believed = 0;   // the audio thread's; read here once its step is done

    std::thread audio ([&]
    {
        for (int s = 0; ; ++s)
        {
            while (step.load() < s && ! stop.load())
                std::this_thread::yield();

            if (stop.load())
                return;

            InputEvents in;

            if (s % 2 == 0)
            {
                in.addParamValue (0, id, hostValueOf (s / 2));
                believed = hostValueOf (s / 2);
            }

            for (auto& e : processBlock (&in).events)
                if (e.header.type == CLAP_EVENT_PARAM_VALUE && e.paramId == id)
                    believed = e.value;

            stepDone.store (s);
        }
    });

    auto runStep = [&] (int s)
    {
        step.store (s);

        while (stepDone.load() < s)
            std::this_thread::yield();
    };

    int wrongForTheHost = 0, wrongOnThePage = 0;

    for (int r = 0; r < rounds; ++r)
    {
        step.store (2 * r);
        veltane->patch->handleClientMessage (page, kit::json::parse (
            R"({"type": "send_value", "id": "drive", "value": )" + std::to_string (pageValueOf (r)) + "}"));

        runStep (2 * r);
        runStep (2 * r + 1);

        const double actual = instance->paramValue (id);

        if (std::abs (believed - actual) > 1e-6 && ++wrongForTheHost <= 3)
            ADD_FAILURE() << "round " << r << ": the host believes " << believed << ", get_value gives " << actual
                          << " (the host sent " << hostValueOf (r) << ", the page " << pageValueOf (r) / 24.0 << ")";

        // The page is told through the main loop; it must end on the same value.
        auto lastShown = [&]() -> std::optional<double>
        {
            std::optional<double> shown;

            for (auto& m : page.received)
                if (m.type == "param_value")
                    if (auto message = kit::json::parse (m.json); message["endpointID"].getString() == "drive")
                        shown = message["value"].get<double>();

            return shown;
        };

        const double expectedOnPage = actual * 24.0;

        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
             ! (lastShown() && std::abs (*lastShown() - expectedOnPage) < 1e-4) && std::chrono::steady_clock::now() < deadline;)
            host.runMainLoop (instance->plugin, 1);

        if (! (lastShown() && std::abs (*lastShown() - expectedOnPage) < 1e-4))
            ++wrongOnThePage;

        page.received.clear();
    }

    stop = true;
    audio.join();

    EXPECT_EQ (wrongForTheHost, 0) << "of " << rounds << " rounds";
    EXPECT_EQ (wrongOnThePage, 0) << "of " << rounds << " rounds";
}
