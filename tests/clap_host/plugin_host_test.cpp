// veltane-clap.clap as a host sees it: loaded with dlopen, driven only through
// clap_entry and the tables it hands out, on the project's own CLAP
// declarations. Nothing here links the plug-in's code; the tape performer is
// linked only to compute what the plug-in must play.

#include "clap_host/support/test_host.h"

#include "engine/processor/veltane_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace clap_test;

namespace
{
    struct ParamSpec { const char* id; const char* name; trel::EndpointHandle handle; float min, max, init; };

    const ParamSpec params[] = {
        { "drive",        "Drive",         performer::Veltane::handle_drive,        0.0f,   24.0f,    6.0f },
        { "outGain",      "Out Gain",      performer::Veltane::handle_outGain,    -24.0f,    6.0f,    0.0f },
        { "wowRate",      "Wow Rate",      performer::Veltane::handle_wowRate,      0.1f,    5.0f,    2.0f },
        { "wowDepth",     "Wow Depth",     performer::Veltane::handle_wowDepth,     0.0f,    1.0f,    0.3f },
        { "flutterRate",  "Flutter Rate",  performer::Veltane::handle_flutterRate,  5.0f,   50.0f,   15.0f },
        { "flutterDepth", "Flutter Depth", performer::Veltane::handle_flutterDepth, 0.0f,    1.0f,    0.15f },
        { "noise",        "Noise",         performer::Veltane::handle_noise,        0.0f,    1.0f,    0.2f },
        { "tone",         "Tone",          performer::Veltane::handle_tone,       400.0f, 20000.0f, 8000.0f },
    };

    /// The tape performer called directly at the host's rate: the parameters'
    /// initial values before the first block, host changes before the block
    /// they arrive in (or the next one, for a block without frames).
    struct DirectTape
    {
        explicit DirectTape (double rate)
        {
            auto engine = trel::createVeltaneEngine();
            trel::BuildSettings settings;
            settings.setProperty ("frequency", rate);
            engine.setBuildSettings (settings);
            trel::DiagnosticMessageList messages;
            EXPECT_TRUE (engine.load (messages, {}, {}, {}));
            EXPECT_TRUE (engine.link (messages));
            performer = engine.createPerformer();

            for (auto& p : params)
                pending.push_back ({ p.handle, p.init });
        }

        void set (const ParamSpec& p, float normalised)
        {
            pending.push_back ({ p.handle, p.min + normalised * (p.max - p.min) });
        }

        void process (const float* inL, const float* inR, float* outL, float* outR, uint32_t n)
        {
            if (n == 0)
                return;

            std::vector<float> interleaved (2 * n);

            for (uint32_t f = 0; f < n; ++f)
            {
                interleaved[2 * f] = inL[f];
                interleaved[2 * f + 1] = inR[f];
            }

            performer.setBlockSize (n);
            performer.setInputFrames (performer::Veltane::handle_audioIn, interleaved.data(), n);

            for (auto& e : pending)
                performer.addInputEvent (e.handle, 0, &e.value);

            pending.clear();
            performer.advance();
            performer.copyOutputFrames (performer::Veltane::handle_audioOut, interleaved.data(), n);

            for (uint32_t f = 0; f < n; ++f)
            {
                outL[f] = interleaved[2 * f];
                outR[f] = interleaved[2 * f + 1];
            }
        }

        struct Event { trel::EndpointHandle handle; float value; };
        trel::Performer performer;
        std::vector<Event> pending;
    };

    /// A stereo sine, continuing across blocks.
    struct Sine
    {
        void fill (float* l, float* r, uint32_t n)
        {
            for (uint32_t f = 0; f < n; ++f, ++frame)
            {
                l[f] = 0.5f * std::sin (0.0313f * float (frame));
                r[f] = 0.4f * std::sin (0.0171f * float (frame) + 1.0f);
            }
        }

        uint64_t frame = 0;
    };

    size_t residentBytes()
    {
        std::ifstream statm ("/proc/self/statm");
        size_t pages = 0, resident = 0;
        statm >> pages >> resident;
        return resident * 4096;
    }

    std::vector<TestHost::LogLine> misbehaviour (const TestHost& host)
    {
        std::vector<TestHost::LogLine> lines;

        for (auto& l : host.logLines())
            if (l.severity == CLAP_LOG_HOST_MISBEHAVING || l.severity == CLAP_LOG_PLUGIN_MISBEHAVING)
                lines.push_back (l);

        return lines;
    }

    struct PluginHostTest : testing::Test
    {
        void SetUp() override
        {
            ASSERT_NE (builtPlugin().factory(), nullptr) << builtPlugin().error();
        }

        void TearDown() override
        {
            for (auto& l : misbehaviour (host))
            {
                const bool expected = std::any_of (expectedReports.begin(), expectedReports.end(),
                                                   [&] (auto& text) { return l.text.find (text) != std::string::npos; });

                if (! expected)
                    ADD_FAILURE() << "logged with severity " << l.severity << ": " << l.text;
            }
        }

        TestHost host;
        std::vector<std::string> expectedReports;   // host faults a test commits on purpose
    };
}

