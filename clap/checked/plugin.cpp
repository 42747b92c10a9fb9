/*
 * Wraps a plug-in instance in the C record a CLAP host calls, and checks each call the host makes
 * against the plug-in API's rules before passing it on. Every entry point is a static trampoline
 * in Plugin::Tables. It recovers the instance from plugin_data through from(), runs the thread and
 * state tests, then calls the plug-in's own member with the same role. Breaches found on the main
 * side are logged at once; those found on the audio side wait in OnceReports until
 * reportDeferred() emits them on a later main-thread call. The flags active_, processing_,
 * guiCreated_ and guiFloating_ record the lifecycle that later calls are checked against, and a
 * mutex-guarded queue carries work to the main thread through the host's callback request.
 */
#include "clap/checked/plugin.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>
#include <type_traits>

namespace clap::checked {

namespace {

// A fault no host log can take: there is no object to reach it through.
void stderrLine(const std::string& text) {
    // Used where no instance can be reached, and as the sink for reports kept for standard error.
    // The flush writes the line out before the call returns rather than leaving it in the stream's
    // buffer.
    std::cerr << text << '\n';
    std::cerr.flush();
}

// Imbues the classic locale so a rate such as 44100.5 is written with a dot whatever global locale
// the host has set. The stream's default six significant digits apply, so 96000 prints as "96000".
std::string formatDouble(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Writes plain decimal digits with no grouping, e.g. 4096 as "4096", for the index, count and
// frame numbers in reports.
std::string formatUnsigned(uint64_t value) { return std::to_string(value); }

// The whole texts of an audio-side call, put together by the compiler.
#define CHECKED_AUDIO_CALL(shortName, checkName)                                              \
    Plugin::AudioCallTexts {                                                                  \
        "clap_plugin." shortName "() was called before clap_plugin.init()",                   \
            "Host called the method " checkName "() on wrong thread! It must be called on audio thread!" \
    }

}  // namespace

//==============================================================================
// The trampolines and the constant tables the host sees.
struct Plugin::Tables {
    // Each trampoline has the exact signature of the C function pointer it fills. It finds the
    // Plugin through the clap_plugin argument, checks the call, and forwards it to the member with
    // the same role, so the C records need no captured state.
    static bool init(const clap_plugin* plugin);
    static void destroy(const clap_plugin* plugin);
    static bool activate(const clap_plugin* plugin, double sampleRate, uint32_t minFrames, uint32_t maxFrames);
    static void deactivate(const clap_plugin* plugin);
    static bool startProcessing(const clap_plugin* plugin);
    static void stopProcessing(const clap_plugin* plugin);
    static void reset(const clap_plugin* plugin);
    static clap_process_status process(const clap_plugin* plugin, const clap_process* process);
    static const void* getExtension(const clap_plugin* plugin, const char* id);
    static void onMainThread(const clap_plugin* plugin);

