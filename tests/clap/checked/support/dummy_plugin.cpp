/*
 * Implements every hook of the checked shell's Plugin as a recorder. Each call appends its name,
 * with any arguments, to ops and answers from the public fields the test set. Each implementsX
 * answers whether its id is in implemented. Because the shell decides which calls get here, ops
 * shows in order exactly what it let through. logTee fills tee instead, and the destructor reports
 * itself through the destroyed flag the Fixture passes in.
 */
#include "dummy_plugin.h"

#include <cstring>

namespace clap_test {

namespace {
// CLAP feature lists end with a null entry.
const char* const dummyFeatures[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, nullptr};

// Tells apart the table that reached the shell's extension hook.
const int unknownExtensionTable = 0;
}  // namespace

const clap_plugin_descriptor dummyDescriptor = {
    CLAP_VERSION_INIT, "com.veltane.tests.dummy", "Dummy", "Veltane tests", "", "", "", "0.0.1", "Dummy",
    dummyFeatures};

DummyPlugin::DummyPlugin(const clap_host* host, bool* destroyed)
    : Plugin(&dummyDescriptor, host), destroyed_(destroyed) {
    // Twelve ids are on by default. Thread pool, state context, preset load, audio-ports config
    // and activation, param indication, remote controls, context menu, resource directory and
    // voice info stay off until a test adds them.
    implemented = {CLAP_EXT_STATE,       CLAP_EXT_RENDER,        CLAP_EXT_TRACK_INFO,    CLAP_EXT_LATENCY,
                   CLAP_EXT_AUDIO_PORTS, CLAP_EXT_PARAMS,        CLAP_EXT_NOTE_PORTS,    CLAP_EXT_NOTE_NAME,
                   CLAP_EXT_TIMER_SUPPORT, CLAP_EXT_POSIX_FD_SUPPORT, CLAP_EXT_GUI,      CLAP_EXT_TAIL};
}

DummyPlugin::~DummyPlugin() {
    // The flag is optional; the Fixture uses it to tell whether destroy already ran.
    if (destroyed_)
        *destroyed_ = true;
}

// The char pointer becomes a std::string for the lookup, so ids match by text, not by address.
bool DummyPlugin::has(const char* id) const { return implemented.count(id) > 0; }

bool DummyPlugin::init() {
    ops.push_back("init");
    return true;
}
bool DummyPlugin::activate(double sampleRate, uint32_t minFrameCount, uint32_t maxFrameCount) {
    // Recorded before duringActivate runs, so ops shows activate ahead of anything the hook
    // triggers; the result comes from activateResult whatever the hook did.
    ops.push_back("activate");
    if (duringActivate)
        duringActivate();
    return activateResult;
}
void DummyPlugin::deactivate() { ops.push_back("deactivate"); }
bool DummyPlugin::startProcessing() {
    ops.push_back("startProcessing");
    return startResult;
}
void DummyPlugin::stopProcessing() { ops.push_back("stopProcessing"); }
clap_process_status DummyPlugin::process(const clap_process*) {
    ops.push_back("process");
    return CLAP_PROCESS_CONTINUE;
}
void DummyPlugin::reset() { ops.push_back("reset"); }
void DummyPlugin::onMainThread() { ops.push_back("onMainThread"); }
const void* DummyPlugin::extension(const char* id) {
    ops.push_back(std::string("extension(") + id + ")");
    // Only the test's own id gets a table, the address of unknownExtensionTable; every other id
    // gives null.
    return std::strcmp(id, "com.veltane.tests.own") == 0 ? &unknownExtensionTable : nullptr;
}
bool DummyPlugin::enableDraftExtensions() const { return drafts; }

bool DummyPlugin::implementsLatency() const { return has(CLAP_EXT_LATENCY); }
uint32_t DummyPlugin::latencyGet() {
    ops.push_back("latencyGet");
    return latency;
}
bool DummyPlugin::implementsTail() const { return has(CLAP_EXT_TAIL); }
uint32_t DummyPlugin::tailGet() {
    ops.push_back("tailGet");
    return tail;
}
bool DummyPlugin::implementsRender() const { return has(CLAP_EXT_RENDER); }
bool DummyPlugin::renderHasHardRealtimeRequirement() {
    ops.push_back("renderHasHardRealtimeRequirement");
    return hardRealtime;
}
bool DummyPlugin::renderSetMode(clap_plugin_render_mode mode) {
    ops.push_back("renderSetMode(" + std::to_string(mode) + ")");
    return true;
}
bool DummyPlugin::implementsThreadPool() const { return has(CLAP_EXT_THREAD_POOL); }
bool DummyPlugin::implementsState() const { return has(CLAP_EXT_STATE); }
bool DummyPlugin::stateSave(const clap_ostream*) {
    ops.push_back("stateSave");
    return true;
}
bool DummyPlugin::stateLoad(const clap_istream*) {
    ops.push_back("stateLoad");
    return true;
}
bool DummyPlugin::implementsStateContext() const { return has(CLAP_EXT_STATE_CONTEXT); }
bool DummyPlugin::implementsPresetLoad() const { return has(CLAP_EXT_PRESET_LOAD); }
bool DummyPlugin::implementsTrackInfo() const { return has(CLAP_EXT_TRACK_INFO); }
void DummyPlugin::trackInfoChanged() { ops.push_back("trackInfoChanged"); }
bool DummyPlugin::implementsAudioPorts() const { return has(CLAP_EXT_AUDIO_PORTS); }
uint32_t DummyPlugin::audioPortsCount(bool isInput) {
    // The direction shows in the record, but both directions answer the same portCount.
    ops.push_back(std::string("audioPortsCount(") + (isInput ? "in" : "out") + ")");
    return portCount;
}
bool DummyPlugin::audioPortsInfo(uint32_t index, bool isInput, clap_audio_port_info*) {
    ops.push_back("audioPortsInfo(" + std::to_string(index) + ")");
    return true;
}
bool DummyPlugin::implementsAudioPortsConfig() const { return has(CLAP_EXT_AUDIO_PORTS_CONFIG); }
bool DummyPlugin::implementsAudioPortsActivation() const { return has(CLAP_EXT_AUDIO_PORTS_ACTIVATION); }
bool DummyPlugin::implementsParams() const { return has(CLAP_EXT_PARAMS); }
uint32_t DummyPlugin::paramsCount() {
    ops.push_back("paramsCount");
    return paramCount;
}
bool DummyPlugin::paramsInfo(uint32_t paramIndex, clap_param_info* info) {
    ops.push_back("paramsInfo(" + std::to_string(paramIndex) + ")");
    // Indexes at or past paramCount fail without touching info: with paramCount 2, index 1 gives
    // id 101 and index 2 gives false.
    if (paramIndex >= paramCount)
        return false;
    // Only the id is filled; the other info fields stay as the caller left them.
    info->id = 100 + paramIndex;
    return true;
}
bool DummyPlugin::paramsValue(clap_id paramId, double* value) {
    // Any id answers 0.25 and succeeds; the id is only recorded.
    ops.push_back("paramsValue(" + std::to_string(paramId) + ")");
    *value = 0.25;
    return true;
}
bool DummyPlugin::paramsValueToText(clap_id paramId, double, char* display, uint32_t size) {
    ops.push_back("paramsValueToText(" + std::to_string(paramId) + ")");
    // Writes the text x for any id and value, bounded by size.
    std::strncpy(display, "x", size);
    return true;
}
bool DummyPlugin::paramsTextToValue(clap_id paramId, const char*, double* value) {
    // Any text parses to 0.5.
    ops.push_back("paramsTextToValue(" + std::to_string(paramId) + ")");
    *value = 0.5;
    return true;
}
void DummyPlugin::paramsFlush(const clap_input_events*, const clap_output_events*) { ops.push_back("paramsFlush"); }
bool DummyPlugin::implementsParamIndication() const { return has(CLAP_EXT_PARAM_INDICATION); }
bool DummyPlugin::implementRemoteControls() const { return has(CLAP_EXT_REMOTE_CONTROLS); }
bool DummyPlugin::implementsNotePorts() const { return has(CLAP_EXT_NOTE_PORTS); }
uint32_t DummyPlugin::notePortsCount(bool isInput) {
    // Unlike audioPortsCount, isInput is ignored and not recorded, so input and output both give
    // notePortCount.
    ops.push_back("notePortsCount");
    return notePortCount;
}
bool DummyPlugin::notePortsInfo(uint32_t index, bool, clap_note_port_info*) {
    ops.push_back("notePortsInfo(" + std::to_string(index) + ")");
    return true;
}
bool DummyPlugin::implementsNoteName() const { return has(CLAP_EXT_NOTE_NAME); }
uint32_t DummyPlugin::noteNameCount() {
    ops.push_back("noteNameCount");
    return noteNameCount_;
}
bool DummyPlugin::noteNameGet(uint32_t index, clap_note_name*) {
    ops.push_back("noteNameGet(" + std::to_string(index) + ")");
    return true;
}
bool DummyPlugin::implementsTimerSupport() const { return has(CLAP_EXT_TIMER_SUPPORT); }
void DummyPlugin::onTimer(clap_id timerId) { ops.push_back("onTimer(" + std::to_string(timerId) + ")"); }
bool DummyPlugin::implementsPosixFdSupport() const { return has(CLAP_EXT_POSIX_FD_SUPPORT); }
void DummyPlugin::onPosixFd(int fd, clap_posix_fd_flags_t flags) {
    ops.push_back("onPosixFd(" + std::to_string(fd) + "," + std::to_string(flags) + ")");
}
bool DummyPlugin::implementsGui() const { return has(CLAP_EXT_GUI); }
bool DummyPlugin::guiIsApiSupported(const char* api, bool isFloating) {
    ops.push_back(std::string("guiIsApiSupported(") + api + ")");
    // Only the X11 api is supported, floating or not; any other text answers false after being
    // recorded.
    return std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}
// Always succeeds, whatever the api or floating flag.
bool DummyPlugin::guiCreate(const char* api, bool isFloating) {
    // Must not be handed a text it may not read: a null api is kept as "null".
    guiApi = api ? api : "null";
    ops.push_back("guiCreate");
    return true;
}
void DummyPlugin::guiDestroy() { ops.push_back("guiDestroy"); }
bool DummyPlugin::guiSetScale(double scale) {
    ops.push_back("guiSetScale");
    return true;
}
bool DummyPlugin::guiShow() {
    ops.push_back("guiShow");
    return true;
}
bool DummyPlugin::guiGetSize(uint32_t* width, uint32_t* height) {
    // Always 800 by 600, whatever was set before.
    ops.push_back("guiGetSize");
    *width = 800;
    *height = 600;
    return true;
}
bool DummyPlugin::guiCanResize() {
    ops.push_back("guiCanResize");
    // resizable is read at call time, so a test can change it between calls.
    return resizable;
}
bool DummyPlugin::guiAdjustSize(uint32_t* width, uint32_t* height) {
    // Only the width moves: 300 by 200 with adjustWidthBy 20 becomes 320 by 200.
    ops.push_back("guiAdjustSize");
    *width += adjustWidthBy;
    return true;
}
bool DummyPlugin::guiSetSize(uint32_t width, uint32_t height) {
    // Records the size as given, for example guiSetSize(320,200).
    ops.push_back("guiSetSize(" + std::to_string(width) + "," + std::to_string(height) + ")");
    return true;
}
void DummyPlugin::guiSuggestTitle(const char* title) { ops.push_back(std::string("guiSuggestTitle(") + title + ")"); }
bool DummyPlugin::guiSetParent(const clap_window*) {
    ops.push_back("guiSetParent");
    return true;
}
bool DummyPlugin::guiSetTransient(const clap_window*) {
    ops.push_back("guiSetTransient");
    return true;
}
bool DummyPlugin::implementsContextMenu() const { return has(CLAP_EXT_CONTEXT_MENU); }
bool DummyPlugin::implementsResourceDirectory() const { return has(CLAP_EXT_RESOURCE_DIRECTORY); }
bool DummyPlugin::implementsVoiceInfo() const { return has(CLAP_EXT_VOICE_INFO); }
void DummyPlugin::logTee(clap_log_severity severity, const char* message) {
    // Severity 2 with text hi becomes "2: hi". ops is untouched, so tee is checked on its own, and
    // runCases clears it before the call.
    tee.push_back(std::to_string(severity) + ": " + message);
}

}  // namespace clap_test