//==============================================================================
TEST_F (PluginHostTest, EntryFactoryAndDescriptor)
{
    auto& lib = builtPlugin();
    auto* entry = lib.entry();
    EXPECT_EQ (entry->clap_version.major, 1u);
    EXPECT_EQ (entry->clap_version.minor, 2u);
    EXPECT_EQ (entry->clap_version.revision, 0u);

    EXPECT_NE (entry->get_factory ("clap.plugin-factory"), nullptr);
    EXPECT_EQ (entry->get_factory ("clap.plugin-factor"), nullptr);
    EXPECT_EQ (entry->get_factory ("clap.plugin-factory-2"), nullptr);
    EXPECT_EQ (entry->get_factory (""), nullptr);

    auto* factory = lib.factory();
    EXPECT_EQ (factory->get_plugin_count (factory), 1u);

    auto* d = factory->get_plugin_descriptor (factory, 0);
    ASSERT_NE (d, nullptr);

    // A host that walks the indices until it gets null stops at the count.
    for (uint32_t index : { 1u, 7u, 99u, 0xffffffffu })
        EXPECT_EQ (factory->get_plugin_descriptor (factory, index), nullptr) << index;

    EXPECT_EQ (d->clap_version.major, 1u);
    EXPECT_EQ (d->clap_version.minor, 2u);
    EXPECT_STREQ (d->name, "Veltane");
    EXPECT_STREQ (d->vendor, "Quenmor Audio");
    EXPECT_STREQ (d->version, "0.0.1");
    EXPECT_STREQ (d->description, "Veltane");

    for (auto* text : { d->url, d->manual_url, d->support_url })
    {
        ASSERT_NE (text, nullptr);
        EXPECT_STREQ (text, "");
    }

    ASSERT_NE (d->id, nullptr);
    EXPECT_NE (std::strchr (d->id, '.'), nullptr) << "a reverse-domain id";
    ASSERT_NE (d->features, nullptr);
    EXPECT_STREQ (d->features[0], "audio-effect");
    EXPECT_EQ (d->features[1], nullptr);
}

TEST_F (PluginHostTest, CreateWithAnotherIdWarnsAndMakesNothing)
{
    auto* factory = builtPlugin().factory();
    const auto* ours = factory->get_plugin_descriptor (factory, 0)->id;

    testing::internal::CaptureStdout();
    auto* p = factory->create_plugin (factory, host.host(), "org.example.other");
    auto* nullId = factory->create_plugin (factory, host.host(), nullptr);
    auto* nullHost = factory->create_plugin (factory, nullptr, ours);
    const auto out = testing::internal::GetCapturedStdout();

    EXPECT_EQ (p, nullptr);
    EXPECT_EQ (nullId, nullptr);
    EXPECT_EQ (nullHost, nullptr) << "an instance without a host to log to or flush with";
    EXPECT_NE (out.find ("without a clap_host"), std::string::npos) << out;
    EXPECT_NE (out.find (std::string ("Warning: CLAP asked for plugin_id 'org.example.other' and ClapProcessorWrapper ID is '")
                         + ours + "'\n"), std::string::npos) << out;
}

TEST_F (PluginHostTest, OffersItsExtensionsAndRegistersWithTheHost)
{
    Instance instance (host);
    ASSERT_NE (instance.plugin, nullptr);
    auto* p = instance.plugin;

    for (auto* id : { "clap.state", "clap.render", "clap.track-info/1", "clap.track-info.draft/1", "clap.latency",
                      "clap.audio-ports", "clap.params", "clap.note-ports", "clap.note-name", "clap.timer-support",
                      "clap.posix-fd-support", "clap.tail" })
        EXPECT_NE (p->get_extension (p, id), nullptr) << id;

    for (auto* id : { "clap.audio-ports-activation/2", "clap.audio-ports-config", "clap.thread-pool",
                      "clap.resource-directory/1", "clap.state-context/2", "clap.voice-info", "clap.unknown" })
        EXPECT_EQ (p->get_extension (p, id), nullptr) << id;

    // A 20 ms timer, and JUCE's descriptors for reading and errors only.
    auto timers = host.timers();
    ASSERT_EQ (timers.size(), 1u);
    EXPECT_EQ (timers[0].second, 20u);

    auto fds = host.fds();
    EXPECT_FALSE (fds.empty());

    for (auto& [fd, flags] : fds)
        EXPECT_EQ (flags, clap_posix_fd_flags_t (CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR)) << "fd " << fd;
}

TEST_F (PluginHostTest, DestroyGivesBackTimerAndDescriptors)
{
    {
        Instance instance (host);
        ASSERT_NE (instance.plugin, nullptr);
        EXPECT_FALSE (host.timers().empty());
    }

    EXPECT_TRUE (host.timers().empty());
    EXPECT_TRUE (host.fds().empty());
}

