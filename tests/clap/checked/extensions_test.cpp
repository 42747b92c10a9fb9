// The extension list behind get_extension and the checked extension tables.

#include <gtest/gtest.h>

#include <map>

#include "support/checked_fixture.h"

using namespace clap_test;

namespace {

// Lists each extension the checked plug-in shell can hand out a table for; the first test uses it
// as "implement everything" and derives its expected answers from it.
const std::set<std::string> everyExtension = {
    CLAP_EXT_STATE,         CLAP_EXT_STATE_CONTEXT,   CLAP_EXT_PRESET_LOAD,
    CLAP_EXT_RENDER,        CLAP_EXT_TRACK_INFO,      CLAP_EXT_LATENCY,
    CLAP_EXT_AUDIO_PORTS,   CLAP_EXT_AUDIO_PORTS_ACTIVATION, CLAP_EXT_AUDIO_PORTS_CONFIG,
    CLAP_EXT_PARAMS,        CLAP_EXT_PARAM_INDICATION, CLAP_EXT_REMOTE_CONTROLS,
    CLAP_EXT_NOTE_PORTS,    CLAP_EXT_NOTE_NAME,       CLAP_EXT_THREAD_POOL,
    CLAP_EXT_TIMER_SUPPORT, CLAP_EXT_POSIX_FD_SUPPORT, CLAP_EXT_GUI,
    CLAP_EXT_VOICE_INFO,    CLAP_EXT_TAIL,            CLAP_EXT_CONTEXT_MENU,
    CLAP_EXT_RESOURCE_DIRECTORY};

// Every id text get_extension knows, with the extension it stands for.
const std::vector<std::pair<std::string, std::string>> idTexts = {
    {"clap.state", CLAP_EXT_STATE},
    {"clap.state-context/2", CLAP_EXT_STATE_CONTEXT},
    {"clap.preset-load/2", CLAP_EXT_PRESET_LOAD},
    {"clap.preset-load.draft/2", CLAP_EXT_PRESET_LOAD},
    {"clap.render", CLAP_EXT_RENDER},
    {"clap.track-info/1", CLAP_EXT_TRACK_INFO},
    {"clap.track-info.draft/1", CLAP_EXT_TRACK_INFO},
    {"clap.latency", CLAP_EXT_LATENCY},
    {"clap.audio-ports", CLAP_EXT_AUDIO_PORTS},
    {"clap.audio-ports-activation/2", CLAP_EXT_AUDIO_PORTS_ACTIVATION},
    {"clap.audio-ports-activation/draft-2", CLAP_EXT_AUDIO_PORTS_ACTIVATION},
    {"clap.audio-ports-config", CLAP_EXT_AUDIO_PORTS_CONFIG},
    {"clap.params", CLAP_EXT_PARAMS},
    {"clap.param-indication/4", CLAP_EXT_PARAM_INDICATION},
    {"clap.param-indication.draft/4", CLAP_EXT_PARAM_INDICATION},
    {"clap.remote-controls/2", CLAP_EXT_REMOTE_CONTROLS},
    {"clap.remote-controls.draft/2", CLAP_EXT_REMOTE_CONTROLS},
    {"clap.note-ports", CLAP_EXT_NOTE_PORTS},
    {"clap.note-name", CLAP_EXT_NOTE_NAME},
    {"clap.thread-pool", CLAP_EXT_THREAD_POOL},
    {"clap.timer-support", CLAP_EXT_TIMER_SUPPORT},
    {"clap.posix-fd-support", CLAP_EXT_POSIX_FD_SUPPORT},
    {"clap.gui", CLAP_EXT_GUI},
    {"clap.voice-info", CLAP_EXT_VOICE_INFO},
    {"clap.tail", CLAP_EXT_TAIL},
    {"clap.context-menu/1", CLAP_EXT_CONTEXT_MENU},
    {"clap.context-menu.draft/0", CLAP_EXT_CONTEXT_MENU},
    {"clap.resource-directory/1", CLAP_EXT_RESOURCE_DIRECTORY},
};

// One row of the first test: which extensions the test plug-in claims to implement, whether drafts
// are switched on, and the set of extensions whose ids must then give a non-null table.
struct ExtensionCase {
    std::string name;
    std::set<std::string> implemented;
    // Copied into the plug-in's drafts flag; with it off, the resource-directory ids get no table
    // even when that extension is implemented.
    bool drafts;
    std::set<std::string> answered;  // extensions whose ids must give a table
};

}  // namespace