    static bool stateSave(const clap_plugin* plugin, const clap_ostream* stream);
    static bool stateLoad(const clap_plugin* plugin, const clap_istream* stream);
    static bool stateContextSave(const clap_plugin* plugin, const clap_ostream* stream, uint32_t contextType);
    static bool stateContextLoad(const clap_plugin* plugin, const clap_istream* stream, uint32_t contextType);
    static bool presetLoadFromLocation(const clap_plugin* plugin, uint32_t kind, const char* location,
                                       const char* loadKey);
    static bool renderHasHardRealtimeRequirement(const clap_plugin* plugin);
    static bool renderSetMode(const clap_plugin* plugin, clap_plugin_render_mode mode);
    static void trackInfoChanged(const clap_plugin* plugin);
    static uint32_t latencyGet(const clap_plugin* plugin);
    static uint32_t tailGet(const clap_plugin* plugin);
    static uint32_t audioPortsCount(const clap_plugin* plugin, bool isInput);
    static bool audioPortsGet(const clap_plugin* plugin, uint32_t index, bool isInput, clap_audio_port_info* info);
    static bool audioPortsActivationCanActivateWhileProcessing(const clap_plugin* plugin);
    static bool audioPortsActivationSetActive(const clap_plugin* plugin, bool isInput, uint32_t portIndex,
                                              bool isActive, uint32_t sampleSize);
    static uint32_t audioPortsConfigCount(const clap_plugin* plugin);
    static bool audioPortsConfigGet(const clap_plugin* plugin, uint32_t index, clap_audio_ports_config* config);
    static bool audioPortsConfigSelect(const clap_plugin* plugin, clap_id configId);
    static uint32_t paramsCount(const clap_plugin* plugin);
    static bool paramsGetInfo(const clap_plugin* plugin, uint32_t index, clap_param_info* info);
    static bool paramsGetValue(const clap_plugin* plugin, clap_id paramId, double* value);
    static bool paramsValueToText(const clap_plugin* plugin, clap_id paramId, double value, char* display,
                                  uint32_t size);
    static bool paramsTextToValue(const clap_plugin* plugin, clap_id paramId, const char* display, double* value);
    static void paramsFlush(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
    static void paramIndicationSetMapping(const clap_plugin* plugin, clap_id paramId, bool hasMapping,
                                          const clap_color* color, const char* label, const char* description);
    static void paramIndicationSetAutomation(const clap_plugin* plugin, clap_id paramId, uint32_t automationState,
                                             const clap_color* color);
    static uint32_t remoteControlsCount(const clap_plugin* plugin);
    static bool remoteControlsGet(const clap_plugin* plugin, uint32_t pageIndex, clap_remote_controls_page* page);
    static uint32_t notePortsCount(const clap_plugin* plugin, bool isInput);
    static bool notePortsGet(const clap_plugin* plugin, uint32_t index, bool isInput, clap_note_port_info* info);
    static uint32_t noteNameCount(const clap_plugin* plugin);
    static bool noteNameGet(const clap_plugin* plugin, uint32_t index, clap_note_name* noteName);
    static void threadPoolExec(const clap_plugin* plugin, uint32_t taskIndex);
    static void timerSupportOnTimer(const clap_plugin* plugin, clap_id timerId);
    static void posixFdSupportOnFd(const clap_plugin* plugin, int fd, clap_posix_fd_flags_t flags);
    static bool guiIsApiSupported(const clap_plugin* plugin, const char* api, bool isFloating);
    static bool guiGetPreferredApi(const clap_plugin* plugin, const char** api, bool* isFloating);
    static bool guiCreate(const clap_plugin* plugin, const char* api, bool isFloating);
    static void guiDestroy(const clap_plugin* plugin);
    static bool guiSetScale(const clap_plugin* plugin, double scale);
    static bool guiGetSize(const clap_plugin* plugin, uint32_t* width, uint32_t* height);
    static bool guiCanResize(const clap_plugin* plugin);
    static bool guiGetResizeHints(const clap_plugin* plugin, clap_gui_resize_hints_t* hints);
    static bool guiAdjustSize(const clap_plugin* plugin, uint32_t* width, uint32_t* height);
    static bool guiSetSize(const clap_plugin* plugin, uint32_t width, uint32_t height);
    static bool guiSetParent(const clap_plugin* plugin, const clap_window* window);
    static bool guiSetTransient(const clap_plugin* plugin, const clap_window* window);
    static void guiSuggestTitle(const clap_plugin* plugin, const char* title);
    static bool guiShow(const clap_plugin* plugin);
    static bool guiHide(const clap_plugin* plugin);
    static bool contextMenuPopulate(const clap_plugin* plugin, const clap_context_menu_target* target,
                                    const clap_context_menu_builder* builder);
    static bool contextMenuPerform(const clap_plugin* plugin, const clap_context_menu_target* target,
                                   clap_id actionId);
    static void resourceDirectorySetDirectory(const clap_plugin* plugin, const char* path, bool isShared);
    static void resourceDirectoryCollect(const clap_plugin* plugin, bool all);
    static uint32_t resourceDirectoryGetFilesCount(const clap_plugin* plugin);
    static int32_t resourceDirectoryGetFilePath(const clap_plugin* plugin, uint32_t index, char* path,
                                                uint32_t pathSize);
    static bool voiceInfoGet(const clap_plugin* plugin, clap_voice_info* info);

    // The common road of a main-thread extension call: the object behind the
    // record (or the refusal), the thread test, then the operation.
    template <typename Op>
    static std::invoke_result_t<Op&, Plugin&> mainThreadCall(const clap_plugin* plugin, const char* name,
                                                             std::invoke_result_t<Op&, Plugin&> refused, Op op);
    // Overload for operations that return nothing: there is no refused value to give back when the
    // record is null.
    template <typename Op>
    static void mainThreadCall(const clap_plugin* plugin, const char* name, Op op);

    // Whether the gui exists, reporting "<name>() was called without a prior call ..." when not.
    static bool guiCreatedFor(Plugin& self, const char* name);

    // One constant record per extension, shared by every instance. The trampolines find their
    // instance from the clap_plugin argument, so these records hold no per-instance data and
    // getExtension can hand out their addresses to any host.
    static const clap_plugin_state state;
    static const clap_plugin_state_context stateContext;
    static const clap_plugin_preset_load presetLoad;
    static const clap_plugin_render render;
    static const clap_plugin_track_info trackInfo;
    static const clap_plugin_latency latency;
    static const clap_plugin_audio_ports audioPorts;
    static const clap_plugin_audio_ports_activation audioPortsActivation;
    static const clap_plugin_audio_ports_config audioPortsConfig;
    static const clap_plugin_params params;
    static const clap_plugin_param_indication paramIndication;
    static const clap_plugin_remote_controls remoteControls;
    static const clap_plugin_note_ports notePorts;
    static const clap_plugin_note_name noteName;
    static const clap_plugin_thread_pool threadPool;
    static const clap_plugin_timer_support timerSupport;
    static const clap_plugin_posix_fd_support posixFdSupport;
    static const clap_plugin_gui gui;
    static const clap_plugin_voice_info voiceInfo;
    static const clap_plugin_tail tail;
    static const clap_plugin_context_menu contextMenu;
    static const clap_plugin_resource_directory resourceDirectory;
};

// These records are filled by position, so each list must follow the field order of its C record.
// Swapping two entries of the same signature would place a function in another field's slot.
const clap_plugin_state Plugin::Tables::state = {&stateSave, &stateLoad};
const clap_plugin_state_context Plugin::Tables::stateContext = {&stateContextSave, &stateContextLoad};
const clap_plugin_preset_load Plugin::Tables::presetLoad = {&presetLoadFromLocation};
const clap_plugin_render Plugin::Tables::render = {&renderHasHardRealtimeRequirement, &renderSetMode};
const clap_plugin_track_info Plugin::Tables::trackInfo = {&trackInfoChanged};
const clap_plugin_latency Plugin::Tables::latency = {&latencyGet};
const clap_plugin_audio_ports Plugin::Tables::audioPorts = {&audioPortsCount, &audioPortsGet};
const clap_plugin_audio_ports_activation Plugin::Tables::audioPortsActivation = {
    &audioPortsActivationCanActivateWhileProcessing, &audioPortsActivationSetActive};
const clap_plugin_audio_ports_config Plugin::Tables::audioPortsConfig = {&audioPortsConfigCount, &audioPortsConfigGet,
                                                                         &audioPortsConfigSelect};
const clap_plugin_params Plugin::Tables::params = {&paramsCount,       &paramsGetInfo,     &paramsGetValue,
                                                   &paramsValueToText, &paramsTextToValue, &paramsFlush};
const clap_plugin_param_indication Plugin::Tables::paramIndication = {&paramIndicationSetMapping,
                                                                      &paramIndicationSetAutomation};
const clap_plugin_remote_controls Plugin::Tables::remoteControls = {&remoteControlsCount, &remoteControlsGet};
const clap_plugin_note_ports Plugin::Tables::notePorts = {&notePortsCount, &notePortsGet};
const clap_plugin_note_name Plugin::Tables::noteName = {&noteNameCount, &noteNameGet};
const clap_plugin_thread_pool Plugin::Tables::threadPool = {&threadPoolExec};
const clap_plugin_timer_support Plugin::Tables::timerSupport = {&timerSupportOnTimer};
const clap_plugin_posix_fd_support Plugin::Tables::posixFdSupport = {&posixFdSupportOnFd};
// Fifteen trampolines, in the field order of clap_plugin_gui.
const clap_plugin_gui Plugin::Tables::gui = {
    &guiIsApiSupported, &guiGetPreferredApi, &guiCreate,     &guiDestroy,   &guiSetScale,
    &guiGetSize,        &guiCanResize,       &guiGetResizeHints, &guiAdjustSize, &guiSetSize,
    &guiSetParent,      &guiSetTransient,    &guiSuggestTitle, &guiShow,      &guiHide};
const clap_plugin_voice_info Plugin::Tables::voiceInfo = {&voiceInfoGet};
const clap_plugin_tail Plugin::Tables::tail = {&tailGet};
const clap_plugin_context_menu Plugin::Tables::contextMenu = {&contextMenuPopulate, &contextMenuPerform};
// Reached only through findExtension, which also requires draft extensions to be enabled before
// handing it out.
const clap_plugin_resource_directory Plugin::Tables::resourceDirectory = {
    &resourceDirectorySetDirectory, &resourceDirectoryCollect, &resourceDirectoryGetFilesCount,
    &resourceDirectoryGetFilePath};

//==============================================================================
Plugin::Plugin(const clap_plugin_descriptor* descriptor, const clap_host* host) : hostProxy_(host) {
    // plugin_data points back to this object and from() casts it back, so every call must come
    // with this same record and an unchanged pointer.
    plugin_.desc = descriptor;
    plugin_.plugin_data = this;
    // The core entries are set per instance here because the clap_plugin record also carries the
    // per-instance desc and plugin_data, unlike the shared extension records.
    plugin_.init = &Tables::init;
    plugin_.destroy = &Tables::destroy;
    plugin_.activate = &Tables::activate;
    plugin_.deactivate = &Tables::deactivate;
    plugin_.start_processing = &Tables::startProcessing;
    plugin_.stop_processing = &Tables::stopProcessing;
    plugin_.reset = &Tables::reset;
    plugin_.process = &Tables::process;
    plugin_.get_extension = &Tables::getExtension;
    plugin_.on_main_thread = &Tables::onMainThread;
}

Plugin::~Plugin() = default;

// Recovers the instance for a trampoline. A null record or null plugin_data is written to standard
// error and yields null, which each caller turns into its refused answer. When requireInitialized
// is set and init() has not run, the breach is reported but the instance is still returned, so the
// call goes on. On the audio side that report is deferred rather than logged.
Plugin* Plugin::from(const clap_plugin* plugin, bool requireInitialized, Side side) {
    if (!plugin) {
        stderrLine("called with a null clap_plugin pointer!");
        return nullptr;
    }
    if (!plugin->plugin_data) {
        stderrLine("called with a null clap_plugin->plugin_data pointer! The host must never change this pointer!");
        return nullptr;
    }
    auto* self = static_cast<Plugin*>(plugin->plugin_data);
    if (requireInitialized && !self->initialized_.load()) {
        // defer() keeps the pointer it is given, so the text must last as long as the program; a
        // static pointer to a literal does.
        static const char* const text = "Host is required to call clap_plugin.init() first";
        if (side == Side::audio)
            self->deferHostMisbehaving(text);
        else
            self->logHostMisbehaving(text);
    }
    return self;
}

// makeText runs only when first() lets the kind through, so string building and number formatting
// happen at most once per kind. The kind is the fixed part of the text, so a later call with other
// numbers is silent. For example, after an index 7 is reported out of bounds, a later index 9 is
// not.
template <typename MakeText>
void Plugin::logHostMisbehaving(std::string_view kind, MakeText makeText) {
    if (hostProxy_.reports().first(kind))
        emitHostMisbehaving(makeText());
}

// Sends the same text to two places: the plug-in's own hook through logTee, then the host log, or
// standard error when the host has none.
void Plugin::emitHostMisbehaving(const std::string& text) {
    logTee(CLAP_LOG_HOST_MISBEHAVING, text.c_str());
    hostProxy_.log(CLAP_LOG_HOST_MISBEHAVING, text);
}

// For a fixed message the text is its own kind, so it is reported once per instance.
void Plugin::logHostMisbehaving(const char* text) {
    logHostMisbehaving(text, [text] { return std::string(text); });
}

// The audio-side form. first() and defer() take no lock and allocate nothing, and the callback
// request asks the host to call on_main_thread, where reportDeferred() emits the text. Only a
// kind's first occurrence is kept, so the 64 deferred slots fill only with distinct kinds.
void Plugin::deferHostMisbehaving(const char* text) {
    if (!hostProxy_.reports().first(text))
        return;
    hostProxy_.reports().defer(OnceReports::Sink::hostBreach, CLAP_LOG_HOST_MISBEHAVING, text);
    hostProxy_.requestCallback();
}

void Plugin::reportDeferred() {
    // Does nothing off the main thread or when nothing waits. drain() hands each kept text over
    // once, in the order it was deferred, to the sink chosen when it was kept.
    if (!hostProxy_.reports().hasDeferred() || !hostProxy_.isMainThread())
        return;
    hostProxy_.reports().drain([this](OnceReports::Sink sink, clap_log_severity severity, const char* text) {
        // hostBreach goes to the hook and the host log, as emitHostMisbehaving does. hostLog skips
        // the hook. standardError takes the before-init texts of audio calls.
        switch (sink) {
            case OnceReports::Sink::hostBreach:
                logTee(severity, text);
                hostProxy_.log(severity, text);
                break;
            case OnceReports::Sink::hostLog:
                hostProxy_.log(severity, text);
                break;
            case OnceReports::Sink::standardError:
                stderrLine(text);
                break;
        }
    });
}

void Plugin::ensureInitialized(const char* name) {
    // The call name is the kind's detail, so "activate" and "deactivate" made before init are each
    // reported once. The report goes to standard error because the host's extensions are looked up
    // only by init.
    if (!initialized_.load() && hostProxy_.reports().first("called before init", name))
        stderrLine(std::string("clap_plugin.") + name + "() was called before clap_plugin.init()");
}

void Plugin::ensureInitialized(const AudioCallTexts& texts) {
    // The audio-side form. The whole literal built by CHECKED_AUDIO_CALL is both the kind and the
    // kept text. It is emitted later on standard error with error severity, and the callback
    // request makes sure a main-thread call comes to emit it.
    if (!initialized_.load() && hostProxy_.reports().first(texts.beforeInit)) {
        hostProxy_.reports().defer(OnceReports::Sink::standardError, CLAP_LOG_ERROR, texts.beforeInit);
        hostProxy_.requestCallback();
    }
}

void Plugin::ensureMainThread(const char* name) {
    // The thread is tested before the kind, so a call on the right thread costs only the host's
    // thread test. The kind pairs a fixed text with the call name, so each host function called
    // off the main thread is reported once.
    if (hostProxy_.isMainThread() || !hostProxy_.reports().first("host call off the main thread", name))
        return;
    emitHostMisbehaving(std::string("Host called the method ") + name +
                        "() on wrong thread! It must be called on main thread!");
}

void Plugin::ensureAudioThread(const AudioCallTexts& texts) {
    // Needs no kind of its own: the wrong-thread text from CHECKED_AUDIO_CALL names the call and
    // serves as the kind when it is deferred.
    if (hostProxy_.isAudioThread())
        return;
    deferHostMisbehaving(texts.wrongThread);
}

void Plugin::checkMainThread() const {
    // Unlike the ensure functions, this has no once-per-kind filter and no host breach report. It
    // prints a line on every call made off the main thread.
    if (!hostProxy_.isMainThread())
        stderrLine("thread-error: this code must be running on the main thread");
}

//==============================================================================
void Plugin::runOnMainThread(std::function<void()> fn) {
    // fn runs at once only when the host's thread test exists and says this is the main thread.
    // Without the test, every call is queued, because isMainThread would then accept any thread.
    // Queued work runs in arrival order in runCallbacksOnMainThread.
    if (hostProxy_.canUseThreadCheck() && hostProxy_.isMainThread()) {
        fn();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callbacks_.push_back(std::move(fn));
    }
    // Asked after the lock is released: a host may answer by calling
    // on_main_thread at once, or may take a lock of its own that another of
    // its threads holds while it calls into us.
    hostProxy_.requestCallback();
}

bool Plugin::isOffTheMainThread() const {
    // False whenever the host lacks a thread test, so callers never treat a thread they cannot
    // identify as the wrong one.
    return hostProxy_.canUseThreadCheck() && !hostProxy_.isMainThread();
}

size_t Plugin::dropQueuedCallbacks() {
    // Empties the queue without running anything and returns how many entries it held. The swap
    // keeps the lock short, and the dropped functions are destroyed when the local deque leaves
    // scope after the lock is released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        dropped.swap(callbacks_);
    }
    // Destroyed outside the lock: what a callback holds may queue more on its
    // way out.
    return dropped.size();
}

void Plugin::runCallbacksOnMainThread() {
    // Called off the main thread, this reports once, as the plug-in's own breach, and runs
    // nothing, so queued work waits for a call on the right thread.
    if (isOffTheMainThread()) {
        static const char* const text = "plugin called runCallbacksOnMainThread(), but not on the main thread!";
        if (hostProxy_.reports().first(text))
            hostProxy_.log(CLAP_LOG_PLUGIN_MISBEHAVING, text);
        return;
    }
    // Takes one entry at a time and runs it outside the lock, so a callback may queue more work
    // and this same loop runs it too. The loop ends only when it finds the queue empty.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            if (callbacks_.empty())
                return;
            fn = std::move(callbacks_.front());
            callbacks_.pop_front();
        }
        fn();
    }
}