TEST_F (PluginHostTest, PortsNotePortsNoteNamesLatencyTail)
{
    Instance instance (host);
    auto* p = instance.plugin;
    auto* ports = instance.extension<clap_plugin_audio_ports_t> (CLAP_EXT_AUDIO_PORTS);
    ASSERT_EQ (ports->count (p, true), 1u);
    ASSERT_EQ (ports->count (p, false), 1u);

    clap_audio_port_info_t in {}, out {};
    ASSERT_TRUE (ports->get (p, 0, true, &in));
    ASSERT_TRUE (ports->get (p, 0, false, &out));

    struct Expected { const clap_audio_port_info_t& info; clap_id id; const char* name; clap_id pair; };

    for (auto& e : { Expected { in, 32768u, "in", 1u }, Expected { out, 1u, "out", 32768u } })
    {
        SCOPED_TRACE (e.name);
        EXPECT_EQ (e.info.id, e.id);
        EXPECT_STREQ (e.info.name, e.name);
        EXPECT_EQ (e.info.flags, uint32_t (CLAP_AUDIO_PORT_IS_MAIN));
        EXPECT_EQ (e.info.channel_count, 2u);
        ASSERT_NE (e.info.port_type, nullptr);
        EXPECT_STREQ (e.info.port_type, "stereo");
        EXPECT_EQ (e.info.in_place_pair, e.pair);
    }

    auto* notes = instance.extension<clap_plugin_note_ports_t> (CLAP_EXT_NOTE_PORTS);
    EXPECT_EQ (notes->count (p, true), 0u);
    EXPECT_EQ (notes->count (p, false), 0u);

    auto* names = instance.extension<clap_plugin_note_name_t> (CLAP_EXT_NOTE_NAME);
    EXPECT_EQ (names->count (p), 0u);

    ASSERT_TRUE (instance.activate());
    EXPECT_EQ (instance.extension<clap_plugin_latency_t> (CLAP_EXT_LATENCY)->get (p), 0u);
    EXPECT_EQ (instance.extension<clap_plugin_tail_t> (CLAP_EXT_TAIL)->get (p), 0u);

    auto* render = instance.extension<clap_plugin_render_t> (CLAP_EXT_RENDER);
    EXPECT_FALSE (render->has_hard_realtime_requirement (p));
    EXPECT_TRUE (render->set_mode (p, CLAP_RENDER_OFFLINE));
    EXPECT_TRUE (render->set_mode (p, CLAP_RENDER_REALTIME));

    instance.extension<clap_plugin_track_info_t> (CLAP_EXT_TRACK_INFO)->changed (p);
}

//==============================================================================
TEST_F (PluginHostTest, ParametersIdsInfoValuesAndTexts)
{
    Instance instance (host);
    auto* p = instance.plugin;
    auto* ext = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    ASSERT_EQ (ext->count (p), 8u);

    EXPECT_EQ (clapId ("drive"), 95852938u);
    EXPECT_EQ (clapId ("outGain"), 3187611629u);

    for (uint32_t i = 0; i < 8; ++i)
    {
        const auto& spec = params[i];
        SCOPED_TRACE (spec.id);
        clap_param_info_t info {};
        ASSERT_TRUE (ext->get_info (p, i, &info));
        EXPECT_EQ (info.id, clapId (spec.id));
        EXPECT_STREQ (info.name, spec.name);
        EXPECT_STREQ (info.module, "");
        EXPECT_EQ (info.flags, uint32_t (CLAP_PARAM_IS_AUTOMATABLE));
        EXPECT_NE (info.cookie, nullptr);
        EXPECT_EQ (info.min_value, 0.0);
        EXPECT_EQ (info.max_value, 1.0);

        const double normalisedInit = (spec.init - spec.min) / (spec.max - spec.min);
        EXPECT_NEAR (info.default_value, normalisedInit, 1e-6);
        EXPECT_NEAR (instance.paramValue (info.id), normalisedInit, 1e-6);

        // Text both ways: the text of a value reads back as that value.
        char text[64];
        ASSERT_TRUE (ext->value_to_text (p, info.id, 0.5, text, sizeof (text)));
        EXPECT_GT (std::strlen (text), 0u);
        double back = -1;
        ASSERT_TRUE (ext->text_to_value (p, info.id, text, &back));
        EXPECT_NEAR (back, 0.5, 1e-3) << text;
    }

    // A text cut to the host's buffer stays terminated.
    char tiny[3];
    std::memset (tiny, 'x', sizeof (tiny));
    ASSERT_TRUE (ext->value_to_text (p, clapId ("tone"), 1.0, tiny, sizeof (tiny)));
    EXPECT_LT (std::strlen (tiny), sizeof (tiny));
}

// A host's text field: a number, with or without the unit, is taken; text
// that holds no number is refused, rather than read as the default value
// (which would reset the control on a typo).
TEST_F (PluginHostTest, TextToValueTakesNumbersWithOrWithoutUnitsAndRefusesTheRest)
{
    Instance instance (host);
    auto* p = instance.plugin;
    auto* ext = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);

    struct Case { const char* id; const char* text; bool taken; double normalised; };
    const Case cases[] = {
        { "drive",   "12",        true,  0.5 },
        { "drive",   "12 dB",     true,  0.5 },
        { "drive",   "  18dB",    true,  0.75 },
        { "drive",   "+6",        true,  0.25 },
        { "drive",   ".0",        true,  0.0 },
        { "drive",   "1e1",       true,  10.0 / 24.0 },
        { "drive",   "99",        true,  1.0 },      // beyond the range: its end
        { "outGain", "-24",       true,  0.0 },
        { "outGain", "-9 dB",     true,  0.5 },
        { "tone",    "10200 Hz",  true,  0.5 },
        { "drive",   "abc",       false, 0 },
        { "drive",   "",          false, 0 },
        { "drive",   "   ",       false, 0 },
        { "drive",   "dB",        false, 0 },
        { "drive",   "nan",       false, 0 },
        { "drive",   "inf",       false, 0 },
        { "drive",   "-inf",      false, 0 },
        { "drive",   "1e999",     false, 0 },
        { "drive",   "-1e999",    false, 0 },
        { "drive",   "+-3",       false, 0 },
        { "drive",   ".",         false, 0 },
        { "tone",    "x 8000",    false, 0 },
    };

    for (auto& c : cases)
    {
        double value = -7.0;
        const bool taken = ext->text_to_value (p, clapId (c.id), c.text, &value);
        EXPECT_EQ (taken, c.taken) << c.id << " \"" << c.text << "\" gave " << value;

        if (c.taken && taken)
            EXPECT_NEAR (value, c.normalised, 1e-6) << c.id << " \"" << c.text << "\"";
        else if (! c.taken)
            EXPECT_EQ (value, -7.0) << "a refused text leaves the host's value alone";
    }

    // Whatever a parameter writes for a value, it reads back.
    for (auto& spec : params)
        for (double v : { 0.0, 0.3, 1.0 })
        {
            char text[64];
            ASSERT_TRUE (ext->value_to_text (p, clapId (spec.id), v, text, sizeof (text)));
            double back = -1;
            EXPECT_TRUE (ext->text_to_value (p, clapId (spec.id), text, &back)) << spec.id << " \"" << text << "\"";
            EXPECT_NEAR (back, v, 1e-3) << spec.id << " \"" << text << "\"";
        }
}

