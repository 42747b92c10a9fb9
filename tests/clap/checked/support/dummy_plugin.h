/*
 * Declares the recording dummy plug-in used by the checked-shell tests and the descriptor it is
 * built with. Tests set the public fields to choose its answers and which extensions exist, then
 * read ops, tee and guiApi. The protected overrides are the hooks the shell calls.
 */
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "clap/checked/plugin.h"

namespace clap_test {

// Defined beside the class; every DummyPlugin hands it to the shell as its descriptor.
extern const clap_plugin_descriptor dummyDescriptor;

// A plug-in without JUCE on the checked shell: it records every operation the
// shell lets through and answers as configured.
class DummyPlugin : public clap::checked::Plugin {
public:
    // When destroyed is given, it must outlive the plug-in, because the destructor writes true
    // through it.
    explicit DummyPlugin(const clap_host* host, bool* destroyed = nullptr);
    ~DummyPlugin() override;

    // The extensions it implements, by id text (non-draft ids); by default
    // those Veltane's wrapper offers.
    std::set<std::string> implemented;
    // Returned by enableDraftExtensions; off by default.
    bool drafts = false;

    // Returned by activate after duringActivate has run.
    bool activateResult = true;
    // Runs inside activate, as a plug-in's calls into the host do there.
    std::function<void()> duringActivate;
    // Returned by startProcessing; set it false to make starting fail.
    bool startResult = true;
    // Returned by renderHasHardRealtimeRequirement.
    bool hardRealtime = false;
    // Returned by guiCanResize.
    bool resizable = true;
    // adjust_size adds this to the width it is given.
    uint32_t adjustWidthBy = 0;
    // The answer for both directions of audio ports.
    uint32_t portCount = 2;
    uint32_t paramCount = 2;  // ids 100, 101, ...
    // The answer for note ports, whichever direction is asked.
    uint32_t notePortCount = 1;
    // Returned by noteNameCount; the underscore keeps the field's name from clashing with that
    // method.
    uint32_t noteNameCount_ = 1;
    // latency and tail are returned unchanged by latencyGet and tailGet.
    uint32_t latency = 12;
    uint32_t tail = 34;

    // One entry per hook that reached the plug-in, in call order, for example "paramsInfo(1)" or
    // "guiSetSize(320,200)"; runCases compares it with Case::ops.
    std::vector<std::string> ops;
    // Filled only by logTee, never by the other hooks.
    std::vector<std::string> tee;  // "<severity>: <text>"
    // What guiCreate was given; "unset" until it runs, "null" for no text.
    std::string guiApi = "unset";

protected:
    // The checked shell calls these, not the tests, which reach the plug-in through its
    // clap_plugin record.
    bool init() override;
    bool activate(double sampleRate, uint32_t minFrameCount, uint32_t maxFrameCount) override;
    void deactivate() override;
    bool startProcessing() override;
    void stopProcessing() override;
    clap_process_status process(const clap_process* process) override;
    void reset() override;
    void onMainThread() override;
    const void* extension(const char* id) override;
    bool enableDraftExtensions() const override;

    bool implementsLatency() const override;
    uint32_t latencyGet() override;
    bool implementsTail() const override;
    uint32_t tailGet() override;
    bool implementsRender() const override;
    bool renderHasHardRealtimeRequirement() override;
    bool renderSetMode(clap_plugin_render_mode mode) override;
    bool implementsThreadPool() const override;
    bool implementsState() const override;
    bool stateSave(const clap_ostream* stream) override;
    bool stateLoad(const clap_istream* stream) override;
    bool implementsStateContext() const override;
    bool implementsPresetLoad() const override;
    bool implementsTrackInfo() const override;
    void trackInfoChanged() override;
    bool implementsAudioPorts() const override;
    uint32_t audioPortsCount(bool isInput) override;
    bool audioPortsInfo(uint32_t index, bool isInput, clap_audio_port_info* info) override;
    bool implementsAudioPortsConfig() const override;
    bool implementsAudioPortsActivation() const override;
    bool implementsParams() const override;
    uint32_t paramsCount() override;
    bool paramsInfo(uint32_t paramIndex, clap_param_info* info) override;
    bool paramsValue(clap_id paramId, double* value) override;
    bool paramsValueToText(clap_id paramId, double value, char* display, uint32_t size) override;
    bool paramsTextToValue(clap_id paramId, const char* display, double* value) override;
    void paramsFlush(const clap_input_events* in, const clap_output_events* out) override;
    bool implementsParamIndication() const override;
    bool implementRemoteControls() const override;
    bool implementsNotePorts() const override;
    uint32_t notePortsCount(bool isInput) override;
    bool notePortsInfo(uint32_t index, bool isInput, clap_note_port_info* info) override;
    bool implementsNoteName() const override;
    uint32_t noteNameCount() override;
    bool noteNameGet(uint32_t index, clap_note_name* noteName) override;
    bool implementsTimerSupport() const override;
    void onTimer(clap_id timerId) override;
    bool implementsPosixFdSupport() const override;
    void onPosixFd(int fd, clap_posix_fd_flags_t flags) override;
    bool implementsGui() const override;
    bool guiIsApiSupported(const char* api, bool isFloating) override;
    bool guiCreate(const char* api, bool isFloating) override;
    void guiDestroy() override;
    bool guiSetScale(double scale) override;
    bool guiShow() override;
    bool guiGetSize(uint32_t* width, uint32_t* height) override;
    bool guiCanResize() override;
    bool guiAdjustSize(uint32_t* width, uint32_t* height) override;
    bool guiSetSize(uint32_t width, uint32_t height) override;
    void guiSuggestTitle(const char* title) override;
    bool guiSetParent(const clap_window* window) override;
    bool guiSetTransient(const clap_window* window) override;
    bool implementsContextMenu() const override;
    bool implementsResourceDirectory() const override;
    bool implementsVoiceInfo() const override;
    void logTee(clap_log_severity severity, const char* message) override;

private:
    // Looks the id up in implemented by its text.
    bool has(const char* id) const;
    // Null when no flag was given; destruction then reports nothing.
    bool* destroyed_;
};

}  // namespace clap_test