//==============================================================================
const void* Plugin::findExtension(const char* id) {
    // Matches the id against a main id and, where given, a compatibility id, so a host asking by
    // either name gets the same record.
    auto is = [id](const char* a, const char* b = nullptr) {
        return std::strcmp(id, a) == 0 || (b && std::strcmp(id, b) == 0);
    };
    // Each record is handed out only when the plug-in says it implements that extension. An id
    // that matches but is not implemented falls through to the plug-in's extension() at the end.
    if (is(CLAP_EXT_STATE) && implementsState())
        return &Tables::state;
    // state_context is offered only together with state.
    if (is(CLAP_EXT_STATE_CONTEXT) && implementsStateContext() && implementsState())
        return &Tables::stateContext;
    if (is(CLAP_EXT_PRESET_LOAD, CLAP_EXT_PRESET_LOAD_COMPAT) && implementsPresetLoad())
        return &Tables::presetLoad;
    if (is(CLAP_EXT_RENDER) && implementsRender())
        return &Tables::render;
    if (is(CLAP_EXT_TRACK_INFO, CLAP_EXT_TRACK_INFO_COMPAT) && implementsTrackInfo())
        return &Tables::trackInfo;
    if (is(CLAP_EXT_LATENCY) && implementsLatency())
        return &Tables::latency;
    if (is(CLAP_EXT_AUDIO_PORTS) && implementsAudioPorts())
        return &Tables::audioPorts;
    if (is(CLAP_EXT_AUDIO_PORTS_ACTIVATION, CLAP_EXT_AUDIO_PORTS_ACTIVATION_COMPAT) && implementsAudioPortsActivation())
        return &Tables::audioPortsActivation;
    if (is(CLAP_EXT_AUDIO_PORTS_CONFIG) && implementsAudioPortsConfig())
        return &Tables::audioPortsConfig;
    if (is(CLAP_EXT_PARAMS) && implementsParams())
        return &Tables::params;
    if (is(CLAP_EXT_PARAM_INDICATION, CLAP_EXT_PARAM_INDICATION_COMPAT) && implementsParamIndication())
        return &Tables::paramIndication;
    if (is(CLAP_EXT_REMOTE_CONTROLS, CLAP_EXT_REMOTE_CONTROLS_COMPAT) && implementRemoteControls())
        return &Tables::remoteControls;
    if (is(CLAP_EXT_NOTE_PORTS) && implementsNotePorts())
        return &Tables::notePorts;
    if (is(CLAP_EXT_NOTE_NAME) && implementsNoteName())
        return &Tables::noteName;
    if (is(CLAP_EXT_THREAD_POOL) && implementsThreadPool())
        return &Tables::threadPool;
    if (is(CLAP_EXT_TIMER_SUPPORT) && implementsTimerSupport())
        return &Tables::timerSupport;
    if (is(CLAP_EXT_POSIX_FD_SUPPORT) && implementsPosixFdSupport())
        return &Tables::posixFdSupport;
    if (is(CLAP_EXT_GUI) && implementsGui())
        return &Tables::gui;
    if (is(CLAP_EXT_VOICE_INFO) && implementsVoiceInfo())
        return &Tables::voiceInfo;
    if (is(CLAP_EXT_TAIL) && implementsTail())
        return &Tables::tail;
    if (is(CLAP_EXT_CONTEXT_MENU, CLAP_EXT_CONTEXT_MENU_COMPAT) && implementsContextMenu())
        return &Tables::contextMenu;
    // resource_directory is offered only when draft extensions are enabled as well as implemented.
    if (is(CLAP_EXT_RESOURCE_DIRECTORY) && enableDraftExtensions() && implementsResourceDirectory())
        return &Tables::resourceDirectory;
    // Any id not answered above, including a known id the plug-in does not implement, goes to the
    // plug-in's extension(id), and its answer is returned as it is.
    return extension(id);
}

void Plugin::deactivateWork() {
    // Shared by the host's deactivate and by the repairs in activate and destroy. active_ is
    // cleared only after the plug-in's deactivate has run, and the stored rate goes back to 0.
    deactivate();
    active_ = false;
    sampleRate_ = 0.0;
}

void Plugin::guiDestroyWork() {
    // Shared by the host's gui destroy and by destroy's cleanup. Both flags are cleared, so a
    // later create is checked as a first one and chooses floating afresh.
    guiDestroy();
    guiCreated_ = false;
    guiFloating_ = false;
}