// Interfaces offer rates above the processor's highest (384 kHz), and a host
// may pass nonsense: a rate the processor cannot run is refused at activation
// with one line in the host's log, rather than taken and played as silence.
TEST_F (PluginHostTest, ActivateRefusesARateTheProcessorCannotRunAndSaysSo)
{
    expectedReports.push_back ("invalid sample rates");

    struct Case { double rate; bool runs; };
    const Case cases[] = {
        { 44100.0,                                  true },
        { 192000.0,                                 true },
        { 192000.5,                                 false },
        { 384000.0,                                 false },
        { 1.0e12,                                   false },
        { std::numeric_limits<double>::infinity(),  false },
        { std::numeric_limits<double>::quiet_NaN(), false },
        { 0.0,                                      false },
        { -48000.0,                                 false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        TestHost ownHost;
        Instance instance (ownHost);
        ASSERT_NE (instance.plugin, nullptr);
        const auto linesBefore = ownHost.logLines().size();

        EXPECT_EQ (instance.activate (c.rate, 1, 256), c.runs);
        const auto lines = ownHost.logLines().size() - linesBefore;

        if (! c.runs)
        {
            EXPECT_EQ (lines, 1u) << "one line in the host's log for a refused rate";
            continue;
        }

        EXPECT_EQ (lines, 0u);

        // A rate it takes, it plays: the tape's hiss and saturation, not silence.
        Sine sine;
        std::vector<float> inL (256), inR (256), outL (256), outR (256);
        float loudest = 0.0f;

        for (int block = 0; block < 8; ++block)
        {
            sine.fill (inL.data(), inR.data(), 256);
            ASSERT_EQ (instance.process (inL.data(), inR.data(), outL.data(), outR.data(), 256), CLAP_PROCESS_CONTINUE);

            for (auto v : outL)
                loudest = std::max (loudest, std::abs (v));
        }

        EXPECT_GT (loudest, 0.01f);
    }
}

// A host may send notes and MIDI to a plug-in that has no note port: they are
// skipped, as many as come in one block, and the block plays as without them.
TEST_F (PluginHostTest, NotesAndMidiWithoutANotePortLeaveTheBlockAsItWas)
{
    TestHost otherHost;
    Instance with (host), without (otherHost);
    ASSERT_TRUE (with.activate (44100.0, 1, 512));
    ASSERT_TRUE (without.activate (44100.0, 1, 512));
    auto* notePorts = with.extension<clap_plugin_note_ports_t> (CLAP_EXT_NOTE_PORTS);
    ASSERT_EQ (notePorts->count (with.plugin, true), 0u);

    InputEvents events;

    for (uint32_t i = 0; i < 16000; ++i)
    {
        const auto time = i * 512 / 16000;

        if (i % 2 == 0)
            events.addNote (time, i % 4 == 0 ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, int16_t (i % 16), int16_t (i % 128), 0.8);
        else
            events.addMidi (time, uint8_t (0x90 | (i % 16)), uint8_t (i % 128), 100);
    }

    Sine a, b;
    std::vector<float> inL (512), inR (512), withL (512), withR (512), withoutL (512), withoutR (512);

    for (int block = 0; block < 4; ++block)
    {
        a.fill (inL.data(), inR.data(), 512);
        ASSERT_EQ (with.process (inL.data(), inR.data(), withL.data(), withR.data(), 512, &events), CLAP_PROCESS_CONTINUE);
        b.fill (inL.data(), inR.data(), 512);
        ASSERT_EQ (without.process (inL.data(), inR.data(), withoutL.data(), withoutR.data(), 512), CLAP_PROCESS_CONTINUE);

        EXPECT_EQ (withL, withoutL) << "block " << block;
        EXPECT_EQ (withR, withoutR) << "block " << block;
    }

    with.plugin->on_main_thread (with.plugin);
    EXPECT_TRUE (misbehaviour (host).empty()) << "well-formed events are no fault of the host's";
}

TEST_F (PluginHostTest, FlushAppliesHostValuesWithoutSendingThemBack)
{
    Instance instance (host);
    auto* p = instance.plugin;
    auto* ext = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);

    InputEvents in;
    in.addParamValue (0, clapId ("drive"), 0.5);
    in.addParamValue (0, clapId ("nothing"), 0.5);   // unknown: skipped and reported
    expectedReports.push_back ("unknown param_id");
    OutputEvents out;
    ext->flush (p, in.list(), out.list());

    EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("drive")), 0.5);
    EXPECT_TRUE (out.events.empty());
    EXPECT_EQ (host.requestFlushCount(), 0);
    EXPECT_EQ (misbehaviour (host).size(), 1u);

    // Through the cookie the host was given.
    clap_param_info_t info {};
    ASSERT_TRUE (ext->get_info (p, 7, &info));
    InputEvents byCookie;
    byCookie.addParamValue (0, 0xdeadbeef, 0.25, info.cookie);
    ext->flush (p, byCookie.list(), out.list());
    EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("tone")), 0.25);
}

