// veltane-clap against a host that breaks the rules: malformed process calls
// and events, channel layouts whose inputs must stay untouched, and main-thread
// calls made on other threads. Every case must return (a hang fails the test
// at its deadline), touch nothing outside the host's buffers, leave the host's
// inputs as they were, and be reported in the host's log.

#include "clap_host/support/test_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace clap_test;

namespace
{
    constexpr uint32_t maxFrames = 256;

    /// Every event in its own heap block of exactly the bytes the host gives, so
    /// that a read past what the header claims lands outside it; get() answers
    /// null for the entries that are null.
    class ExactEvents
    {
    public:
        ExactEvents()
        {
            list_.ctx = this;
            list_.size = [] (const clap_input_events_t* l)
            {
                return static_cast<uint32_t> (static_cast<const ExactEvents*> (l->ctx)->events_.size());
            };
            list_.get = [] (const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t*
            {
                auto& self = *static_cast<const ExactEvents*> (l->ctx);
                return i < self.events_.size() ? reinterpret_cast<const clap_event_header_t*> (self.events_[i].get()) : nullptr;
            };
        }

        /// The first `bytes` bytes of a record (at least its header).
        template <typename Record>
        void add (const Record& record, size_t bytes)
        {
            bytes = std::max (bytes, sizeof (clap_event_header_t));
            auto block = std::make_unique<uint8_t[]> (bytes);
            std::memcpy (block.get(), &record, std::min (bytes, sizeof (Record)));
            events_.push_back (std::move (block));
        }

        void addNull()   { events_.push_back (nullptr); }

        const clap_input_events_t* list() const { return &list_; }

    private:
        std::vector<std::unique_ptr<uint8_t[]>> events_;
        clap_input_events_t list_ {};
    };

    clap_event_param_value_t paramValue (clap_id id, double value, uint16_t size = sizeof (clap_event_param_value_t),
                                         void* cookie = nullptr)
    {
        auto e = clap_test::paramValueEvent (0, id, value, cookie);
        e.header.size = size;
        return e;
    }

    clap_event_note_t note (int16_t channel, int16_t key, uint16_t size = sizeof (clap_event_note_t))
    {
        clap_event_note_t e {};
        e.header = { size, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
        e.note_id = -1;
        e.port_index = 0;
        e.channel = channel;
        e.key = key;
        e.velocity = 0.5;
        return e;
    }

    clap_event_midi_sysex_t sysex (const uint8_t* buffer, uint32_t bytes, uint16_t size = sizeof (clap_event_midi_sysex_t))
    {
        clap_event_midi_sysex_t e {};
        e.header = { size, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI_SYSEX, 0 };
        e.port_index = 0;
        e.buffer = buffer;
        e.size = bytes;
        return e;
    }

    /// A channel of `frames` samples between two guard runs that must keep
    /// their pattern; the samples start as a ramp unless told otherwise.
    struct GuardedChannel
    {
        static constexpr size_t guard = 64;
        static constexpr float pattern = -12345.0f;

        explicit GuardedChannel (uint32_t framesToUse, float start = 0.25f)
            : frames (framesToUse), memory (frames + 2 * guard, pattern)
        {
            for (uint32_t i = 0; i < frames; ++i)
                data()[i] = start + 0.001f * static_cast<float> (i % 100);

            original.assign (data(), data() + frames);
        }

        float* data()   { return memory.data() + guard; }

        bool guardsIntact() const
        {
            for (size_t i = 0; i < guard; ++i)
                if (memory[i] != pattern || memory[guard + frames + i] != pattern)
                    return false;

            return true;
        }

        bool unchanged() const    { return std::equal (original.begin(), original.end(), memory.begin() + guard); }

        uint32_t frames;
        std::vector<float> memory;
        std::vector<float> original;
    };

    /// Whether some line of the host's log contains the text.
    size_t countLogLinesContaining (const TestHost& host, const std::string& text)
    {
        size_t n = 0;

        for (auto& line : host.logLines())
            if (line.text.find (text) != std::string::npos)
                ++n;

        return n;
    }

    /// Runs a call on a thread of its own and waits for it at most `seconds`; a
    /// call that does not come back ends the program, since the thread it is
    /// stuck in cannot be recovered.
    template <typename Result>
    Result returnsInTime (const char* what, std::function<Result()> call, int seconds = 30)
    {
        auto task = std::make_shared<std::packaged_task<Result()>> (std::move (call));
        auto result = task->get_future();
        std::thread thread ([task] { (*task)(); });

        if (result.wait_for (std::chrono::seconds (seconds)) != std::future_status::ready)
        {
            ADD_FAILURE() << what << " did not return within " << seconds << " s: the plug-in blocks the host";
            std::fflush (stdout);
            std::_Exit (1);
        }

        thread.join();
        return result.get();
    }

    class MalformedCalls : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_NE (instance.plugin, nullptr);
            ASSERT_TRUE (instance.activate (44100.0, 32, maxFrames));
            params = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
            ASSERT_NE (params, nullptr);
        }