//==============================================================================
template <typename Op>
std::invoke_result_t<Op&, Plugin&> Plugin::Tables::mainThreadCall(const clap_plugin* plugin, const char* name,
                                                                  std::invoke_result_t<Op&, Plugin&> refused, Op op) {
    // The instance is looked up first, and only a null record gives the refused value. A wrong
    // thread is reported but does not stop the call: op still runs, so the breach is recorded
    // while the plug-in keeps answering the host.
    auto* self = from(plugin);
    if (!self)
        return refused;
    self->ensureMainThread(name);
    return op(*self);
}

template <typename Op>
void Plugin::Tables::mainThreadCall(const clap_plugin* plugin, const char* name, Op op) {
    // Same path as the overload above, for operations with no result.
    if (auto* self = from(plugin)) {
        self->ensureMainThread(name);
        op(*self);
    }
}

//==============================================================================
// Core trampolines.

bool Plugin::Tables::init(const clap_plugin* plugin) {
    // Asks from() not to require init, since this is the call that performs it.
    auto* self = from(plugin, false);
    if (!self)
        return false;
    // A second init is reported once on standard error and answered true, without running the
    // plug-in's init again.
    if (self->initialized_.load()) {
        if (self->hostProxy_.reports().first("clap_plugin.init() has been called twice"))
            stderrLine("clap_plugin.init() has been called twice");
        return true;
    }
    // Marked before the work, so later checks see the instance as initialised even if the
    // plug-in's init then fails. The host proxy's init must come before the thread test:
    // isMainThread relies on the host's thread-check extension, which that init looks up.
    self->initialized_ = true;
    self->hostProxy_.init();
    self->ensureMainThread("clap_plugin.init");
    return self->init();
}

void Plugin::Tables::destroy(const clap_plugin* plugin) {
    // Destroy has to run even on an instance whose init never ran, so init is not required here.
    auto* self = from(plugin, false);
    if (!self)
        return;
    self->ensureMainThread("clap_plugin.destroy");
    // Emits audio-side reports still waiting, since this instance gets no later main-thread call.
    self->reportDeferred();
    self->beingDestroyed_ = true;
    // Repairs what the host left undone, gui first and then the active state. Each repair is
    // logged to the host every time and is not filtered once per kind.
    if (self->guiCreated_) {
        self->hostProxy_.log(CLAP_LOG_HOST_MISBEHAVING, "host forgot to destroy the gui");
        self->guiDestroyWork();
    }
    if (self->active_.load()) {
        self->hostProxy_.log(CLAP_LOG_HOST_MISBEHAVING, "host forgot to deactivate the plugin before destroying it");
        self->deactivateWork();
    }
    // The branch follows the host's thread test. With no test, the thread counts as main and the
    // queue is run.
    if (self->isOffTheMainThread()) {
        // The host's breach (reported above as the host's): the queue is
        // for its main thread, which this instance will not see again, so
        // what waits there is dropped, and the host hears how much.
        if (const auto dropped = self->dropQueuedCallbacks(); dropped > 0)
            self->hostProxy_.log(CLAP_LOG_HOST_MISBEHAVING,
                                 "clap_plugin.destroy() called off the main thread drops " + std::to_string(dropped) +
                                     " queued main-thread callback" + (dropped == 1 ? "" : "s"));
    } else {
        self->runCallbacksOnMainThread();
    }
    // The last step: nothing after it touches the instance.
    self->release();
}

bool Plugin::Tables::activate(const clap_plugin* plugin, double sampleRate, uint32_t minFrames, uint32_t maxFrames) {
    auto* self = from(plugin);
    if (!self)
        return false;
    // Reported once under the short name "activate" when init has not run.
    self->ensureInitialized("activate");
    self->ensureMainThread("clap_plugin.activate");
    // Main-thread entries flush reports the audio side deferred, since logging is allowed here.
    self->reportDeferred();

    // A second activate is reported. With a different stored rate, the checker deactivates first,
    // as the host should have, and activates again below. For example, active at 44100 and asked
    // for 48000: both rates are named and deactivateWork() runs before the plug-in's activate at
    // 48000. With an equal rate the instance stays active and the plug-in's activate runs on it
    // again.
    if (self->active_.load()) {
        self->logHostMisbehaving("Plugin was activated twice");
        const double stored = self->sampleRate_.load();
        if (stored != sampleRate || std::isnan(stored) || std::isnan(sampleRate)) {
            self->logHostMisbehaving("The plugin was activated twice and with different sample rates: ", [&] {
                return "The plugin was activated twice and with different sample rates: " + formatDouble(stored) +
                       " and " + formatDouble(sampleRate) +
                       ". The host must deactivate the plugin first.\nSimulating deactivation.";
            });
            self->deactivateWork();
        }
    }

    // Written as "not above 0" so that a NaN rate is refused too.
    if (!(sampleRate > 0)) {
        self->logHostMisbehaving("The plugin was activated with an invalid sample rates: ", [&] {
            return "The plugin was activated with an invalid sample rates: " + formatDouble(sampleRate);
        });
        return false;
    }
    // Zero frames is refused; 1 is the smallest minimum accepted.
    if (minFrames == 0) {
        self->logHostMisbehaving("The plugin was activated with an invalid minimum frame count: ", [&] {
            return "The plugin was activated with an invalid minimum frame count: " + formatUnsigned(minFrames);
        });
        return false;
    }
    // A maximum of 2^31 frames or more is refused, e.g. 2147483648, while 2147483647 passes.
    if (maxFrames >= (uint32_t(1) << 31)) {
        self->logHostMisbehaving("The plugin was activated with an invalid maximum frame count: ", [&] {
            return "The plugin was activated with an invalid maximum frame count: " + formatUnsigned(maxFrames);
        });
        return false;
    }
    // A minimum above the maximum, e.g. 512 and 256, is refused with both numbers named. An equal
    // minimum and maximum is allowed.
    if (minFrames > maxFrames) {
        self->logHostMisbehaving("The plugin was activated with an invalid minmum and maximum frame count: ", [&] {
            return "The plugin was activated with an invalid minmum and maximum frame count: min > max: " +
                   formatUnsigned(minFrames) + " > " + formatUnsigned(maxFrames);
        });
        return false;
    }

    // beingActivated_ is true only while the plug-in's activate runs, so latencyGet accepts a
    // latency query made from inside that call.
    self->beingActivated_ = true;
    const bool activated = self->activate(sampleRate, minFrames, maxFrames);
    self->beingActivated_ = false;
    // The rate and active_ are written only when the plug-in's activate returns true.
    if (!activated)
        return false;
    self->sampleRate_ = sampleRate;
    self->active_ = true;
    return true;
}

void Plugin::Tables::deactivate(const clap_plugin* plugin) {
    auto* self = from(plugin);
    if (!self)
        return;
    self->ensureInitialized("deactivate");
    self->ensureMainThread("clap_plugin.deactivate");
    self->reportDeferred();
    // Deactivating an inactive instance is reported and the plug-in is not called.
    if (!self->active_.load()) {
        self->logHostMisbehaving("The plugin was deactivated twice.");
        return;
    }
    self->deactivateWork();
}

bool Plugin::Tables::startProcessing(const clap_plugin* plugin) {
    // static constexpr: the texts are literals joined at compile time. They last as long as the
    // program, as defer() requires, and cost the audio thread nothing to build.
    static constexpr auto texts = CHECKED_AUDIO_CALL("start_processing", "clap_plugin.start_processing");
    // Audio-side entry: every report from here on is deferred and never logged on this thread.
    auto* self = from(plugin, true, Side::audio);
    if (!self)
        return false;
    self->ensureInitialized(texts);
    self->ensureAudioThread(texts);
    // Inactive: refused with false, and the plug-in is not called.
    if (!self->active_.load()) {
        self->deferHostMisbehaving("Host called clap_plugin.start_processing() on a deactivated plugin");
        return false;
    }
    // Already processing: reported and answered true, since processing is under way. The plug-in's
    // startProcessing is not called again.
    if (self->processing_.load()) {
        self->deferHostMisbehaving("Host called clap_plugin.start_processing() twice");
        return true;
    }
    const bool started = self->startProcessing();
    // processing_ takes the plug-in's answer, so after a failed start process() keeps refusing
    // until a start succeeds.
    self->processing_ = started;
    return started;
}