//==============================================================================
TEST_F (PluginHostTest, PlaysExactlyWhatTheTapeProcessorPlays)
{
    struct Case { const char* name; bool inPlace; };

    for (auto c : { Case { "separate buffers", false }, Case { "in place", true } })
    {
        SCOPED_TRACE (c.name);
        Instance instance (host);
        ASSERT_TRUE (instance.activate (44100.0, 32, 512));

        DirectTape direct (44100.0);
        Sine sine;
        const uint32_t sizes[] = { 512, 32, 0, 1, 128, 511, 1, 0, 300, 512, 64, 7 };
        double energy = 0;

        for (size_t b = 0; b < std::size (sizes); ++b)
        {
            const auto n = sizes[b];
            std::vector<float> inL (std::max (n, 1u)), inR (inL.size()), outL (inL.size(), 9.0f), outR (inL.size(), 9.0f);
            sine.fill (inL.data(), inR.data(), n);

            std::vector<float> expectL (inL.size()), expectR (inL.size());

            // Host automation: drive at block 1, tone at the 0-frame block 2.
            InputEvents events;

            if (b == 1)
            {
                events.addParamValue (5, clapId ("drive"), 0.5);
                direct.set (params[0], 0.5f);
            }

            if (b == 2)
            {
                events.addParamValue (0, clapId ("tone"), 0.25);
                direct.set (params[7], 0.25f);
            }

            direct.process (inL.data(), inR.data(), expectL.data(), expectR.data(), n);

            clap_process_status status;

            if (c.inPlace)
            {
                status = instance.process (inL.data(), inR.data(), inL.data(), inR.data(), n, &events);
                outL = inL;
                outR = inR;
            }
            else
            {
                status = instance.process (inL.data(), inR.data(), outL.data(), outR.data(), n, &events);
            }

            ASSERT_EQ (status, CLAP_PROCESS_CONTINUE);

            for (uint32_t f = 0; f < n; ++f)
            {
                ASSERT_TRUE (std::isfinite (outL[f]) && std::isfinite (outR[f])) << "block " << b << " frame " << f;
                ASSERT_EQ (std::memcmp (&outL[f], &expectL[f], sizeof (float)), 0) << "block " << b << " frame " << f;
                ASSERT_EQ (std::memcmp (&outR[f], &expectR[f], sizeof (float)), 0) << "block " << b << " frame " << f;
                energy += std::abs (outL[f]) + std::abs (outR[f]);
            }
        }

        EXPECT_GT (energy, 10.0);
        EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("drive")), 0.5);
        EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("tone")), 0.25);
    }
}

TEST_F (PluginHostTest, EventsAtOrAfterTheBlockEndApplyAfterIt)
{
    Instance instance (host);
    ASSERT_TRUE (instance.activate());

    std::vector<float> l (64, 0.1f), r (64, 0.1f);
    InputEvents events;
    events.addParamValue (64, clapId ("noise"), 0.0);
    events.addParamValue (70, clapId ("wowDepth"), 1.0);
    ASSERT_EQ (instance.process (l.data(), r.data(), l.data(), r.data(), 64, &events), CLAP_PROCESS_CONTINUE);

    EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("noise")), 0.0);
    EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("wowDepth")), 1.0);
}

