/*
 * Gives each virtual operation of Plugin a body, so a plug-in overrides only what it needs. The
 * lifetime steps succeed (init, activate and startProcessing answer true), so a plug-in with no
 * overrides can go through the host's whole sequence. The implements queries all answer false, and
 * the data queries answer false, zero or no result. The two state-context operations and
 * guiAdjustSize instead call other virtual operations, so overriding stateSave, stateLoad or
 * guiGetSize changes what they answer too.
 */
#include "clap/checked/plugin.h"

// The shell's own answers for every operation a plug-in leaves alone.

namespace clap::checked {

bool Plugin::init() { return true; }
// Accepts any rate and frame range without looking at them; a plug-in that sizes buffers from
// maxFrameCount must override this.
bool Plugin::activate(double sampleRate, uint32_t minFrameCount, uint32_t maxFrameCount) { return true; }
void Plugin::deactivate() {}
bool Plugin::startProcessing() { return true; }
void Plugin::stopProcessing() {}
// CLAP_PROCESS_SLEEP tells the host that no more processing is needed until the next event or
// change in audio input, so a plug-in that makes no sound asks for no further blocks.
clap_process_status Plugin::process(const clap_process* process) { return CLAP_PROCESS_SLEEP; }
void Plugin::reset() {}
void Plugin::onMainThread() {}
// The object ends inside destroy here; an override that keeps itself alive to tear down on another
// thread must still delete itself exactly once, and nothing of this object may be touched after
// this body runs.
void Plugin::release() { delete this; }
// Null answers that there is no table for an id the shell does not know itself.
const void* Plugin::extension(const char* id) { return nullptr; }
bool Plugin::enableDraftExtensions() const { return false; }
bool Plugin::implementsLatency() const { return false; }
uint32_t Plugin::latencyGet() { return 0; }
bool Plugin::implementsTail() const { return false; }
uint32_t Plugin::tailGet() { return 0; }
bool Plugin::implementsRender() const { return false; }
bool Plugin::renderHasHardRealtimeRequirement() { return false; }
bool Plugin::renderSetMode(clap_plugin_render_mode mode) { return false; }
bool Plugin::implementsThreadPool() const { return false; }
void Plugin::threadPoolExec(uint32_t taskIndex) {}
bool Plugin::implementsState() const { return false; }
bool Plugin::stateSave(const clap_ostream* stream) { return false; }
bool Plugin::stateLoad(const clap_istream* stream) { return false; }
bool Plugin::implementsStateContext() const { return false; }
// Without an override, every context type saves and loads the same bytes as plain state, with
// contextType ignored; implementsStateContext still answers false unless it is overridden too.
bool Plugin::stateContextSave(const clap_ostream* stream, uint32_t contextType) { return stateSave(stream); }
bool Plugin::stateContextLoad(const clap_istream* stream, uint32_t contextType) { return stateLoad(stream); }
bool Plugin::implementsPresetLoad() const { return false; }
bool Plugin::presetLoadFromLocation(uint32_t locationKind, const char* location, const char* loadKey) { return false; }
bool Plugin::implementsTrackInfo() const { return false; }
void Plugin::trackInfoChanged() {}
bool Plugin::implementsAudioPorts() const { return false; }
uint32_t Plugin::audioPortsCount(bool isInput) { return 0; }
bool Plugin::audioPortsInfo(uint32_t index, bool isInput, clap_audio_port_info* info) { return false; }
bool Plugin::implementsAudioPortsConfig() const { return false; }
uint32_t Plugin::audioPortsConfigCount() { return 0; }
bool Plugin::audioPortsGetConfig(uint32_t index, clap_audio_ports_config* config) { return false; }
bool Plugin::audioPortsSetConfig(clap_id configId) { return false; }
bool Plugin::implementsAudioPortsActivation() const { return false; }
bool Plugin::audioPortsActivationCanActivateWhileProcessing() { return false; }
bool Plugin::audioPortsActivationSetActive(bool isInput, uint32_t portIndex, bool isActive, uint32_t sampleSize) {
    return false;
}
bool Plugin::implementsParams() const { return false; }
// With a count of zero there is no index for paramsInfo to answer, and it answers false for any
// index anyway.
uint32_t Plugin::paramsCount() { return 0; }
bool Plugin::paramsInfo(uint32_t paramIndex, clap_param_info* info) { return false; }
bool Plugin::paramsValue(clap_id paramId, double* value) { return false; }
bool Plugin::paramsValueToText(clap_id paramId, double value, char* display, uint32_t size) { return false; }
bool Plugin::paramsTextToValue(clap_id paramId, const char* display, double* value) { return false; }
void Plugin::paramsFlush(const clap_input_events* in, const clap_output_events* out) {}
bool Plugin::implementsParamIndication() const { return false; }
void Plugin::paramIndicationSetMapping(clap_id paramId, bool hasMapping, const clap_color* color, const char* label,
                                       const char* description) {}
void Plugin::paramIndicationSetAutomation(clap_id paramId, uint32_t automationState, const clap_color* color) {}
bool Plugin::implementRemoteControls() const { return false; }
uint32_t Plugin::remoteControlsPageCount() { return 0; }
bool Plugin::remoteControlsPageGet(uint32_t pageIndex, clap_remote_controls_page* page) { return false; }
bool Plugin::implementsNotePorts() const { return false; }
uint32_t Plugin::notePortsCount(bool isInput) { return 0; }
bool Plugin::notePortsInfo(uint32_t index, bool isInput, clap_note_port_info* info) { return false; }
bool Plugin::implementsNoteName() const { return false; }
uint32_t Plugin::noteNameCount() { return 0; }
bool Plugin::noteNameGet(uint32_t index, clap_note_name* noteName) { return false; }
bool Plugin::implementsTimerSupport() const { return false; }
void Plugin::onTimer(clap_id timerId) {}
bool Plugin::implementsPosixFdSupport() const { return false; }
void Plugin::onPosixFd(int fd, clap_posix_fd_flags_t flags) {}
bool Plugin::implementsGui() const { return false; }
bool Plugin::guiIsApiSupported(const char* api, bool isFloating) { return false; }
bool Plugin::guiGetPreferredApi(const char** api, bool* isFloating) { return false; }
bool Plugin::guiCreate(const char* api, bool isFloating) { return false; }
void Plugin::guiDestroy() {}
bool Plugin::guiSetScale(double scale) { return false; }
bool Plugin::guiShow() { return false; }
bool Plugin::guiHide() { return false; }
bool Plugin::guiGetSize(uint32_t* width, uint32_t* height) { return false; }
bool Plugin::guiCanResize() { return false; }
bool Plugin::guiGetResizeHints(clap_gui_resize_hints_t* hints) { return false; }
// Answers the editor's current size instead of fitting the host's proposal, which keeps a
// fixed-size editor fixed: a host proposing 800 by 600 to an editor whose guiGetSize writes 640 by
// 480 gets 640 by 480 back. When guiGetSize answers false, so does this.
bool Plugin::guiAdjustSize(uint32_t* width, uint32_t* height) { return guiGetSize(width, height); }
bool Plugin::guiSetSize(uint32_t width, uint32_t height) { return false; }
void Plugin::guiSuggestTitle(const char* title) {}
bool Plugin::guiSetParent(const clap_window* window) { return false; }
bool Plugin::guiSetTransient(const clap_window* window) { return false; }
bool Plugin::implementsContextMenu() const { return false; }
bool Plugin::contextMenuPopulate(const clap_context_menu_target* target, const clap_context_menu_builder* builder) {
    return false;
}
bool Plugin::contextMenuPerform(const clap_context_menu_target* target, clap_id actionId) { return false; }
bool Plugin::implementsResourceDirectory() const { return false; }
void Plugin::resourceDirectorySetDirectory(const char* path, bool isShared) {}
void Plugin::resourceDirectoryCollect(bool all) {}
uint32_t Plugin::resourceDirectoryGetFilesCount() { return 0; }
// -1 answers that there is no path for this index; with a file count of zero, no index is in range
// anyway.
int32_t Plugin::resourceDirectoryGetFilePath(uint32_t index, char* path, uint32_t pathSize) { return -1; }
bool Plugin::implementsVoiceInfo() const { return false; }
bool Plugin::voiceInfoGet(clap_voice_info* info) { return false; }
// Does nothing by default; the breach texts still reach the host log, and overriding this only
// lets a plug-in see them as well.
void Plugin::logTee(clap_log_severity severity, const char* message) {}

}  // namespace clap::checked