void Plugin::Tables::stopProcessing(const clap_plugin* plugin) {
    static constexpr auto texts = CHECKED_AUDIO_CALL("stop_processing", "clap_plugin.stop_processing");
    auto* self = from(plugin, true, Side::audio);
    if (!self)
        return;
    self->ensureInitialized(texts);
    self->ensureAudioThread(texts);
    if (!self->active_.load()) {
        self->deferHostMisbehaving("Host called clap_plugin.stop_processing() on a deactivated plugin");
        return;
    }
    // Stopping while not processing is reported as a second stop, and the plug-in is not called.
    if (!self->processing_.load()) {
        self->deferHostMisbehaving("Host called clap_plugin.stop_processing() twice");
        return;
    }
    self->stopProcessing();
    self->processing_ = false;
}

void Plugin::Tables::reset(const clap_plugin* plugin) {
    static constexpr auto texts = CHECKED_AUDIO_CALL("reset", "clap_plugin.reset");
    auto* self = from(plugin, true, Side::audio);
    if (!self)
        return;
    self->ensureInitialized(texts);
    self->ensureAudioThread(texts);
    // reset is checked for activation only; it is passed on whether or not processing has started.
    if (!self->active_.load()) {
        self->deferHostMisbehaving("Host called clap_plugin.reset() on a deactivated plugin");
        return;
    }
    self->reset();
}

clap_process_status Plugin::Tables::process(const clap_plugin* plugin, const clap_process* process) {
    static constexpr auto texts = CHECKED_AUDIO_CALL("process", "clap_plugin.process");
    auto* self = from(plugin, true, Side::audio);
    if (!self)
        return CLAP_PROCESS_ERROR;
    self->ensureInitialized(texts);
    self->ensureAudioThread(texts);
    if (!self->active_.load()) {
        self->deferHostMisbehaving("Host called clap_plugin.process() on a deactivated plugin");
        return CLAP_PROCESS_ERROR;
    }
    // process needs both active_ and processing_. If either is missing it returns
    // CLAP_PROCESS_ERROR without calling the plug-in.
    if (!self->processing_.load()) {
        self->deferHostMisbehaving("Host called clap_plugin.process() without calling clap_plugin.start_processing()");
        return CLAP_PROCESS_ERROR;
    }
    // The clap_process record is passed on unchecked.
    return self->process(process);
}

const void* Plugin::Tables::getExtension(const clap_plugin* plugin, const char* id) {
    auto* self = from(plugin);
    if (!self)
        return nullptr;
    // The short name is the kind's detail; ensureInitialized adds the clap_plugin prefix to the
    // text.
    self->ensureInitialized("extension");
    // A null id is refused before findExtension, which compares ids with strcmp.
    if (!id) {
        self->logHostMisbehaving("Host called clap_plugin.get_extension() with a null id");
        return nullptr;
    }
    return self->findExtension(id);
}

void Plugin::Tables::onMainThread(const clap_plugin* plugin) {
    auto* self = from(plugin);
    if (!self)
        return;
    self->ensureInitialized("on_maint_thread");
    self->ensureMainThread("clap_plugin.on_main_thread");
    self->reportDeferred();
    // Off the main thread (the host's breach, reported above as the host's)
    // the queue stays for the next call that comes on the main thread.
    if (!self->isOffTheMainThread())
        self->runCallbacksOnMainThread();
    // The plug-in's own hook runs after the queue, and also runs when the queue was left for a
    // later call.
    self->onMainThread();
}

//==============================================================================
// Extension trampolines.

bool Plugin::Tables::stateSave(const clap_plugin* plugin, const clap_ostream* stream) {
    // Extension trampolines of this plain form use mainThreadCall for the lookup and thread test.
    // They answer false for a null record, and the lambda forwards the arguments unchanged.
    return mainThreadCall(plugin, "clap_plugin_state.save", false, [&](Plugin& self) {
        return self.stateSave(stream);
    });
}

bool Plugin::Tables::stateLoad(const clap_plugin* plugin, const clap_istream* stream) {
    return mainThreadCall(plugin, "clap_plugin_state.load", false, [&](Plugin& self) {
        return self.stateLoad(stream);
    });
}

bool Plugin::Tables::stateContextSave(const clap_plugin* plugin, const clap_ostream* stream, uint32_t contextType) {
    return mainThreadCall(plugin, "clap_plugin_state_context.save", false, [&](Plugin& self) {
        return self.stateContextSave(stream, contextType);
    });
}

bool Plugin::Tables::stateContextLoad(const clap_plugin* plugin, const clap_istream* stream, uint32_t contextType) {
    return mainThreadCall(plugin, "clap_plugin_state_context.load", false, [&](Plugin& self) {
        return self.stateContextLoad(stream, contextType);
    });
}

bool Plugin::Tables::presetLoadFromLocation(const clap_plugin* plugin, uint32_t kind, const char* location,
                                            const char* loadKey) {
    return mainThreadCall(plugin, "clap_plugin_preset_load.from_location", false, [&](Plugin& self) {
        return self.presetLoadFromLocation(kind, location, loadKey);
    });
}

bool Plugin::Tables::renderHasHardRealtimeRequirement(const clap_plugin* plugin) {
    return mainThreadCall(plugin, "clap_plugin_render.has_hard_realtime_requirement", false, [&](Plugin& self) {
        return self.renderHasHardRealtimeRequirement();
    });
}

bool Plugin::Tables::renderSetMode(const clap_plugin* plugin, clap_plugin_render_mode mode) {
    return mainThreadCall(plugin, "clap_plugin_render.set_mode", false, [&](Plugin& self) {
        switch (mode) {
            // Offline is refused without asking the plug-in when it reports a hard real-time
            // requirement; realtime is always passed on.
            case CLAP_RENDER_OFFLINE:
                // A plug-in that must run in real time cannot render offline.
                if (self.renderHasHardRealtimeRequirement())
                    return false;
                return self.renderSetMode(CLAP_RENDER_OFFLINE);
            case CLAP_RENDER_REALTIME:
                return self.renderSetMode(CLAP_RENDER_REALTIME);
            default:
                // The kind leaves out the number, so only the first unknown mode is reported, e.g.
                // mode 7 and then mode 9 give one report naming 7.
                self.logHostMisbehaving("host called clap_plugin_render.set_mode with an unknown mode : ", [&] {
                    return "host called clap_plugin_render.set_mode with an unknown mode : " + std::to_string(mode);
                });
                return false;
        }
    });
}

void Plugin::Tables::trackInfoChanged(const clap_plugin* plugin) {
    mainThreadCall(plugin, "clap_plugin_track_info.changed", [&](Plugin& self) {
        // The plug-in hears of the change only when the host offers a get function to read the new
        // info with.
        const auto* hostTrackInfo = self.hostProxy_.hostTrackInfo();
        if (hostTrackInfo && hostTrackInfo->get) {
            self.trackInfoChanged();
            return;
        }
        static const char* const partial = "clap_host_track_info is partially implemented";
        // A record without get is reported once as partial. Then, with or without the record, the
        // call itself is reported as a breach.
        if (hostTrackInfo && self.hostProxy_.reports().first(partial))
            self.hostProxy_.log(CLAP_LOG_HOST_MISBEHAVING, partial);
        self.logHostMisbehaving(
            "host called clap_plugin_track_info.changed() but does not provide a complete clap_host_track_info interface");
    });
}

uint32_t Plugin::Tables::latencyGet(const clap_plugin* plugin) {
    // A null record answers 0 latency.
    return mainThreadCall(plugin, "clap_plugin_latency.get", 0, [&](Plugin& self) {
        // A plug-in tells the host of a new latency while it is being
        // activated, and the host asks for it then: that is no breach.
        if (!self.active_.load() && !self.beingActivated_.load())
            self.logHostMisbehaving("It is wrong to query the latency before the plugin is activated, because if the "
                                     "plugin dosen't know the sample rate, it can't know the number of samples of "
                                     "latency.");
        return self.latencyGet();
    });
}

uint32_t Plugin::Tables::tailGet(const clap_plugin* plugin) {
    // No thread test here. Only the state is checked, and the plug-in's tail is returned even
    // before activation.
    auto* self = from(plugin);
    if (!self)
        return 0;
    if (!self->active_.load())
        self->logHostMisbehaving("It is wrong to query the tail before the plugin is activated, because if the "
                                 "plugin dosen't know the sample rate, it can't know the tail length in samples.");
    return self->tailGet();
}

uint32_t Plugin::checkedAudioPortsCount(bool isInput) {
    // Count with the thread test, shared by the count trampoline and by audioPortsGet's bounds
    // check. The name makes it a separate wrong-thread kind from "info".
    ensureMainThread("clap_plugin_audio_ports.count");
    return audioPortsCount(isInput);
}

uint32_t Plugin::Tables::audioPortsCount(const clap_plugin* plugin, bool isInput) {
    auto* self = from(plugin);
    if (!self)
        return 0;
    return self->checkedAudioPortsCount(isInput);
}