// A host sends far more changes than the plug-in can queue for its processor
// before processing (a control moved, or automation run, while the transport
// is stopped): every flush of the table carries one value for each of the 8
// parameters, 520 flushes being past what the queue holds. Or it sends them all
// inside one block. Whatever came before, the host's newest value of every
// parameter is what get_value shows and what the processor plays with once it
// processes, and none of the host's own changes is sent back to it.
TEST_F (PluginHostTest, TheHostsNewestValuesWinHoweverManyCameBefore)
{
    enum class Before { inactive, activeButStopped, neverActivated, oneBlock };
    struct Case { Before state; int rounds; };
    const char* stateNames[] = { "inactive", "active but stopped", "never activated", "inside one block" };

    std::vector<Case> cases;

    for (auto state : { Before::inactive, Before::activeButStopped, Before::neverActivated })
        for (int rounds : { 500, 520, 600, 2000 })
            cases.push_back ({ state, rounds });

    // One 512-frame block with this many events for each parameter.
    cases.push_back ({ Before::oneBlock, 510 });
    cases.push_back ({ Before::oneBlock, 512 });

    // A different normalised value for every round and parameter.
    auto valueOf = [] (int round, size_t param)
    {
        return static_cast<float> ((round * 7 + static_cast<int> (param) * 13) % 97) / 96.0f;
    };

    constexpr uint32_t blockSize = 512;

    for (auto& c : cases)
    {
        SCOPED_TRACE (std::string (stateNames[static_cast<int> (c.state)]) + ", " + std::to_string (c.rounds));

        Instance instance (host);
        auto* ext = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
        std::vector<OutputEvents> toHost;

        auto flushAll = [&]
        {
            for (int round = 0; round < c.rounds; ++round)
            {
                InputEvents in;

                for (size_t j = 0; j < std::size (params); ++j)
                    in.addParamValue (0, clapId (params[j].id), valueOf (round, j));

                toHost.emplace_back();
                ext->flush (instance.plugin, in.list(), toHost.back().list());
            }
        };

        switch (c.state)
        {
            case Before::inactive:
                ASSERT_TRUE (instance.activate (44100.0, 32, blockSize));
                instance.deactivate();
                flushAll();
                ASSERT_TRUE (instance.activate (44100.0, 32, blockSize));
                break;

            case Before::activeButStopped:
            {
                ASSERT_TRUE (instance.plugin->activate (instance.plugin, 44100.0, 32, blockSize));
                instance.active = true;
                const TestHost::AudioScope audio;
                flushAll();
                instance.started = instance.plugin->start_processing (instance.plugin);
                ASSERT_TRUE (instance.started);
                break;
            }

            case Before::neverActivated:
                flushAll();
                ASSERT_TRUE (instance.activate (44100.0, 32, blockSize));
                break;

            case Before::oneBlock:
                ASSERT_TRUE (instance.activate (44100.0, 32, blockSize));
                break;
        }

        // The host's own view: what it sent last.
        const int lastRound = c.rounds - 1;

        for (size_t j = 0; j < std::size (params) && c.state != Before::oneBlock; ++j)
            EXPECT_NEAR (instance.paramValue (clapId (params[j].id)), valueOf (lastRound, j), 1e-6) << params[j].id;

        // The sound: exactly what the tape processor plays with the newest values.
        DirectTape direct (44100.0);

        for (size_t j = 0; j < std::size (params); ++j)
            direct.set (params[j], valueOf (lastRound, j));

        Sine sine;
        int framesWrong = 0;

        for (int b = 0; b < 50; ++b)
        {
            std::vector<float> inL (blockSize), inR (blockSize), outL (blockSize), outR (blockSize);
            std::vector<float> expectL (blockSize), expectR (blockSize);
            sine.fill (inL.data(), inR.data(), blockSize);
            direct.process (inL.data(), inR.data(), expectL.data(), expectR.data(), blockSize);

            InputEvents events;

            if (c.state == Before::oneBlock && b == 0)
                for (int round = 0; round < c.rounds; ++round)
                    for (size_t j = 0; j < std::size (params); ++j)
                        events.addParamValue (static_cast<uint32_t> (round), clapId (params[j].id), valueOf (round, j));

            toHost.emplace_back();
            ASSERT_EQ (instance.process (inL.data(), inR.data(), outL.data(), outR.data(), blockSize, &events, &toHost.back()),
                       CLAP_PROCESS_CONTINUE);

            for (uint32_t f = 0; f < blockSize; ++f)
                if (std::memcmp (&outL[f], &expectL[f], sizeof (float)) != 0
                     || std::memcmp (&outR[f], &expectR[f], sizeof (float)) != 0)
                    ++framesWrong;
        }

        EXPECT_EQ (framesWrong, 0);

        for (size_t j = 0; j < std::size (params); ++j)
            EXPECT_NEAR (instance.paramValue (clapId (params[j].id)), valueOf (lastRound, j), 1e-6) << params[j].id;

        for (auto& out : toHost)
            for (auto& e : out.events)
                EXPECT_NE (e.header.type, CLAP_EVENT_PARAM_VALUE) << "value " << e.value << " sent back for " << e.paramId;
    }
}

