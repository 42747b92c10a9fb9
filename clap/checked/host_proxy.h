#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "clap/abi/ext/audio_ports.h"
#include "clap/abi/ext/audio_ports_config.h"
#include "clap/abi/ext/context_menu.h"
#include "clap/abi/ext/gui.h"
#include "clap/abi/ext/latency.h"
#include "clap/abi/ext/log.h"
#include "clap/abi/ext/note_name.h"
#include "clap/abi/ext/note_ports.h"
#include "clap/abi/ext/params.h"
#include "clap/abi/ext/posix_fd_support.h"
#include "clap/abi/ext/preset_load.h"
#include "clap/abi/ext/remote_controls.h"
#include "clap/abi/ext/resource_directory.h"
#include "clap/abi/ext/state.h"
#include "clap/abi/ext/thread_check.h"
#include "clap/abi/ext/thread_pool.h"
#include "clap/abi/ext/timer_support.h"
#include "clap/abi/ext/track_info.h"
#include "clap/abi/ext/voice_info.h"
#include "clap/abi/host.h"
#include "clap/checked/once_reports.h"

namespace clap::checked {

// The host record and every host extension it offers. Calls the plug-in makes
// into the host go through here: a host extension that is missing is skipped,
// one with a missing function is reported (severity 5) and skipped, and a call
// the host reserves for its main thread is checked against the host's own
// thread test (severity 6 when the plug-in is on the wrong thread). Each kind
// of these reports is made once per plug-in instance.
class HostProxy {
public:
    explicit HostProxy(const clap_host* host);

    HostProxy(const HostProxy&) = delete;
    HostProxy& operator=(const HostProxy&) = delete;

    // Asks the host for its extensions, once, when the plug-in is initialised.
    void init();

    // From here on no host function is called again (any thread): the host
    // has let go of the plug-in while some of it still lives. The log goes to
    // standard error, every thread counts as the right one, extensions count
    // as absent and callback requests are dropped.
    void detach() { detached_ = true; }
    bool isDetached() const { return detached_.load(); }

    const clap_host* host() const { return host_; }

    // The host's log when it has one, else standard error.
    void log(clap_log_severity severity, const std::string& message) const;

    // Reports a call into a main-thread host function made from another thread.
    void ensureMainThread(const char* name) const;

    // What this instance has reported already, and the reports of the audio
    // side that wait for the main thread (any thread).
    OnceReports& reports() const { return reports_; }

    // The thread test works only when the host offers both of its functions;
    // without it every thread counts as the right one.
    bool canUseThreadCheck() const;
    bool isMainThread() const;
    bool isAudioThread() const;

    // Asks the host to call clap_plugin.on_main_thread soon (any thread).
    void requestCallback() const;

    // Whether the extension is offered whole; a partial one is reported.
    bool canUseTimerSupport() const;
    bool canUsePosixFdSupport() const;
    bool canUseParams() const;
    bool canUseLatency() const;
    bool canUseState() const;
    bool canUseTrackInfo() const;
    bool canUseContextMenu() const;
    // Not reported when missing: resizing the host window is optional.
    bool canUseGuiRequestResize() const;

    // The host calls themselves, each under the rule above; false (or
    // nothing) when the call could not be made.
    bool timerSupportRegister(uint32_t periodMs, clap_id* timerId) const;
    bool timerSupportUnregister(clap_id timerId) const;
    bool posixFdSupportRegister(int fd, clap_posix_fd_flags_t flags) const;
    bool posixFdSupportUnregister(int fd) const;
    void paramsRescan(clap_param_rescan_flags flags) const;
    void paramsRequestFlush() const;
    void latencyChanged() const;
    void stateMarkDirty() const;
    bool trackInfoGet(clap_track_info_t* info) const;
    bool contextMenuPopulate(const clap_context_menu_target_t* target,
                             const clap_context_menu_builder_t* builder) const;
    bool contextMenuPerform(const clap_context_menu_target_t* target, clap_id actionId) const;
    bool contextMenuCanPopup() const;
    bool contextMenuPopup(const clap_context_menu_target_t* target, int32_t screenIndex, int32_t x, int32_t y) const;
    bool guiRequestResize(uint32_t width, uint32_t height) const;

    // The extension records, null when the host does not offer them.
    const clap_host_log* hostLog() const { return log_; }
    const clap_host_thread_check* hostThreadCheck() const { return threadCheck_; }
    const clap_host_thread_pool* hostThreadPool() const { return threadPool_; }
    const clap_host_audio_ports* hostAudioPorts() const { return audioPorts_; }
    const clap_host_audio_ports_config* hostAudioPortsConfig() const { return audioPortsConfig_; }
    const clap_host_note_ports* hostNotePorts() const { return notePorts_; }
    const clap_host_resource_directory* hostResourceDirectory() const { return resourceDirectory_; }
    const clap_host_latency* hostLatency() const { return latency_; }
    const clap_host_gui* hostGui() const { return gui_; }
    const clap_host_timer_support* hostTimerSupport() const { return timerSupport_; }
    const clap_host_posix_fd_support* hostPosixFdSupport() const { return posixFdSupport_; }
    const clap_host_params* hostParams() const { return params_; }
    const clap_host_track_info* hostTrackInfo() const { return trackInfo_; }
    const clap_host_state* hostState() const { return state_; }
    const clap_host_note_name* hostNoteName() const { return noteName_; }
    const clap_host_remote_controls* hostRemoteControls() const { return remoteControls_; }
    const clap_host_voice_info* hostVoiceInfo() const { return voiceInfo_; }
    const clap_host_context_menu* hostContextMenu() const { return contextMenu_; }
    const clap_host_preset_load* hostPresetLoad() const { return presetLoad_; }

private:
    template <typename T>
    const T* query(const char* id, const char* fallbackId = nullptr) const;

    const clap_host* host_;
    std::atomic<bool> detached_{false};
    mutable OnceReports reports_;
    const clap_host_log* log_ = nullptr;
    const clap_host_thread_check* threadCheck_ = nullptr;
    const clap_host_thread_pool* threadPool_ = nullptr;
    const clap_host_audio_ports* audioPorts_ = nullptr;
    const clap_host_audio_ports_config* audioPortsConfig_ = nullptr;
    const clap_host_note_ports* notePorts_ = nullptr;
    const clap_host_resource_directory* resourceDirectory_ = nullptr;
    const clap_host_latency* latency_ = nullptr;
    const clap_host_gui* gui_ = nullptr;
    const clap_host_timer_support* timerSupport_ = nullptr;
    const clap_host_posix_fd_support* posixFdSupport_ = nullptr;
    const clap_host_params* params_ = nullptr;
    const clap_host_track_info* trackInfo_ = nullptr;
    const clap_host_state* state_ = nullptr;
    const clap_host_note_name* noteName_ = nullptr;
    const clap_host_remote_controls* remoteControls_ = nullptr;
    const clap_host_voice_info* voiceInfo_ = nullptr;
    const clap_host_context_menu* contextMenu_ = nullptr;
    const clap_host_preset_load* presetLoad_ = nullptr;
};

}  // namespace clap::checked