bool Plugin::Tables::audioPortsGet(const clap_plugin* plugin, uint32_t index, bool isInput,
                                   clap_audio_port_info* info) {
    return mainThreadCall(plugin, "clap_plugin_audio_ports.info", false, [&](Plugin& self) {
        // Bounds come from the plug-in's own count: with 2 ports, index 2 is refused and reported
        // as "2 >= 2".
        const uint32_t count = self.checkedAudioPortsCount(isInput);
        if (index >= count) {
            self.logHostMisbehaving("Host called clap_plugin_audio_ports.info() with an index out of bounds: ", [&] {
                return "Host called clap_plugin_audio_ports.info() with an index out of bounds: " +
                       formatUnsigned(index) + " >= " + formatUnsigned(count);
            });
            return false;
        }
        return self.audioPortsInfo(index, isInput, info);
    });
}

bool Plugin::Tables::audioPortsActivationCanActivateWhileProcessing(const clap_plugin* plugin) {
    return mainThreadCall(plugin, "clap_plugin_audio_ports_activation.can_activate_while_processing", false, [&](Plugin& self) {
        return self.audioPortsActivationCanActivateWhileProcessing();
    });
}

bool Plugin::Tables::audioPortsActivationSetActive(const clap_plugin* plugin, bool isInput, uint32_t portIndex,
                                                   bool isActive, uint32_t sampleSize) {
    static constexpr auto texts = CHECKED_AUDIO_CALL("audio_ports_activation.set_active",
                                                     "clap_plugin_audio_ports_activation.set_active");
    // The audio thread while processing, else the main thread.
    const auto* record = plugin ? static_cast<const Plugin*>(plugin->plugin_data) : nullptr;
    // The side is chosen from processing_ before from() runs, reading plugin_data directly. A null
    // record or null data gives the main side, and from() then reports it. While processing, the
    // call belongs to the audio thread; otherwise to the main thread.
    const bool audioSide = record && record->processing_.load();
    auto* self = from(plugin, true, audioSide ? Side::audio : Side::main);
    if (!self)
        return false;
    if (audioSide)
        self->ensureAudioThread(texts);
    else
        self->ensureMainThread("clap_plugin_audio_ports_activation.set_active");
    // No other checks: port index, state and sample size go to the plug-in as given.
    return self->audioPortsActivationSetActive(isInput, portIndex, isActive, sampleSize);
}

uint32_t Plugin::Tables::audioPortsConfigCount(const clap_plugin* plugin) {
    return mainThreadCall(plugin, "clap_plugin_audio_ports_config.count", 0, [&](Plugin& self) {
        // No bounds on config indices or ids here; the plug-in's own members judge them.
        return self.audioPortsConfigCount();
    });
}

bool Plugin::Tables::audioPortsConfigGet(const clap_plugin* plugin, uint32_t index, clap_audio_ports_config* config) {
    return mainThreadCall(plugin, "clap_plugin_audio_ports_config.get", false, [&](Plugin& self) {
        return self.audioPortsGetConfig(index, config);
    });
}

bool Plugin::Tables::audioPortsConfigSelect(const clap_plugin* plugin, clap_id configId) {
    return mainThreadCall(plugin, "clap_plugin_audio_ports_config.select", false, [&](Plugin& self) {
        return self.audioPortsSetConfig(configId);
    });
}

uint32_t Plugin::checkedParamsCount() {
    // Count with the thread test, shared by the count trampoline and the info bounds check.
    ensureMainThread("clap_plugin_params.count");
    return paramsCount();
}

uint32_t Plugin::Tables::paramsCount(const clap_plugin* plugin) {
    auto* self = from(plugin);
    if (!self)
        return 0;
    return self->checkedParamsCount();
}

bool Plugin::Tables::paramsGetInfo(const clap_plugin* plugin, uint32_t index, clap_param_info* info) {
    return mainThreadCall(plugin, "clap_plugin_params.info", false, [&](Plugin& self) {
        // Bounded by the plug-in's count: with 10 parameters, index 10 is refused as "10 >= 10".
        const uint32_t count = self.checkedParamsCount();
        if (index >= count) {
            self.logHostMisbehaving("called clap_plugin_params.info with an index out of bounds: ", [&] {
                return "called clap_plugin_params.info with an index out of bounds: " + formatUnsigned(index) +
                       " >= " + formatUnsigned(count);
            });
            return false;
        }
        return self.paramsInfo(index, info);
    });
}

bool Plugin::Tables::paramsGetValue(const clap_plugin* plugin, clap_id paramId, double* value) {
    return mainThreadCall(plugin, "clap_plugin_params.value", false, [&](Plugin& self) {
        // isValidParamId walks every parameter, so each value query costs one scan of paramsInfo.
        if (!self.isValidParamId(paramId)) {
            self.logHostMisbehaving("clap_plugin_params.value called with invalid param_id: ", [&] {
                return "clap_plugin_params.value called with invalid param_id: " + formatUnsigned(paramId);
            });
            return false;
        }
        return self.paramsValue(paramId, value);
    });
}

bool Plugin::Tables::paramsValueToText(const clap_plugin* plugin, clap_id paramId, double value, char* display,
                                       uint32_t size) {
    return mainThreadCall(plugin, "clap_plugin_params.value_to_text", false, [&](Plugin& self) {
        // All three checks run before refusing, so a call that breaks several rules reports each
        // of them the first time.
        bool refused = false;
        if (!self.isValidParamId(paramId)) {
            self.logHostMisbehaving("clap_plugin_params.value_to_text called with invalid param_id: ", [&] {
                return "clap_plugin_params.value_to_text called with invalid param_id: " + formatUnsigned(paramId);
            });
            refused = true;
        }
        if (!display) {
            self.logHostMisbehaving("clap_plugin_params.value_to_text called with a null display pointer");
            refused = true;
        }
        // A size of 1 holds only the terminating zero, so sizes 0 and 1 are refused.
        if (size <= 1) {
            self.logHostMisbehaving(
                "clap_plugin_params.value_to_text called with a empty buffer (less than one character)");
            refused = true;
        }
        if (refused)
            return false;
        return self.paramsValueToText(paramId, value, display, size);
    });
}

bool Plugin::Tables::paramsTextToValue(const clap_plugin* plugin, clap_id paramId, const char* display,
                                       double* value) {
    return mainThreadCall(plugin, "clap_plugin_params.text_to_value", false, [&](Plugin& self) {
        // As in value_to_text, every check runs and each failing one is reported before the single
        // refusal.
        bool refused = false;
        if (!self.isValidParamId(paramId)) {
            self.logHostMisbehaving("clap_plugin_params.text_to_value called with invalid param_id: ", [&] {
                return "clap_plugin_params.text_to_value called with invalid param_id: " + formatUnsigned(paramId);
            });
            refused = true;
        }
        if (!display) {
            self.logHostMisbehaving("clap_plugin_params.text_to_value called with a null display pointer");
            refused = true;
        }
        if (!value) {
            self.logHostMisbehaving("clap_plugin_params.text_to_value called with a null value pointer");
            refused = true;
        }
        if (refused)
            return false;
        return self.paramsTextToValue(paramId, display, value);
    });
}

void Plugin::Tables::paramsFlush(const clap_plugin* plugin, const clap_input_events* in,
                                 const clap_output_events* out) {
    static constexpr auto texts = CHECKED_AUDIO_CALL("params.flush", "clap_plugin_params.flush");
    // The audio thread while active, else the main thread.
    const auto* record = plugin ? static_cast<const Plugin*>(plugin->plugin_data) : nullptr;
    // While active, the flush belongs to the audio thread; while inactive, to the main thread. The
    // event lists are passed on unchecked.
    const bool audioSide = record && record->active_.load();
    auto* self = from(plugin, true, audioSide ? Side::audio : Side::main);
    if (!self)
        return;
    if (audioSide)
        self->ensureAudioThread(texts);
    else
        self->ensureMainThread("clap_plugin_params.flush");
    self->paramsFlush(in, out);
}

void Plugin::Tables::paramIndicationSetMapping(const clap_plugin* plugin, clap_id paramId, bool hasMapping,
                                               const clap_color* color, const char* label, const char* description) {
    mainThreadCall(plugin, "clap_plugin_param_indication.set_mapping", [&](Plugin& self) {
        self.paramIndicationSetMapping(paramId, hasMapping, color, label, description);
    });
}

void Plugin::Tables::paramIndicationSetAutomation(const clap_plugin* plugin, clap_id paramId,
                                                  uint32_t automationState, const clap_color* color) {
    mainThreadCall(plugin, "clap_plugin_param_indication.set_automation", [&](Plugin& self) {
        self.paramIndicationSetAutomation(paramId, automationState, color);
    });
}