// For each case, every id text in idTexts is looked up once, so each draft spelling is checked
// alongside its final id.
TEST(CheckedExtensions, EveryIdAndDraftIdAnswersByWhatThePluginImplements) {
    // The answered set equals the implemented set here, because none of these extensions needs
    // another one or needs the drafts on.
    const std::set<std::string> veltane = {CLAP_EXT_STATE,       CLAP_EXT_RENDER,     CLAP_EXT_TRACK_INFO,
                                           CLAP_EXT_LATENCY,     CLAP_EXT_AUDIO_PORTS, CLAP_EXT_PARAMS,
                                           CLAP_EXT_NOTE_PORTS,  CLAP_EXT_NOTE_NAME,  CLAP_EXT_TIMER_SUPPORT,
                                           CLAP_EXT_POSIX_FD_SUPPORT, CLAP_EXT_GUI,  CLAP_EXT_TAIL};
    // With drafts off, everything is answered except the resource directory, so the expected set
    // is everyExtension minus that one entry.
    std::set<std::string> allButDrafts = everyExtension;
    allButDrafts.erase(CLAP_EXT_RESOURCE_DIRECTORY);
    // The last two rows show the dependencies: state context alone gives nothing because state is
    // missing, and resource directory alone gives nothing without the drafts flag.
    const std::vector<ExtensionCase> cases = {
        {"Veltane's set", veltane, false, veltane},
        {"everything, drafts off: no resource directory", everyExtension, false, allButDrafts},
        {"everything, drafts on", everyExtension, true, everyExtension},
        {"nothing", {}, true, {}},
        {"state context needs state as well", {CLAP_EXT_STATE_CONTEXT}, false, {}},
        {"resource directory needs the drafts on", {CLAP_EXT_RESOURCE_DIRECTORY}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case keeps the implemented set, the drafts flag and the host log
        // from leaking from one case into the next.
        Fixture f;
        initialised(f);
        // The implemented set and drafts flag are set after initialisation; the lookups below
        // still follow them, so they are read when get_extension runs.
        f.plugin->implemented = c.implemented;
        f.plugin->drafts = c.drafts;
        // Maps each extension to the first table any of its ids returned, so later ids for the
        // same extension can be compared against it.
        std::map<std::string, const void*> tables;
        for (const auto& [id, extension] : idTexts) {
            SCOPED_TRACE(id);
            const void* table = f.p->get_extension(f.p, id.c_str());
            // Checks both ways: an id must give a table when its extension is in answered, and
            // must give null when it is not. For example, in the "nothing" case every id here must
            // give null.
            EXPECT_EQ(table != nullptr, c.answered.count(extension) > 0);
            // A draft id gives the very table of its final id.
            if (table && tables.count(extension)) {
                // For example, "clap.preset-load/2" stores its table first, and then
                // "clap.preset-load.draft/2" must return that same pointer.
                EXPECT_EQ(table, tables[extension]);
            }
            if (table)
                tables[extension] = table;
        }
        // None of these lookups logs anything, not even the ones answered with null.
        EXPECT_TRUE(f.host.logs().empty());
    }
}

// Ids the shell does not answer still reach the plug-in's own hook, which records them as
// "extension(id)". The null-id case is stopped with a fault before the hook is called.
TEST(CheckedExtensions, UnknownIdsReachThePluginsOwnHook) {
    // Each case names a host configuration ({} for the default), a setup, an action whose text
    // result is compared with the expected answer, the expected fault log entries, and the plug-in
    // calls expected in order; some cases add a final check.
    runCases({
        {"an id the shell does not know", {}, initialised,
         [](Fixture& f) { return str(f.p->get_extension(f.p, "com.veltane.tests.own") != nullptr); }, "true", {},
         "", {"extension(com.veltane.tests.own)"}},
        {"a known id that is not implemented goes on to the hook", {}, initialised,
         [](Fixture& f) { return str(f.p->get_extension(f.p, CLAP_EXT_VOICE_INFO) != nullptr); }, "false", {}, "",
         {"extension(clap.voice-info)"}},
        {"a prefix of an id is no id", {}, initialised,
         [](Fixture& f) { return str(f.p->get_extension(f.p, "clap.stat") != nullptr); }, "false", {}, "",
         {"extension(clap.stat)"}},
        {"a null id is refused", {}, initialised,
         [](Fixture& f) { return str(f.p->get_extension(f.p, nullptr) != nullptr); }, "false",
         {{hostFault, "Host called clap_plugin.get_extension() with a null id"}}, "", {}},
    });
}

namespace {

// Fetches the plug-in's render table through the fixture. The params and gui helpers below do the
// same for their extensions and are shared by the cases further down.
const clap_plugin_render* render(Fixture& f) { return f.ext<clap_plugin_render>(CLAP_EXT_RENDER); }
const clap_plugin_params* params(Fixture& f) { return f.ext<clap_plugin_params>(CLAP_EXT_PARAMS); }
const clap_plugin_gui* gui(Fixture& f) { return f.ext<clap_plugin_gui>(CLAP_EXT_GUI); }

// Returns an action that calls set_mode with a raw int, so a mode outside the known ones, such as
// 7, can be passed.
auto renderMode(int mode) {
    return [mode](Fixture& f) { return str(render(f)->set_mode(f.p, mode)); };
}

// The size is passed apart from the buffer, so a case can claim a size of 0 or 1 while an 8-byte
// buffer exists, or pass a null buffer.
auto valueToText(clap_id id, bool withBuffer, uint32_t size) {
    return [=](Fixture& f) {
        char buffer[8] = {};
        return str(params(f)->value_to_text(f.p, id, 0.5, withBuffer ? buffer : nullptr, size));
    };
}

// A null text or a null value slot can each be passed, so one call can show several faults at
// once.
auto textToValue(clap_id id, const char* text, bool withValue) {
    return [=](Fixture& f) {
        double value = 0;
        return str(params(f)->text_to_value(f.p, id, text, withValue ? &value : nullptr));
    };
}

// changed() returns nothing, so the action answers with an empty string, and only the log and the
// plug-in calls are checked.
std::string trackInfoChanged(Fixture& f) {
    f.ext<clap_plugin_track_info>(CLAP_EXT_TRACK_INFO)->changed(f.p);
    return {};
}

}  // namespace

// The cases check what state, render, track info, latency and tail pass through to the plug-in,
// and which misuses are logged as host faults.
TEST(CheckedExtensions, StateRenderTrackInfoLatencyTail) {
    // Both cases that leave the host's track-info interface incomplete log this entry, and neither
    // lets changed() reach the plug-in.
    const char* incompleteTrackInfo =
        "host called clap_plugin_track_info.changed() but does not provide a complete clap_host_track_info "
        "interface";
    runCases({
        {"state save and load", {}, initialised,
         [](Fixture& f) {
             // Save and load both reach the plug-in in that order, and with a null stream the two
             // results are joined as "truetrue".
             auto* state = f.ext<clap_plugin_state>(CLAP_EXT_STATE);
             const bool saved = state->save(f.p, nullptr);
             return str(saved) + str(state->load(f.p, nullptr));
         },
         "truetrue", {}, "", {"stateSave", "stateLoad"}},
        {"state off the main thread",
         {},
         [](Fixture& f) {
             initialised(f);
             // The fixture's host now reports that the call is not on the main thread. The save is
             // still forwarded and answers true, with one thread fault logged.
             f.host.claimsMainThread = false;
         },
         [](Fixture& f) { return str(f.ext<clap_plugin_state>(CLAP_EXT_STATE)->save(f.p, nullptr)); }, "true",
         {{hostFault,
           "Host called the method clap_plugin_state.save() on wrong thread! It must be called on main thread!"}},
         "", {"stateSave"}},
        {"offline rendering", {}, initialised, renderMode(CLAP_RENDER_OFFLINE), "true", {}, "",
         {"renderHasHardRealtimeRequirement", "renderSetMode(1)"}},
        {"offline rendering with a hard real-time requirement", {},
         [](Fixture& f) {
             initialised(f);
             // With hard real-time set, the offline mode is refused after the requirement query,
             // and set_mode never reaches the plug-in.
             f.plugin->hardRealtime = true;
         },
         renderMode(CLAP_RENDER_OFFLINE), "false", {}, "", {"renderHasHardRealtimeRequirement"}},
        {"real-time rendering", {}, initialised, renderMode(CLAP_RENDER_REALTIME), "true", {}, "",
         {"renderSetMode(0)"}},
        {"an unknown render mode", {}, initialised, renderMode(7), "false",
         {{hostFault, "host called clap_plugin_render.set_mode with an unknown mode : 7"}}, "", {}},
        {"track info changed with a whole host track-info", {}, initialised, trackInfoChanged, "", {}, "",
         {"trackInfoChanged"}},
        {"track info changed, host track-info without get", HostConfig::full().partialOf(CLAP_EXT_TRACK_INFO),
         initialised, trackInfoChanged, "",
         {{hostFault, "clap_host_track_info is partially implemented"}, {hostFault, incompleteTrackInfo}}, "", {}},
        {"track info changed without host track-info", HostConfig::full().without(CLAP_EXT_TRACK_INFO), initialised,
         trackInfoChanged, "", {{hostFault, incompleteTrackInfo}}, "", {}},
        {"track info through the draft id of a host that has only that",
         HostConfig::full().without(CLAP_EXT_TRACK_INFO).with(CLAP_EXT_TRACK_INFO_COMPAT), initialised,
         trackInfoChanged, "", {}, "", {"trackInfoChanged"}},
        {"latency while active", {}, active,
         [](Fixture& f) { return str(f.ext<clap_plugin_latency>(CLAP_EXT_LATENCY)->get(f.p)); }, "12", {}, "",
         {"latencyGet"}},
        // The plug-in announces a latency inside activate and the host asks
        // for it at once: allowed while the plug-in is being activated.
        {"latency asked for during the activation", {},
         [](Fixture& f) {
             initialised(f);
             // Runs inside the plug-in's activate: it raises the latency to 64, tells the host,
             // and asks for the latency back while activation is still under way.
             f.plugin->duringActivate = [&f] {
                 f.plugin->latency = 64;
                 f.plugin->hostProxy().latencyChanged();
                 // This query happens before activate has returned, and the case expects no log
                 // entry for it.
                 f.ext<clap_plugin_latency>(CLAP_EXT_LATENCY)->get(f.p);
             };
         },
         [](Fixture& f) { return str(f.activate()); }, "true", {}, "", {"activate", "latencyGet"},
         [](Fixture& f) {
             // The host saw only the latency change notice from inside activate, and no other host
             // calls.
             EXPECT_EQ(f.host.calls(), std::vector<std::string>{"latency.changed"});
             // Once the activation is over, the rule holds again.
             f.plugin->duringActivate = nullptr;
             // Deactivating returns the plug-in to the state where asking for the latency is a
             // fault again.
             f.p->deactivate(f.p);
             f.ext<clap_plugin_latency>(CLAP_EXT_LATENCY)->get(f.p);
             // Exactly one entry: the query made after deactivation.
             EXPECT_EQ(f.host.logs().size(), 1u);
         }},
        {"latency before activation is logged and still answered", {}, initialised,
         [](Fixture& f) { return str(f.ext<clap_plugin_latency>(CLAP_EXT_LATENCY)->get(f.p)); }, "12",
         {{hostFault,
           "It is wrong to query the latency before the plugin is activated, because if the plugin dosen't know the "
           "sample rate, it can't know the number of samples of latency."}},
         "", {"latencyGet"}},
        {"tail before activation, off every thread: no thread rule", {},
         [](Fixture& f) {
             initialised(f);
             // Both thread claims are off, yet only the before-activation fault is logged; tail
             // get has no thread rule here and still answers the plug-in's 34.
             f.host.claimsMainThread = false;
             f.host.claimsAudioThread = false;
         },
         [](Fixture& f) { return str(f.ext<clap_plugin_tail>(CLAP_EXT_TAIL)->get(f.p)); }, "34",
         {{hostFault,
           "It is wrong to query the tail before the plugin is activated, because if the plugin dosen't know the "
           "sample rate, it can't know the tail length in samples."}},
         "", {"tailGet"}},
    });
}

// Index and id checks for ports, note names and parameters; each expected call list shows how far
// the shell went into the plug-in before it answered.
TEST(CheckedExtensions, PortsNamesAndParameters) {
    auto audioPort = [](uint32_t index) {
        return [index](Fixture& f) {
            clap_audio_port_info info{};
            // Asks for an input port (true), which is why the count is recorded as
            // "audioPortsCount(in)".
            return str(f.ext<clap_plugin_audio_ports>(CLAP_EXT_AUDIO_PORTS)->get(f.p, index, true, &info));
        };
    };
    auto notePort = [](uint32_t index) {
        return [index](Fixture& f) {
            clap_note_port_info info{};
            // Asks for an output note port (false). The recorded call names only show the count
            // and index.
            return str(f.ext<clap_plugin_note_ports>(CLAP_EXT_NOTE_PORTS)->get(f.p, index, false, &info));
        };
    };
    auto noteName = [](uint32_t index) {
        return [index](Fixture& f) {
            clap_note_name name{};
            return str(f.ext<clap_plugin_note_name>(CLAP_EXT_NOTE_NAME)->get(f.p, index, &name));
        };
    };
    auto paramInfo = [](uint32_t index) {
        return [index](Fixture& f) {
            clap_param_info info{};
            return str(params(f)->get_info(f.p, index, &info));
        };
    };
    auto paramValue = [](clap_id id) {
        return [id](Fixture& f) {
            double value = 0;
            return str(params(f)->get_value(f.p, id, &value));
        };
    };
    // Setup shared by the off-main-thread cases: an initialised plug-in whose host says it is not
    // on the main thread.
    auto offMain = [](Fixture& f) {
        initialised(f);
        f.host.claimsMainThread = false;
    };
    // Out-of-range cases show the bounds check working from the plug-in's own count: index 2 with
    // a count of 2 is logged as "2 >= 2", and info is never called.
    runCases({
        {"audio port in range", {}, initialised, audioPort(1), "true", {}, "",
         {"audioPortsCount(in)", "audioPortsInfo(1)"}},
        {"audio port out of range", {}, initialised, audioPort(2), "false",
         {{hostFault, "Host called clap_plugin_audio_ports.info() with an index out of bounds: 2 >= 2"}}, "",
         {"audioPortsCount(in)"}},
        {"audio port off the main thread names the info call, then the count", {}, offMain, audioPort(0), "true",
         {{hostFault,
           "Host called the method clap_plugin_audio_ports.info() on wrong thread! It must be called on main "
           "thread!"},
          {hostFault,
           "Host called the method clap_plugin_audio_ports.count() on wrong thread! It must be called on main "
           "thread!"}},
         "", {"audioPortsCount(in)", "audioPortsInfo(0)"}},
        {"note port out of range", {}, initialised, notePort(1), "false",
         {{hostFault, "Host called clap_plugin_note_ports.info() with an index out of bounds: 1 >= 1"}}, "",
         {"notePortsCount"}},
        {"note port off the main thread keeps the count's singular name", {}, offMain, notePort(0), "true",
         {{hostFault,
           "Host called the method clap_plugin_note_ports.info() on wrong thread! It must be called on main "
           "thread!"},
          {hostFault,
           "Host called the method clap_plugin_note_port.count() on wrong thread! It must be called on main "
           "thread!"}},
         "", {"notePortsCount", "notePortsInfo(0)"}},
        {"note name out of range", {}, initialised, noteName(5), "false",
         {{hostFault, "host called clap_plugin_note_name.get with an index out of bounds: 5 >= 1"}}, "",
         {"noteNameCount"}},
        {"note name in range", {}, initialised, noteName(0), "true", {}, "", {"noteNameCount", "noteNameGet(0)"}},
        {"param info out of range", {}, initialised, paramInfo(2), "false",
         {{hostFault, "called clap_plugin_params.info with an index out of bounds: 2 >= 2"}}, "", {"paramsCount"}},
        {"param value of a known id", {}, initialised, paramValue(101), "true", {}, "",
         {"paramsCount", "paramsInfo(0)", "paramsInfo(1)", "paramsValue(101)"}},
        {"param value of an unknown id", {}, initialised, paramValue(4000000000u), "false",
         {{hostFault, "clap_plugin_params.value called with invalid param_id: 4000000000"}}, "",
         {"paramsCount", "paramsInfo(0)", "paramsInfo(1)"}},
        {"value to text", {}, initialised, valueToText(100, true, 8), "true", {}, "",
         {"paramsCount", "paramsInfo(0)", "paramsValueToText(100)"}},
        {"value to text: every fault of the call is named", {}, initialised, valueToText(7, false, 0), "false",
         {{hostFault, "clap_plugin_params.value_to_text called with invalid param_id: 7"},
          {hostFault, "clap_plugin_params.value_to_text called with a null display pointer"},
          {hostFault, "clap_plugin_params.value_to_text called with a empty buffer (less than one character)"}},
         "", {"paramsCount", "paramsInfo(0)", "paramsInfo(1)"}},
        {"value to text into one byte", {}, initialised, valueToText(100, true, 1), "false",
         {{hostFault, "clap_plugin_params.value_to_text called with a empty buffer (less than one character)"}}, "",
         {"paramsCount", "paramsInfo(0)"}},
        {"text to value", {}, initialised, textToValue(100, "0.5", true), "true", {}, "",
         {"paramsCount", "paramsInfo(0)", "paramsTextToValue(100)"}},
        {"text to value: every fault of the call is named", {}, initialised, textToValue(7, nullptr, false), "false",
         {{hostFault, "clap_plugin_params.text_to_value called with invalid param_id: 7"},
          {hostFault, "clap_plugin_params.text_to_value called with a null display pointer"},
          {hostFault, "clap_plugin_params.text_to_value called with a null value pointer"}},
         "", {"paramsCount", "paramsInfo(0)", "paramsInfo(1)"}},
        {"flush while active is an audio-thread call", {},
         [](Fixture& f) {
             // Active with the audio-thread claim off, so flush is checked against the
             // audio-thread rule, not the main-thread rule.
             active(f);
             f.host.claimsAudioThread = false;
         },
         reportedOnMainThread([](Fixture& f) {
             params(f)->flush(f.p, nullptr, nullptr);
             return std::string();
         }),
         "",
         {{hostFault,
           "Host called the method clap_plugin_params.flush() on wrong thread! It must be called on audio thread!"}},
         "", {"paramsFlush", "onMainThread"}},
        {"flush while inactive is a main-thread call", {}, offMain,
         [](Fixture& f) {
             // Same call as above, but inactive and off the main thread: the activation state
             // picks which thread the fault names.
             params(f)->flush(f.p, nullptr, nullptr);
             return std::string();
         },
         "",
         {{hostFault,
           "Host called the method clap_plugin_params.flush() on wrong thread! It must be called on main thread!"}},
         "", {"paramsFlush"}},
    });
}

// Timer ids and file descriptors are forwarded to the plug-in, apart from the invalid timer id,
// which is stopped with a fault.
TEST(CheckedExtensions, TimerAndFileDescriptors) {
    runCases({
        {"a timer", {}, initialised,
         [](Fixture& f) {
             f.ext<clap_plugin_timer_support>(CLAP_EXT_TIMER_SUPPORT)->on_timer(f.p, 7);
             return std::string();
         },
         "", {}, "", {"onTimer(7)"}},
        {"the invalid timer id does not reach the plug-in", {}, initialised,
         [](Fixture& f) {
             // CLAP_INVALID_ID is stopped with a fault, and no onTimer call is recorded.
             f.ext<clap_plugin_timer_support>(CLAP_EXT_TIMER_SUPPORT)->on_timer(f.p, CLAP_INVALID_ID);
             return std::string();
         },
         "", {{hostFault, "Host called clap_plugin_timer_support.on_timer with an invalid timer_id"}}, "", {}},
        {"a descriptor, checked under its event-loop name", {},
         [](Fixture& f) {
             initialised(f);
             f.host.claimsMainThread = false;
         },
         [](Fixture& f) {
             // The thread fault names the event-loop interface rather than posix-fd support, and
             // the call still reaches the plug-in with descriptor 9.
             f.ext<clap_plugin_posix_fd_support>(CLAP_EXT_POSIX_FD_SUPPORT)->on_fd(f.p, 9, CLAP_POSIX_FD_READ);
             return std::string();
         },
         "",
         {{hostFault,
           "Host called the method clap_plugin_event_loop.on_fd() on wrong thread! It must be called on main "
           "thread!"}},
         "", {"onPosixFd(9,1)"}},
    });
}

// The cases check that each gui call needs a created gui, and that embedded and floating guis
// follow their own rules for parent, transient and title.
TEST(CheckedExtensions, Gui) {
    // Setup for the floating-window cases; the assert stops the case there if the gui cannot be
    // created.
    auto floatingGui = [](Fixture& f) {
        initialised(f);
        ASSERT_TRUE(f.createGui(true));
    };
    // Builds the fault entry logged when a gui call comes before create; the caller passes the
    // name as the shell spells it.
    auto notCreated = [](const std::string& name) {
        return LogEntry{hostFault, name + "() was called without a prior call to clap_plugin_gui.create()"};
    };
    // Uses 800x600, the size the test gui reports, so set_size only shows an adjust fault when the
    // case changes adjustWidthBy.
    auto setSize = [](Fixture& f) { return str(gui(f)->set_size(f.p, 800, 600)); };
    // Only the window's address is passed on, so its handle is left empty.
    clap_window window{CLAP_WINDOW_API_X11, {}};
    runCases({
        {"api support", {}, initialised, [](Fixture& f) { return str(gui(f)->is_api_supported(f.p, "x11", false)); },
         "true", {}, "", {"guiIsApiSupported(x11)"}},
        {"api support for a null api is refused", {}, initialised,
         [](Fixture& f) { return str(gui(f)->is_api_supported(f.p, nullptr, false)); }, "false",
         {{hostFault, "clap_plugin_gui.is_api_supported() was called with a null api"}}, "", {}},
        {"create", {}, initialised, [](Fixture& f) { return str(f.createGui()); }, "true", {}, "", {"guiCreate"}},
        {"create twice", {}, withGui, [](Fixture& f) { return str(f.createGui()); }, "false",
         {{hostFault, "clap_plugin_gui.create() was called while the plugin gui was already created"}}, "", {}},
        {"create with a null api, embedded", {}, initialised,
         [](Fixture& f) { return str(gui(f)->create(f.p, nullptr, false)); }, "false",
         {{hostFault, "clap_plugin_gui.create() was called with a null api and a non floating window"}}, "", {}},
        {"create twice with a null api, embedded: two faults", {}, withGui,
         [](Fixture& f) { return str(gui(f)->create(f.p, nullptr, false)); }, "false",
         {{hostFault, "clap_plugin_gui.create() was called while the plugin gui was already created"},
          {hostFault, "clap_plugin_gui.create() was called with a null api and a non floating window"}},
         "", {}},
        {"create floating with a null api passes the null on unread", {}, initialised,
         [](Fixture& f) { return str(gui(f)->create(f.p, nullptr, true)); }, "true", {}, "", {"guiCreate"},
         [](Fixture& f) { EXPECT_EQ(f.plugin->guiApi, "null"); }},
        {"destroy", {}, withGui,
         [](Fixture& f) {
             // After destroy, show is checked as if create had never been called.
             gui(f)->destroy(f.p);
             return str(gui(f)->show(f.p));
         },
         "false", {notCreated("clap_plugin_gui.show")}, "", {"guiDestroy"}},
        {"destroy without a gui", {}, initialised,
         [](Fixture& f) {
             gui(f)->destroy(f.p);
             return std::string();
         },
         "", {{hostFault, "clap_plugin_gui.destroy() was called while the plugin gui not created"}}, "", {}},
        {"every size and visibility call needs a gui", {}, initialised,
         [](Fixture& f) {
             // The seven calls run in order, and each answers false and logs one not-created
             // fault. get_size is logged under the name "size".
             uint32_t w = 1, h = 1;
             clap_gui_resize_hints_t hints{};
             std::string answers = str(gui(f)->set_scale(f.p, 2));
             answers += str(gui(f)->get_size(f.p, &w, &h));
             answers += str(gui(f)->can_resize(f.p));
             answers += str(gui(f)->get_resize_hints(f.p, &hints));
             answers += str(gui(f)->adjust_size(f.p, &w, &h));
             answers += str(gui(f)->show(f.p));
             answers += str(gui(f)->hide(f.p));
             return answers;
         },
         "falsefalsefalsefalsefalsefalsefalse",
         {notCreated("clap_plugin_gui.set_scale"), notCreated("clap_plugin_gui.size"),
          notCreated("clap_plugin_gui.can_resize"), notCreated("clap_plugin_gui.get_resize_hints"),
          notCreated("clap_plugin_gui.adjust_size"), notCreated("clap_plugin_gui.show"),
          notCreated("clap_plugin_gui.hide")},
         "", {}},
        {"get_size with a gui", {}, withGui,
         [](Fixture& f) {
             // The test gui reports 800x600, which the answer joins as "true 800x600".
             uint32_t w = 0, h = 0;
             const bool answered = gui(f)->get_size(f.p, &w, &h);
             return str(answered) + " " + str(w) + "x" + str(h);
         },
         "true 800x600", {}, "", {"guiGetSize"}},
        {"set_size", {}, withGui, setSize, "true", {}, "", {"guiCanResize", "guiAdjustSize", "guiSetSize(800,600)"}},
        {"set_size without a gui", {}, initialised, setSize, "false", {notCreated("clap_plugin_gui.set_size")}, "",
         {}},
        {"set_size on a gui that does not resize", {},
         [](Fixture& f) {
             withGui(f);
             // With resizable off, the shell stops after can_resize and answers false without
             // calling adjust_size or set_size.
             f.plugin->resizable = false;
         },
         setSize, "false", {{hostFault, "clap_plugin_gui.set_size() was called but the gui is not resizable"}}, "",
         {"guiCanResize"}},
        {"set_size with a size adjust_size would change: logged, the host's size is kept", {},
         [](Fixture& f) {
             withGui(f);
             // Adjust now turns 800x600 into 810x600. The mismatch is logged, but set_size still
             // goes through with the host's 800x600.
             f.plugin->adjustWidthBy = 10;
         },
         setSize, "true",
         {{hostFault,
           "clap_plugin_gui.set_size() was called with a size which was not adjusted by "
           "clap_plugin_gui.adjust_size(): 800x600 vs 810x600"}},
         "", {"guiCanResize", "guiAdjustSize", "guiSetSize(800,600)"}},
        {"set_parent", {}, withGui, [window](Fixture& f) { return str(gui(f)->set_parent(f.p, &window)); }, "true",
         {}, "", {"guiSetParent"}},
        {"set_parent without a gui", {}, initialised,
         [window](Fixture& f) { return str(gui(f)->set_parent(f.p, &window)); }, "false",
         {{hostFault, "clap_plugin_gui.set_parent() was called while the plugin gui was not created"}}, "", {}},
        {"set_parent on a floating gui", {}, floatingGui,
         [window](Fixture& f) { return str(gui(f)->set_parent(f.p, &window)); }, "false",
         {{hostFault,
           "clap_plugin_gui.set_parent() was called while the plugin gui is a floating window, use set_transient() "
           "instead"}},
         "", {}},
        {"set_transient on a floating gui", {}, floatingGui,
         [window](Fixture& f) { return str(gui(f)->set_transient(f.p, &window)); }, "true", {}, "",
         {"guiSetTransient"}},
        {"set_transient without a gui", {}, initialised,
         [window](Fixture& f) { return str(gui(f)->set_transient(f.p, &window)); }, "false",
         {{hostFault, "clap_plugin_gui.set_transient() was called while the plugin gui was not created"}}, "", {}},
        {"set_transient on an embedded gui", {}, withGui,
         [window](Fixture& f) { return str(gui(f)->set_transient(f.p, &window)); }, "false",
         {{hostFault,
           "clap_plugin_gui.set_transient() was called while the plugin gui isn't a floating window, use "
           "set_parent() instead"}},
         "", {}},
        {"suggest_title on a floating gui", {}, floatingGui,
         [](Fixture& f) {
             // A floating gui takes a title and passes it to the plug-in unchanged.
             gui(f)->suggest_title(f.p, "Tape");
             return std::string();
         },
         "", {}, "", {"guiSuggestTitle(Tape)"}},
        {"suggest_title without a gui, with a null title", {}, initialised,
         [](Fixture& f) {
             // No gui and a null title: both faults are logged, the not-created one first, and the
             // plug-in is not called.
             gui(f)->suggest_title(f.p, nullptr);
             return std::string();
         },
         "",
         {{hostFault, "clap_plugin_gui.suggest_title() was called without a prior call to clap_plugin_gui.create()"},
          {hostFault, "clap_plugin_gui.suggest_title() was called with a null title"}},
         "", {}},
        {"suggest_title on an embedded gui", {}, withGui,
         [](Fixture& f) {
             // An embedded gui refuses a title with a fault, and the plug-in is not called.
             gui(f)->suggest_title(f.p, "Tape");
             return std::string();
         },
         "", {{hostFault, "clap_plugin_gui.suggest_title() but the gui was not created as a floating window"}}, "",
         {}},
    });
}