TEST_F (PluginHostTest, NoteEventsForAnyChannelAndEmptySysexAreSkipped)
{
    Instance instance (host);
    ASSERT_TRUE (instance.activate());

    InputEvents events;
    clap_event_note_t note {};
    note.header = { sizeof (note), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
    note.note_id = -1;
    note.port_index = 0;
    note.channel = -1;
    note.key = -1;
    note.velocity = 1.0;
    events.addRaw (note.header);

    clap_event_midi_sysex_t sysex {};
    sysex.header = { sizeof (sysex), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI_SYSEX, 0 };
    sysex.buffer = nullptr;
    sysex.size = 12;
    events.addRaw (sysex.header);
    expectedReports.push_back ("sysex event with a null buffer");

    std::vector<float> l (64, 0.1f), r (64, 0.1f);
    EXPECT_EQ (instance.process (l.data(), r.data(), l.data(), r.data(), 64, &events), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (instance.process (l.data(), r.data(), l.data(), r.data(), 0, &events), CLAP_PROCESS_CONTINUE);

    // The sysex without a buffer is a host fault, reported once from the main
    // thread; a note for any channel and key is not.
    instance.plugin->on_main_thread (instance.plugin);
    EXPECT_EQ (misbehaviour (host).size(), 1u);
}

//==============================================================================
TEST_F (PluginHostTest, StateSavedLoadedIntoANewInstanceSavesTheSameBytes)
{
    std::vector<uint8_t> blob, again;

    {
        Instance a (host);
        InputEvents in;
        in.addParamValue (0, clapId ("drive"), 0.75);
        in.addParamValue (0, clapId ("noise"), 0.0);
        OutputEvents out;
        a.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->flush (a.plugin, in.list(), out.list());
        ASSERT_TRUE (a.save (blob));
        ASSERT_FALSE (blob.empty());
    }

    Instance b (host);
    ASSERT_NE (b.paramValue (clapId ("drive")), 0.75);
    ASSERT_TRUE (b.load (blob));

    // Applied by the time load returns: the very next save is the loaded state.
    EXPECT_DOUBLE_EQ (b.paramValue (clapId ("drive")), 0.75);
    EXPECT_DOUBLE_EQ (b.paramValue (clapId ("noise")), 0.0);
    ASSERT_TRUE (b.save (again));
    EXPECT_EQ (again, blob);
}

// A host such as qtractor keeps each parameter's value and, at every value
// rescan, compares it with get_value: each difference counts as a change the
// plug-in made by itself, and the session is marked modified. Loading a saved
// state (before the host has applied the values of its session) and the
// rebuilds of an activation are the host's own doing, and must ask for no
// rescan and send no value events, while get_value shows the loaded values.
TEST_F (PluginHostTest, LoadsAndActivationsAskForNoRescan)
{
    std::vector<uint8_t> changed;

    {
        Instance a (host);
        InputEvents in;
        in.addParamValue (0, clapId ("drive"), 0.5);
        in.addParamValue (0, clapId ("noise"), 0.5);
        OutputEvents out;
        a.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->flush (a.plugin, in.list(), out.list());
        ASSERT_TRUE (a.save (changed));
    }

    Instance b (host);
    auto* ext = b.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    std::vector<uint8_t> defaults;
    ASSERT_TRUE (b.save (defaults));

    struct Case { const char* name; std::function<bool()> action; double drive; };

    const Case cases[] =
    {
        { "activation", [&] { return b.activate (44100.0); }, 0.25 },
        { "a load of other values while active", [&] { return b.load (changed); }, 0.5 },
        { "the same load again", [&] { return b.load (changed); }, 0.5 },
        { "activation at another rate", [&] { b.deactivate(); return b.activate (96000.0); }, 0.5 },
        { "a load of the defaults while inactive", [&] { b.deactivate(); return b.load (defaults); }, 0.25 },
        { "a load of other values while inactive", [&] { return b.load (changed); }, 0.5 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (c.action());
        host.runMainLoop (b.plugin, 100);

        EXPECT_TRUE (host.rescans().empty());
        EXPECT_NEAR (b.paramValue (clapId ("drive")), c.drive, 1e-6);

        if (! b.active)
        {
            InputEvents none;
            OutputEvents out;
            ext->flush (b.plugin, none.list(), out.list());
            EXPECT_TRUE (out.events.empty());
        }
    }

    EXPECT_EQ (host.markDirtyCount(), 0);
}

TEST_F (PluginHostTest, ReloadingTheSameBlobRestoresItAgain)
{
    Instance instance (host);
    auto* ext = instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    std::vector<uint8_t> blob;
    ASSERT_TRUE (instance.save (blob));

    for (int round = 0; round < 2; ++round)
    {
        ASSERT_TRUE (instance.load (blob));
        EXPECT_NEAR (instance.paramValue (clapId ("drive")), 0.25, 1e-6);

        InputEvents in;
        in.addParamValue (0, clapId ("drive"), 1.0);
        OutputEvents out;
        ext->flush (instance.plugin, in.list(), out.list());
        EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("drive")), 1.0);
    }

    ASSERT_TRUE (instance.load (blob));
    EXPECT_NEAR (instance.paramValue (clapId ("drive")), 0.25, 1e-6);
}

TEST_F (PluginHostTest, StreamsThatFailOrStallNeverHang)
{
    Instance instance (host);
    auto* state = instance.extension<clap_plugin_state_t> (CLAP_EXT_STATE);
    std::vector<uint8_t> blob;
    ASSERT_TRUE (instance.save (blob));
    ASSERT_GT (blob.size(), 3u);

    {
        MemoryOutStream oneByte;
        oneByte.chunk = 1;
        EXPECT_TRUE (state->save (instance.plugin, oneByte.stream()));
        EXPECT_EQ (oneByte.bytes, blob);
        EXPECT_EQ (oneByte.calls, int (blob.size()));
    }
    {
        MemoryOutStream stuck;
        stuck.acceptNothing = true;
        EXPECT_FALSE (state->save (instance.plugin, stuck.stream()));
        EXPECT_EQ (stuck.calls, 1);
    }
    {
        MemoryOutStream failing;
        failing.failWithNegative = true;
        EXPECT_FALSE (state->save (instance.plugin, failing.stream()));
    }

    // A blob of another parameter value, to tell loads apart.
    InputEvents in;
    in.addParamValue (0, clapId ("drive"), 1.0);
    OutputEvents out;
    instance.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->flush (instance.plugin, in.list(), out.list());

    {
        MemoryInStream empty ({});
        EXPECT_FALSE (state->load (instance.plugin, empty.stream()));
        EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("drive")), 1.0);
    }
    {
        MemoryInStream failing (blob);
        failing.failAfter = 2;
        failing.chunk = 2;
        EXPECT_FALSE (state->load (instance.plugin, failing.stream()));
        EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("drive")), 1.0);
    }
    {
        // Less than asked on every call: read on until the end.
        MemoryInStream trickle (blob);
        trickle.chunk = 7;
        EXPECT_TRUE (state->load (instance.plugin, trickle.stream()));
        EXPECT_NEAR (instance.paramValue (clapId ("drive")), 0.25, 1e-6);
        EXPECT_EQ (trickle.results.back(), 0);
    }
}