uint32_t Plugin::Tables::remoteControlsCount(const clap_plugin* plugin) {
    return mainThreadCall(plugin, "clap_plugin_remote_controls.count", 0, [&](Plugin& self) {
        return self.remoteControlsPageCount();
    });
}

bool Plugin::Tables::remoteControlsGet(const clap_plugin* plugin, uint32_t pageIndex,
                                       clap_remote_controls_page* page) {
    // The page index is passed on without a bounds check.
    return mainThreadCall(plugin, "clap_plugin_remote_controls.get", false, [&](Plugin& self) {
        return self.remoteControlsPageGet(pageIndex, page);
    });
}

uint32_t Plugin::checkedNotePortsCount(bool isInput) {
    // Count with the thread test under its own name, shared by the count trampoline and
    // notePortsGet's bounds check.
    ensureMainThread("clap_plugin_note_port.count");
    return notePortsCount(isInput);
}

uint32_t Plugin::Tables::notePortsCount(const clap_plugin* plugin, bool isInput) {
    auto* self = from(plugin);
    if (!self)
        return 0;
    return self->checkedNotePortsCount(isInput);
}

bool Plugin::Tables::notePortsGet(const clap_plugin* plugin, uint32_t index, bool isInput,
                                  clap_note_port_info* info) {
    return mainThreadCall(plugin, "clap_plugin_note_ports.info", false, [&](Plugin& self) {
        // The same bounds rule as the audio ports: an index equal to the count is refused.
        const uint32_t count = self.checkedNotePortsCount(isInput);
        if (index >= count) {
            self.logHostMisbehaving("Host called clap_plugin_note_ports.info() with an index out of bounds: ", [&] {
                return "Host called clap_plugin_note_ports.info() with an index out of bounds: " +
                       formatUnsigned(index) + " >= " + formatUnsigned(count);
            });
            return false;
        }
        return self.notePortsInfo(index, isInput, info);
    });
}

uint32_t Plugin::checkedNoteNameCount() {
    ensureMainThread("clap_plugin_note_name.count");
    return noteNameCount();
}

uint32_t Plugin::Tables::noteNameCount(const clap_plugin* plugin) {
    auto* self = from(plugin);
    if (!self)
        return 0;
    return self->checkedNoteNameCount();
}

bool Plugin::Tables::noteNameGet(const clap_plugin* plugin, uint32_t index, clap_note_name* noteName) {
    return mainThreadCall(plugin, "clap_plugin_note_name.get", false, [&](Plugin& self) {
        // Bounded by the plug-in's own count, with the index and count in the report.
        const uint32_t count = self.checkedNoteNameCount();
        if (index >= count) {
            self.logHostMisbehaving("host called clap_plugin_note_name.get with an index out of bounds: ", [&] {
                return "host called clap_plugin_note_name.get with an index out of bounds: " + formatUnsigned(index) +
                       " >= " + formatUnsigned(count);
            });
            return false;
        }
        return self.noteNameGet(index, noteName);
    });
}

void Plugin::Tables::threadPoolExec(const clap_plugin* plugin, uint32_t taskIndex) {
    // Runs on the host's worker threads: no thread test applies.
    auto* self = from(plugin);
    if (!self)
        return;
    // The task index is passed on unchecked.
    self->threadPoolExec(taskIndex);
}

void Plugin::Tables::timerSupportOnTimer(const clap_plugin* plugin, clap_id timerId) {
    mainThreadCall(plugin, "clap_plugin_timer_support.on_timer", [&](Plugin& self) {
        // Each timer tick drains deferred audio-side reports, which gives them a regular
        // main-thread outlet besides on_main_thread.
        self.reportDeferred();
        // CLAP_INVALID_ID is refused. Any other id reaches the plug-in, with no check that it was
        // registered.
        if (timerId == CLAP_INVALID_ID) {
            self.logHostMisbehaving("Host called clap_plugin_timer_support.on_timer with an invalid timer_id");
            return;
        }
        self.onTimer(timerId);
    });
}

void Plugin::Tables::posixFdSupportOnFd(const clap_plugin* plugin, int fd, clap_posix_fd_flags_t flags) {
    mainThreadCall(plugin, "clap_plugin_event_loop.on_fd", [&](Plugin& self) {
        // As with timers, a file-descriptor event is a main-thread point at which to emit deferred
        // reports first.
        self.reportDeferred();
        self.onPosixFd(fd, flags);
    });
}

//==============================================================================
// gui

bool Plugin::Tables::guiCreatedFor(Plugin& self, const char* name) {
    // The call name is the kind's detail, so each gui call made before create is reported once.
    if (self.guiCreated_)
        return true;
    if (self.hostProxy_.reports().first("gui call before create", name))
        self.emitHostMisbehaving(std::string(name) + "() was called without a prior call to clap_plugin_gui.create()");
    return false;
}

bool Plugin::Tables::guiIsApiSupported(const clap_plugin* plugin, const char* api, bool isFloating) {
    return mainThreadCall(plugin, "clap_plugin_gui.is_api_supported", false, [&](Plugin& self) {
        // A null api is refused before the plug-in sees it.
        if (!api) {
            self.logHostMisbehaving("clap_plugin_gui.is_api_supported() was called with a null api");
            return false;
        }
        return self.guiIsApiSupported(api, isFloating);
    });
}

bool Plugin::Tables::guiGetPreferredApi(const clap_plugin* plugin, const char** api, bool* isFloating) {
    return mainThreadCall(plugin, "clap_plugin_gui.get_preferred_api", false, [&](Plugin& self) {
        return self.guiGetPreferredApi(api, isFloating);
    });
}

bool Plugin::Tables::guiCreate(const clap_plugin* plugin, const char* api, bool isFloating) {
    return mainThreadCall(plugin, "clap_plugin_gui.create", false, [&](Plugin& self) {
        bool refused = false;
        // Both checks run before refusing. A floating window may come with a null api; an embedded
        // one may not.
        if (self.guiCreated_) {
            self.logHostMisbehaving("clap_plugin_gui.create() was called while the plugin gui was already created");
            refused = true;
        }
        if (!api && !isFloating) {
            self.logHostMisbehaving("clap_plugin_gui.create() was called with a null api and a non floating window");
            refused = true;
        }
        if (refused)
            return false;
        // The floating choice is stored before the plug-in's create and kept if that fails.
        // guiCreated_ is set only on success, and set_parent and set_transient read guiFloating_
        // only after that.
        self.guiFloating_ = isFloating;
        if (!self.guiCreate(api, isFloating))
            return false;
        self.guiCreated_ = true;
        return true;
    });
}

void Plugin::Tables::guiDestroy(const clap_plugin* plugin) {
    mainThreadCall(plugin, "clap_plugin_gui.destroy", [&](Plugin& self) {
        if (!self.guiCreated_) {
            // A destroy without a created gui is reported and the plug-in is not called.
            self.logHostMisbehaving("clap_plugin_gui.destroy() was called while the plugin gui not created");
            return;
        }
        self.guiDestroyWork();
    });
}

bool Plugin::Tables::guiSetScale(const clap_plugin* plugin, double scale) {
    return mainThreadCall(plugin, "clap_plugin_gui.set_scale", false, [&](Plugin& self) {
        // The && stops at a missing gui, so the plug-in's function runs only after a successful
        // create.
        return guiCreatedFor(self, "clap_plugin_gui.set_scale") && self.guiSetScale(scale);
    });
}

bool Plugin::Tables::guiGetSize(const clap_plugin* plugin, uint32_t* width, uint32_t* height) {
    return mainThreadCall(plugin, "clap_plugin_gui.size", false, [&](Plugin& self) {
        return guiCreatedFor(self, "clap_plugin_gui.size") && self.guiGetSize(width, height);
    });
}

bool Plugin::Tables::guiCanResize(const clap_plugin* plugin) {
    return mainThreadCall(plugin, "clap_plugin_gui.can_resize", false, [&](Plugin& self) {
        return guiCreatedFor(self, "clap_plugin_gui.can_resize") && self.guiCanResize();
    });
}

bool Plugin::Tables::guiGetResizeHints(const clap_plugin* plugin, clap_gui_resize_hints_t* hints) {
    return mainThreadCall(plugin, "clap_plugin_gui.get_resize_hints", false, [&](Plugin& self) {
        return guiCreatedFor(self, "clap_plugin_gui.get_resize_hints") && self.guiGetResizeHints(hints);
    });
}

bool Plugin::Tables::guiAdjustSize(const clap_plugin* plugin, uint32_t* width, uint32_t* height) {
    return mainThreadCall(plugin, "clap_plugin_gui.adjust_size", false, [&](Plugin& self) {
        return guiCreatedFor(self, "clap_plugin_gui.adjust_size") && self.guiAdjustSize(width, height);
    });
}