        /// The host's answer to the plug-in's callback request, on the main thread.
        void runMainThreadCallback()
        {
            instance.plugin->on_main_thread (instance.plugin);
        }

        clap_process_status processOnAudioThread (const clap_process_t* p)
        {
            const TestHost::AudioScope audio;
            return instance.plugin->process (instance.plugin, p);
        }

        TestHost host;
        Instance instance { host };
        const clap_plugin_params_t* params = nullptr;
        const uint32_t drive = clapId ("drive");
    };
}

//==============================================================================
TEST_F (MalformedCalls, MalformedProcessCallsAreRefusedOrSkippedAndReported)
{
    // A call is made of two stereo ports of 256 frames with guarded channels;
    // each case breaks one thing. `status` is what process answers; `report`
    // the text the host's log must show once the plug-in's callback ran.
    struct Call
    {
        clap_process_t process {};
        clap_audio_buffer_t in {}, out {};
        float* inputs[2] {};
        float* outputs[2] {};
        ExactEvents events;
        OutputEvents outEvents;
    };

    const uint8_t sysexBytes[] = { 0xf0, 0x7e, 0x00, 0xf7 };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case
    {
        const char* name;
        std::function<void (Call&)> breakIt;
        clap_process_status status;
        const char* report;
        std::optional<double> driveAfter = {};   // the normalised drive value the call leaves
        bool passNull = false;
    };

    const Case cases[] =
    {
        { "no process record", {}, CLAP_PROCESS_ERROR, "null clap_process pointer", {}, true },
        { "null audio_outputs with a count of 1", [] (Call& c) { c.process.audio_outputs = nullptr; },
          CLAP_PROCESS_ERROR, "null audio_inputs or audio_outputs array" },
        { "null audio_inputs with a count of 1", [] (Call& c) { c.process.audio_inputs = nullptr; },
          CLAP_PROCESS_ERROR, "null audio_inputs or audio_outputs array" },
        { "4096 frames against a maximum of 256", [] (Call& c) { c.process.frames_count = 4096; },
          CLAP_PROCESS_ERROR, "frames_count above the max_frames_count" },
        { "65536 frames against a maximum of 256", [] (Call& c) { c.process.frames_count = 65536; },
          CLAP_PROCESS_ERROR, "frames_count above the max_frames_count" },
        { "an output port without 32-bit data", [] (Call& c) { c.out.data32 = nullptr; },
          CLAP_PROCESS_ERROR, "no 32-bit sample buffer" },
        { "an input channel without memory", [] (Call& c) { c.inputs[1] = nullptr; },
          CLAP_PROCESS_ERROR, "no 32-bit sample buffer" },
        { "no input event list", [] (Call& c) { c.process.in_events = nullptr; },
          CLAP_PROCESS_CONTINUE, "null event list" },
        { "a null event", [] (Call& c) { c.events.addNull(); },
          CLAP_PROCESS_CONTINUE, "returned a null event" },
        { "a parameter value whose header says 16 bytes",
          [&] (Call& c) { auto e = paramValue (drive, 0.9, 16, reinterpret_cast<void*> (uintptr_t { 0xdeadbeef })); c.events.add (e, 16); },
          CLAP_PROCESS_CONTINUE, "header.size is smaller", 0.25 },
        { "a parameter value whose header says 0 bytes", [&] (Call& c) { c.events.add (paramValue (drive, 0.9, 0), sizeof (clap_event_param_value_t)); },
          CLAP_PROCESS_CONTINUE, "header.size is smaller", 0.25 },
        { "a note whose header says 16 bytes", [] (Call& c) { c.events.add (note (0, 60, 16), 16); },
          CLAP_PROCESS_CONTINUE, "header.size is smaller" },
        { "a sysex whose header says 16 bytes", [&] (Call& c) { c.events.add (sysex (sysexBytes, 4, 16), 16); },
          CLAP_PROCESS_CONTINUE, "header.size is smaller" },
        { "an unknown parameter id", [] (Call& c) { c.events.add (paramValue (12345, 0.9), sizeof (clap_event_param_value_t)); },
          CLAP_PROCESS_CONTINUE, "unknown param_id", 0.25 },
        { "a NaN value", [&] (Call& c) { c.events.add (paramValue (drive, nan), sizeof (clap_event_param_value_t)); },
          CLAP_PROCESS_CONTINUE, "not a finite number", 0.25 },
        { "+inf gives the maximum", [&] (Call& c) { c.events.add (paramValue (drive, inf), sizeof (clap_event_param_value_t)); },
          CLAP_PROCESS_CONTINUE, "not a finite number", 1.0 },
        { "-inf gives the minimum", [&] (Call& c) { c.events.add (paramValue (drive, -inf), sizeof (clap_event_param_value_t)); },
          CLAP_PROCESS_CONTINUE, "not a finite number", 0.0 },
        { "a note with key 200", [] (Call& c) { c.events.add (note (0, 200), sizeof (clap_event_note_t)); },
          CLAP_PROCESS_CONTINUE, "channel or key is out of range" },
        { "a note on channel 20", [] (Call& c) { c.events.add (note (20, 60), sizeof (clap_event_note_t)); },
          CLAP_PROCESS_CONTINUE, "channel or key is out of range" },
        { "a sysex without a buffer", [] (Call& c) { c.events.add (sysex (nullptr, 4), sizeof (clap_event_midi_sysex_t)); },
          CLAP_PROCESS_CONTINUE, "sysex event with a null buffer" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Each case has an instance of its own with drive at 6 of 0..24 dB: an
        // instance reports each kind once, and several cases share a kind.
        Instance fresh { host };
        ASSERT_NE (fresh.plugin, nullptr);
        ASSERT_TRUE (fresh.activate (44100.0, 32, maxFrames));
        ASSERT_DOUBLE_EQ (fresh.paramValue (drive), 0.25);
        const auto reportsBefore = countLogLinesContaining (host, c.report);
        auto processFresh = [&fresh] (const clap_process_t* p)
        {
            const TestHost::AudioScope audio;
            return fresh.plugin->process (fresh.plugin, p);
        };

        GuardedChannel inL (maxFrames), inR (maxFrames, -0.25f), outL (maxFrames, 0.0f), outR (maxFrames, 0.0f);
        Call call;
        call.inputs[0] = inL.data();
        call.inputs[1] = inR.data();
        call.outputs[0] = outL.data();
        call.outputs[1] = outR.data();
        call.in = { call.inputs, nullptr, 2, 0, 0 };
        call.out = { call.outputs, nullptr, 2, 0, 0 };
        call.process.steady_time = -1;
        call.process.frames_count = maxFrames;
        call.process.audio_inputs = &call.in;
        call.process.audio_outputs = &call.out;
        call.process.audio_inputs_count = 1;
        call.process.audio_outputs_count = 1;
        call.process.in_events = call.events.list();
        call.process.out_events = call.outEvents.list();

        if (c.breakIt)
            c.breakIt (call);

        const auto callbacksBefore = host.requestCallbackCount();

        for (int repeat = 0; repeat < 3; ++repeat)
            EXPECT_EQ (processFresh (c.passNull ? nullptr : &call.process), c.status);

        // Nothing is written outside the channels, and never into the inputs.
        for (auto* ch : { &inL, &inR, &outL, &outR })
            EXPECT_TRUE (ch->guardsIntact());

        EXPECT_TRUE (inL.unchanged());
        EXPECT_TRUE (inR.unchanged());

        if (c.driveAfter)
        {
            EXPECT_DOUBLE_EQ (fresh.paramValue (drive), *c.driveAfter);
        }

        // Reported once for the three calls, from the main thread.
        EXPECT_EQ (countLogLinesContaining (host, c.report), reportsBefore) << "logged from the audio thread";
        EXPECT_GT (host.requestCallbackCount(), callbacksBefore);
        fresh.plugin->on_main_thread (fresh.plugin);
        EXPECT_EQ (countLogLinesContaining (host, c.report), reportsBefore + 1);

        // A good block afterwards plays; the same fault again, in this
        // activation or the next, is not reported again by this instance.
        GuardedChannel goodL (maxFrames), goodR (maxFrames);
        EXPECT_EQ (fresh.process (goodL.data(), goodR.data(), goodL.data(), goodR.data(), maxFrames), CLAP_PROCESS_CONTINUE);
        EXPECT_FALSE (goodL.unchanged());

        fresh.deactivate();
        ASSERT_TRUE (fresh.activate (44100.0, 32, maxFrames));
        EXPECT_EQ (processFresh (c.passNull ? nullptr : &call.process), c.status);
        fresh.plugin->on_main_thread (fresh.plugin);
        EXPECT_EQ (countLogLinesContaining (host, c.report), reportsBefore + 1);
    }

    // A cookie that is not one the plug-in handed out is not followed; the id names the parameter.
    ExactEvents events;
    events.add (paramValue (drive, 0.5, sizeof (clap_event_param_value_t), reinterpret_cast<void*> (uintptr_t { 0x10 })),
                sizeof (clap_event_param_value_t));
    const auto linesBefore = host.logLines().size();

    {
        const TestHost::AudioScope audio;
        params->flush (instance.plugin, events.list(), OutputEvents().list());
    }

    EXPECT_DOUBLE_EQ (instance.paramValue (drive), 0.5);
    runMainThreadCallback();
    EXPECT_EQ (host.logLines().size(), linesBefore);
}

TEST_F (MalformedCalls, FlushOutsideProcessingSkipsBadEventsAndReportsAtOnce)
{
    instance.deactivate();

    ExactEvents events;
    events.add (paramValue (drive, 0.9, 16, reinterpret_cast<void*> (uintptr_t { 0xdeadbeef })), 16);
    events.add (paramValue (drive, std::numeric_limits<double>::quiet_NaN()), sizeof (clap_event_param_value_t));
    OutputEvents out;
    params->flush (instance.plugin, events.list(), out.list());

    EXPECT_DOUBLE_EQ (instance.paramValue (drive), 0.25);
    EXPECT_EQ (countLogLinesContaining (host, "header.size is smaller"), 1u);
    EXPECT_EQ (countLogLinesContaining (host, "not a finite number"), 1u);
}

//==============================================================================
TEST_F (MalformedCalls, ChannelLayoutsNeverWriteIntoTheHostsInputs)
{
    // Output and input channel counts as the host gives them (one port each);
    // an input beyond the outputs keeps its index for the processor but is
    // processed in a copy.
    struct Case { const char* name; uint32_t outputs, inputs; bool inPlace; };

    const Case cases[] =
    {
        { "1 output, 2 inputs",       1, 2, false },
        { "0 outputs, 2 inputs",      0, 2, false },
        { "2 outputs, 1 input",       2, 1, false },
        { "2 outputs, 2 inputs",      2, 2, false },
        { "in place, 2 and 2",        2, 2, true },
        { "in place, 1 output and 2 inputs", 1, 2, true },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::unique_ptr<GuardedChannel>> ins, outs;
        float* inPointers[2] {};
        float* outPointers[2] {};

        for (uint32_t i = 0; i < c.outputs; ++i)
        {
            outs.push_back (std::make_unique<GuardedChannel> (maxFrames, 0.0f));
            outPointers[i] = outs.back()->data();
        }

        for (uint32_t i = 0; i < c.inputs; ++i)
        {
            ins.push_back (std::make_unique<GuardedChannel> (maxFrames, 0.1f * float (i + 1)));
            inPointers[i] = c.inPlace && i < c.outputs ? outPointers[i] : ins.back()->data();

            if (c.inPlace && i < c.outputs)
                std::memcpy (outPointers[i], ins.back()->data(), maxFrames * sizeof (float));
        }

        clap_audio_buffer_t in { inPointers, nullptr, c.inputs, 0, 0 };
        clap_audio_buffer_t out { outPointers, nullptr, c.outputs, 0, 0 };
        auto p = processRecord (in, out, maxFrames);
        ExactEvents events;
        OutputEvents outEvents;
        p.in_events = events.list();
        p.out_events = outEvents.list();

        EXPECT_EQ (processOnAudioThread (&p), CLAP_PROCESS_CONTINUE);

        // Inputs that are not also outputs keep every sample; outputs were written.
        for (uint32_t i = 0; i < c.inputs; ++i)
        {
            if (! (c.inPlace && i < c.outputs))
            {
                EXPECT_TRUE (ins[i]->unchanged()) << "input " << i;
            }
        }

        for (auto& ch : ins)   EXPECT_TRUE (ch->guardsIntact());
        for (auto& ch : outs)  EXPECT_TRUE (ch->guardsIntact());

        for (uint32_t i = 0; i < c.outputs; ++i)
            EXPECT_FALSE (outs[i]->unchanged()) << "output " << i << " was not processed";
    }

    runMainThreadCallback();
    EXPECT_TRUE (host.logLines().empty()) << host.logLines().front().text;
}

//==============================================================================
TEST_F (MalformedCalls, AHostThatRepeatsABreachGetsOneLinePerKindAndInstance)
{
    // As qtractor's offline export does: its thread test says "not the audio
    // thread" for every process call of the render. Two instances on one host
    // take turns; each reports each kind once, from the main thread.
    constexpr int repeats = 200;
    Instance second { host };
    ASSERT_NE (second.plugin, nullptr);
    ASSERT_TRUE (second.activate (44100.0, 32, maxFrames));
    Instance* const instances[] = { &instance, &second };

    GuardedChannel l (maxFrames), r (maxFrames);
    float* inputs[2] = { l.data(), r.data() };
    float* outputs[2] = { l.data(), r.data() };
    clap_audio_buffer_t in { inputs, nullptr, 2, 0, 0 };
    clap_audio_buffer_t out { outputs, nullptr, 2, 0, 0 };
    auto block = processRecord (in, out, maxFrames);
    const InputEvents noEvents;
    OutputEvents discard;
    block.in_events = noEvents.list();
    block.out_events = discard.list();

    struct Case
    {
        const char* name;
        std::function<void (Instance&, int n)> call;
        const char* text;
        bool audioSide;
    };

    const Case cases[] =
    {
        { "process on a thread the host does not count as an audio thread",
          [&] (Instance& i, int) { EXPECT_EQ (i.plugin->process (i.plugin, &block), CLAP_PROCESS_CONTINUE); },
          "Host called the method clap_plugin.process() on wrong thread! It must be called on audio thread!", true },
        { "a null process record",
          [&] (Instance& i, int) { const TestHost::AudioScope audio; i.plugin->process (i.plugin, nullptr); },
          "null clap_process pointer", true },
        { "unknown parameter ids",
          [&] (Instance& i, int n) { double v = 0; i.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->get_value (i.plugin, 0x7000u + uint32_t (n), &v); },
          "clap_plugin_params.value called with invalid param_id: 28672", false },
        { "can_resize before the editor exists",
          [&] (Instance& i, int) { i.extension<clap_plugin_gui_t> (CLAP_EXT_GUI)->can_resize (i.plugin); },
          "clap_plugin_gui.can_resize() was called without a prior call to clap_plugin_gui.create()", false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto before = countLogLinesContaining (host, c.text);

        for (int n = 0; n < repeats; ++n)
            for (auto* i : instances)
                c.call (*i, n);

        if (c.audioSide)
        {
            EXPECT_EQ (countLogLinesContaining (host, c.text), before) << "logged from the audio side";

            for (auto* i : instances)
                i->plugin->on_main_thread (i->plugin);
        }

        EXPECT_EQ (countLogLinesContaining (host, c.text), before + 2);

        // Later main-loop turns bring no more.
        for (auto* i : instances)
            host.runMainLoop (i->plugin, 50);

        EXPECT_EQ (countLogLinesContaining (host, c.text), before + 2);
    }
}

//==============================================================================
TEST_F (MalformedCalls, MainThreadCallsOnOtherThreadsReturnAndAreRefused)
{
    // The host's main thread waits for each call, as a host that made it from
    // a worker would; the plug-in must not wait for the main thread in turn.
    std::vector<uint8_t> blob;
    ASSERT_TRUE (instance.save (blob));
    ASSERT_FALSE (host.fds().empty());
    const int fd = host.fds().begin()->first;
    const auto* timer = instance.extension<clap_plugin_timer_support_t> (CLAP_EXT_TIMER_SUPPORT);
    const auto* fdSupport = instance.extension<clap_plugin_posix_fd_support_t> (CLAP_EXT_POSIX_FD_SUPPORT);
    const auto* state = instance.extension<clap_plugin_state_t> (CLAP_EXT_STATE);
    const auto* gui = instance.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    auto* plugin = instance.plugin;

    // A second instance with its editor open, for the host that destroys it on
    // a worker; what the plug-in then leaves to the main thread runs when the
    // main loop next turns.
    std::optional<Instance> withEditor;
    const bool haveDisplay = std::getenv ("DISPLAY") != nullptr && *std::getenv ("DISPLAY") != 0;

    struct Case
    {
        const char* name;
        bool onAudioThread;
        std::function<int()> call;     // the call's answer as 0 or 1 (-1 for none)
        int expected;
        const char* threadName;        // as the wrong-thread report names it
        std::function<void()> prepare = {};   // on the main thread, before the call
        bool needsDisplay = false;
    };

    const Case cases[] =
    {
        { "timer on a worker", false, [&] { timer->on_timer (plugin, 1); return -1; }, -1,
          "clap_plugin_timer_support.on_timer" },
        { "timer on the audio thread", true, [&] { timer->on_timer (plugin, 1); return -1; }, -1,
          "clap_plugin_timer_support.on_timer" },
        { "descriptor callback on a worker", false, [&] { fdSupport->on_fd (plugin, fd, CLAP_POSIX_FD_READ); return -1; }, -1,
          "clap_plugin_event_loop.on_fd" },
        { "state load on a worker", false, [&] { MemoryInStream s (blob); return int (state->load (plugin, s.stream())); }, 0,
          "clap_plugin_state.load" },
        { "state load on the audio thread", true, [&] { MemoryInStream s (blob); return int (state->load (plugin, s.stream())); }, 0,
          "clap_plugin_state.load" },
        { "gui create on the audio thread", true, [&] { return int (gui->create (plugin, CLAP_WINDOW_API_X11, false)); }, 0,
          "clap_plugin_gui.create" },
        { "destroy on a worker with the editor open", false,
          [&] { withEditor->plugin->destroy (withEditor->plugin); withEditor->plugin = nullptr; return -1; }, -1,
          "clap_plugin.destroy",
          [&]
          {
              withEditor.emplace (host);
              ASSERT_NE (withEditor->plugin, nullptr);
              ASSERT_TRUE (withEditor->activate());
              const auto* editorGui = withEditor->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
              ASSERT_TRUE (editorGui->create (withEditor->plugin, CLAP_WINDOW_API_X11, false));
          }, true },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.needsDisplay && ! haveDisplay)
        {
            std::printf ("\"%s\" left out: no display\n", c.name);
            continue;
        }

        if (c.prepare)
        {
            c.prepare();

            if (HasFatalFailure())
                return;
        }

        const auto wrongThread = std::string ("Host called the method ") + c.threadName + "() on wrong thread!";
        const auto reportsBefore = countLogLinesContaining (host, wrongThread);

        const auto answer = returnsInTime<int> (c.name, [&]
        {
            std::optional<TestHost::AudioScope> audio;

            if (c.onAudioThread)
                audio.emplace();

            return c.call();
        });

        EXPECT_EQ (answer, c.expected);
        // Once per instance: the same call on another wrong thread is the same kind.
        EXPECT_EQ (countLogLinesContaining (host, wrongThread), 1u) << reportsBefore << " before";

        // The plug-in still works from the right threads, also once the main
        // loop has run what was left to it.
        host.runMainLoop (plugin, 200);
        GuardedChannel l (maxFrames), r (maxFrames);
        EXPECT_EQ (instance.process (l.data(), r.data(), l.data(), r.data(), maxFrames), CLAP_PROCESS_CONTINUE);
    }

    // Done on the main thread, a load still applies.
    EXPECT_TRUE (instance.load (blob));
    timer->on_timer (plugin, 1);
}