// A project whose state for the plug-in cannot be read (cut short, its bytes
// damaged as by a broken text encoding in the host's session file, or empty)
// leaves the settings as they were, and the host's log says so once per
// instance, so that a user can learn why the project's settings are gone. A
// stream that fails is the host's own error, and no such line.
TEST_F (PluginHostTest, AStateItCannotReadIsToldToTheHostsLogOncePerInstance)
{
    const std::string text = "Could not read the state that the host loaded";
    auto linesAbout = [&]
    {
        int count = 0;
        for (auto& l : host.logLines())
            if (l.text.find (text) != std::string::npos)
            {
                EXPECT_EQ (l.severity, CLAP_LOG_ERROR);
                ++count;
            }
        return count;
    };

    std::vector<uint8_t> blob;
    {
        Instance a (host);
        InputEvents in;
        in.addParamValue (0, clapId ("drive"), 1.0);
        OutputEvents out;
        a.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS)->flush (a.plugin, in.list(), out.list());
        ASSERT_TRUE (a.save (blob));
    }

    auto damaged = blob;
    for (size_t i = 0; i < damaged.size(); i += 3)
        damaged[i] = uint8_t (damaged[i] ^ 0x5a);

    const struct { const char* name; std::vector<uint8_t> bytes; } cases[] = {
        { "cut short", { blob.begin(), blob.begin() + (std::ptrdiff_t) blob.size() / 2 } },
        { "damaged", damaged },
        { "empty", {} },
    };

    int before = linesAbout();
    ASSERT_EQ (before, 0);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Instance instance (host);
        auto* state = instance.extension<clap_plugin_state_t> (CLAP_EXT_STATE);
        const auto drive = instance.paramValue (clapId ("drive"));

        for (int load = 0; load < 3; ++load)
        {
            MemoryInStream stream (c.bytes);
            EXPECT_FALSE (state->load (instance.plugin, stream.stream()));
            EXPECT_EQ (instance.paramValue (clapId ("drive")), drive);
        }

        // Once, however often; a state it reads after that says nothing.
        EXPECT_EQ (linesAbout(), before + 1);
        ASSERT_TRUE (instance.load (blob));
        EXPECT_DOUBLE_EQ (instance.paramValue (clapId ("drive")), 1.0);
        EXPECT_EQ (linesAbout(), before + 1);
        before = linesAbout();
    }

    Instance instance (host);
    MemoryInStream failing (blob);
    failing.failAfter = 2;
    EXPECT_FALSE (instance.extension<clap_plugin_state_t> (CLAP_EXT_STATE)->load (instance.plugin, failing.stream()));
    EXPECT_EQ (linesAbout(), before);
}

TEST_F (PluginHostTest, LargeStreamIsReadInPiecesOfTheBufferSize)
{
    Instance instance (host);
    auto* state = instance.extension<clap_plugin_state_t> (CLAP_EXT_STATE);

    // Not a state blob: read whole, handed over, refused by the processor.
    MemoryInStream big (std::vector<uint8_t> (10000, 0x5a));
    EXPECT_FALSE (state->load (instance.plugin, big.stream()));
    EXPECT_EQ (big.results, (std::vector<int64_t> { 4096, 4096, 1808, 0 }));
}

//==============================================================================
TEST_F (PluginHostTest, HostMainThreadStaysIdleWhileLoaded)
{
    Instance instance (host);
    ASSERT_NE (instance.plugin, nullptr);
    ASSERT_TRUE (instance.activate());

    // JUCE's timers wake the loop a few hundred times a second at most; a
    // descriptor watched for writing would be ready on every poll.
    const int fdCalls = host.runMainLoop (instance.plugin, 1000);
    EXPECT_LT (fdCalls, 1000);
}

// A large project keeps hundreds of instances alive. Each one's queue of
// changes towards the host has room for 65,536 records, a megabyte; memory for
// records an instance has not used must not be touched (a zero-filled queue
// would be page-faulted in for every instance, and cost its time too).
TEST_F (PluginHostTest, ALiveInstanceTouchesNoMemoryForRecordsItHasNotUsed)
{
    for (int i = 0; i < 5; ++i)
    {
        Instance warm (host);
        ASSERT_TRUE (warm.activate());
    }

    constexpr size_t liveInstances = 40;
    std::vector<std::unique_ptr<Instance>> alive;
    const auto before = residentBytes();

    for (size_t i = 0; i < liveInstances; ++i)
    {
        alive.push_back (std::make_unique<Instance> (host));
        ASSERT_NE (alive.back()->plugin, nullptr);
        ASSERT_TRUE (alive.back()->activate());
    }

    const auto perInstance = (residentBytes() - before) / liveInstances;
    EXPECT_LT (perInstance, size_t (640 * 1024)) << perInstance / 1024 << " KiB resident per live instance";
}

TEST_F (PluginHostTest, CreateAndDestroyHundredTimesKeepsMemoryFlat)
{
    auto cycle = [this]
    {
        Instance instance (host);
        ASSERT_NE (instance.plugin, nullptr);
        ASSERT_TRUE (instance.activate());
        std::vector<float> l (128, 0.1f), r (128, 0.1f);
        instance.process (l.data(), r.data(), l.data(), r.data(), 128);
    };

    for (int i = 0; i < 10; ++i)
        cycle();

    const auto before = residentBytes();

    for (int i = 0; i < 100; ++i)
        cycle();

    const auto after = residentBytes();

    // Every instance holds some hundreds of kilobytes and reserves a megabyte
    // for the queue towards the host, so a leaked instance per cycle would
    // show as tens of megabytes and more.
    EXPECT_LT (after, before + 16 * 1024 * 1024) << before << " -> " << after;
}