bool Plugin::Tables::guiSetSize(const clap_plugin* plugin, uint32_t width, uint32_t height) {
    return mainThreadCall(plugin, "clap_plugin_gui.set_size", false, [&](Plugin& self) {
        if (!guiCreatedFor(self, "clap_plugin_gui.set_size"))
            return false;
        // Resizing a gui that says it cannot resize is refused.
        if (!self.guiCanResize()) {
            self.logHostMisbehaving("clap_plugin_gui.set_size() was called but the gui is not resizable");
            return false;
        }
        uint32_t adjustedWidth = width, adjustedHeight = height;
        // The plug-in's adjust_size is asked what it would make of the size. A mismatch is
        // reported, but the size still goes to the plug-in as given. For example, 801x600 against
        // an adjusted 800x600 reports "801x600 vs 800x600" and calls guiSetSize(801, 600). If
        // adjust_size returns false, nothing is compared.
        if (self.guiAdjustSize(&adjustedWidth, &adjustedHeight) && (adjustedWidth != width || adjustedHeight != height))
            self.logHostMisbehaving("clap_plugin_gui.set_size() was called with a size which was not adjusted", [&] {
                return "clap_plugin_gui.set_size() was called with a size which was not adjusted by "
                       "clap_plugin_gui.adjust_size(): " +
                       formatUnsigned(width) + "x" + formatUnsigned(height) + " vs " + formatUnsigned(adjustedWidth) +
                       "x" + formatUnsigned(adjustedHeight);
            });
        return self.guiSetSize(width, height);
    });
}

bool Plugin::Tables::guiSetParent(const clap_plugin* plugin, const clap_window* window) {
    return mainThreadCall(plugin, "clap_plugin_gui.set_parent", false, [&](Plugin& self) {
        if (!self.guiCreated_) {
            self.logHostMisbehaving("clap_plugin_gui.set_parent() was called while the plugin gui was not created");
            return false;
        }
        // An embedded parent is refused for a floating gui, and set_transient below refuses the
        // reverse.
        if (self.guiFloating_) {
            self.logHostMisbehaving("clap_plugin_gui.set_parent() was called while the plugin gui is a floating "
                                     "window, use set_transient() instead");
            return false;
        }
        return self.guiSetParent(window);
    });
}

bool Plugin::Tables::guiSetTransient(const clap_plugin* plugin, const clap_window* window) {
    return mainThreadCall(plugin, "clap_plugin_gui.set_transient", false, [&](Plugin& self) {
        if (!self.guiCreated_) {
            self.logHostMisbehaving("clap_plugin_gui.set_transient() was called while the plugin gui was not created");
            return false;
        }
        if (!self.guiFloating_) {
            self.logHostMisbehaving("clap_plugin_gui.set_transient() was called while the plugin gui isn't a floating "
                                     "window, use set_parent() instead");
            return false;
        }
        return self.guiSetTransient(window);
    });
}

void Plugin::Tables::guiSuggestTitle(const clap_plugin* plugin, const char* title) {
    mainThreadCall(plugin, "clap_plugin_gui.suggest_title", [&](Plugin& self) {
        bool refused = false;
        if (!self.guiCreated_) {
            self.logHostMisbehaving(
                "clap_plugin_gui.suggest_title() was called without a prior call to clap_plugin_gui.create()");
            refused = true;
        } else if (!self.guiFloating_) {
            self.logHostMisbehaving("clap_plugin_gui.suggest_title() but the gui was not created as a floating window");
            refused = true;
        }
        // The title check runs whatever the gui state, so a null title is reported alongside any
        // gui breach.
        if (!title) {
            self.logHostMisbehaving("clap_plugin_gui.suggest_title() was called with a null title");
            refused = true;
        }
        if (!refused)
            self.guiSuggestTitle(title);
    });
}

bool Plugin::Tables::guiShow(const clap_plugin* plugin) {
    return mainThreadCall(plugin, "clap_plugin_gui.show", false, [&](Plugin& self) {
        return guiCreatedFor(self, "clap_plugin_gui.show") && self.guiShow();
    });
}

bool Plugin::Tables::guiHide(const clap_plugin* plugin) {
    return mainThreadCall(plugin, "clap_plugin_gui.hide", false, [&](Plugin& self) {
        return guiCreatedFor(self, "clap_plugin_gui.hide") && self.guiHide();
    });
}

//==============================================================================

bool Plugin::Tables::contextMenuPopulate(const clap_plugin* plugin, const clap_context_menu_target* target,
                                         const clap_context_menu_builder* builder) {
    return mainThreadCall(plugin, "clap_plugin_context_menu.populate", false, [&](Plugin& self) {
        // Target and builder go to the plug-in unchecked.
        return self.contextMenuPopulate(target, builder);
    });
}

bool Plugin::Tables::contextMenuPerform(const clap_plugin* plugin, const clap_context_menu_target* target,
                                        clap_id actionId) {
    return mainThreadCall(plugin, "clap_plugin_context_menu.perform", false, [&](Plugin& self) {
        return self.contextMenuPerform(target, actionId);
    });
}

void Plugin::Tables::resourceDirectorySetDirectory(const clap_plugin* plugin, const char* path, bool isShared) {
    mainThreadCall(plugin, "clap_plugin_resource_directory.set_directory", [&](Plugin& self) {
        // Path and sharing flag go to the plug-in unchecked.
        self.resourceDirectorySetDirectory(path, isShared);
    });
}

void Plugin::Tables::resourceDirectoryCollect(const clap_plugin* plugin, bool all) {
    mainThreadCall(plugin, "clap_plugin_resource_directory.collect", [&](Plugin& self) {
        self.resourceDirectoryCollect(all);
    });
}

uint32_t Plugin::Tables::resourceDirectoryGetFilesCount(const clap_plugin* plugin) {
    return mainThreadCall(plugin, "clap_plugin_resource_directory.get_files_count", 0, [&](Plugin& self) {
        return self.resourceDirectoryGetFilesCount();
    });
}

int32_t Plugin::Tables::resourceDirectoryGetFilePath(const clap_plugin* plugin, uint32_t index, char* path,
                                                     uint32_t pathSize) {
    // -1 is the answer for a null record.
    return mainThreadCall(plugin, "clap_plugin_resource_directory.get_file_path", -1, [&](Plugin& self) {
        return self.resourceDirectoryGetFilePath(index, path, pathSize);
    });
}

bool Plugin::Tables::voiceInfoGet(const clap_plugin* plugin, clap_voice_info* info) {
    return mainThreadCall(plugin, "clap_plugin_voice_info.get", false, [&](Plugin& self) {
        return self.voiceInfoGet(info);
    });
}

//==============================================================================
// Parameter lookups shared by every plug-in: a walk over paramsInfo.

int32_t Plugin::getParamIndexForParamId(clap_id paramId) {
    // A linear walk over the plug-in's own paramsCount and paramsInfo, with no thread test. The
    // first index whose info carries the id wins, and -1 means none: ids 10, 20, 30 and id 20 give
    // index 1. An index whose info call fails is skipped.
    const uint32_t count = paramsCount();
    for (uint32_t i = 0; i < count; ++i) {
        // Zeroed for each index, so no field carries over from the entry before.
        clap_param_info info{};
        if (paramsInfo(i, &info) && info.id == paramId)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// A full scan per call; the value, value_to_text and text_to_value trampolines each go through it.
bool Plugin::isValidParamId(clap_id paramId) { return getParamIndexForParamId(paramId) != -1; }

// Copies the first matching info into *info. When no parameter has the id, info is left untouched
// and false is returned.
bool Plugin::getParamInfoForParamId(clap_id paramId, clap_param_info* info) {
    const uint32_t count = paramsCount();
    for (uint32_t i = 0; i < count; ++i) {
        clap_param_info candidate{};
        if (paramsInfo(i, &candidate) && candidate.id == paramId) {
            *info = candidate;
            return true;
        }
    }
    return false;
}

//==============================================================================
ContextMenuBuilder::ContextMenuBuilder() {
    // ctx holds this object's address and both C callbacks cast it back, so the builder record is
    // good only while this object stays at that address.
    builder_.ctx = this;
    // Captureless lambdas convert to the plain function pointers the C record needs.
    builder_.add_item = [](const clap_context_menu_builder* builder, clap_context_menu_item_kind_t kind,
                           const void* itemData) {
        return static_cast<ContextMenuBuilder*>(builder->ctx)->addItem(kind, itemData);
    };
    builder_.supports = [](const clap_context_menu_builder* builder, clap_context_menu_item_kind_t kind) {
        return static_cast<const ContextMenuBuilder*>(builder->ctx)->supports(kind);
    };
}

}  // namespace clap::checked
