/*
 * Wraps the host record that a plug-in receives, so that each call into a host extension is
 * checked before it is made. init looks up each extension table once through get_extension, trying
 * a draft id when the final id gives null, and stores the pointers. Each forwarding method first
 * asks a canUse check. That check returns false silently when the table is missing or the proxy is
 * detached, and reports a table that lacks a needed function. Main-thread calls also report a
 * wrong thread, and log falls back to the standard streams when the host has no usable log. Only
 * init fills the pointers the other methods read.
 */
#include "clap/checked/host_proxy.h"

#include <iostream>

namespace clap::checked {

// Stores the pointer only; no extension is looked up until init runs.
HostProxy::HostProxy(const clap_host* host) : host_(host) {}

template <typename T>
const T* HostProxy::query(const char* id, const char* fallbackId) const {
    // The final id is asked first; the draft id is asked only when that gives null and a fallback
    // was passed.
    auto* found = static_cast<const T*>(host_->get_extension(host_, id));
    if (!found && fallbackId)
        found = static_cast<const T*>(host_->get_extension(host_, fallbackId));
    return found;
}

void HostProxy::init() {
    // A null host, or a host without get_extension, leaves every extension pointer untouched, so
    // each later canUse check finds nothing to use.
    if (!host_ || !host_->get_extension)
        return;
    // The order is observable by the host; keep it.
    log_ = query<clap_host_log>(CLAP_EXT_LOG);
    threadCheck_ = query<clap_host_thread_check>(CLAP_EXT_THREAD_CHECK);
    threadPool_ = query<clap_host_thread_pool>(CLAP_EXT_THREAD_POOL);
    audioPorts_ = query<clap_host_audio_ports>(CLAP_EXT_AUDIO_PORTS);
    audioPortsConfig_ = query<clap_host_audio_ports_config>(CLAP_EXT_AUDIO_PORTS_CONFIG);
    notePorts_ = query<clap_host_note_ports>(CLAP_EXT_NOTE_PORTS);
    timerSupport_ = query<clap_host_timer_support>(CLAP_EXT_TIMER_SUPPORT);
    posixFdSupport_ = query<clap_host_posix_fd_support>(CLAP_EXT_POSIX_FD_SUPPORT);
    resourceDirectory_ = query<clap_host_resource_directory>(CLAP_EXT_RESOURCE_DIRECTORY);
    latency_ = query<clap_host_latency>(CLAP_EXT_LATENCY);
    gui_ = query<clap_host_gui>(CLAP_EXT_GUI);
    params_ = query<clap_host_params>(CLAP_EXT_PARAMS);
    // Track info, remote controls, context menu and preset load also answer to their draft ids, so
    // a host that only knows a draft id is still found.
    trackInfo_ = query<clap_host_track_info>(CLAP_EXT_TRACK_INFO, CLAP_EXT_TRACK_INFO_COMPAT);
    state_ = query<clap_host_state>(CLAP_EXT_STATE);
    noteName_ = query<clap_host_note_name>(CLAP_EXT_NOTE_NAME);
    remoteControls_ = query<clap_host_remote_controls>(CLAP_EXT_REMOTE_CONTROLS, CLAP_EXT_REMOTE_CONTROLS_COMPAT);
    voiceInfo_ = query<clap_host_voice_info>(CLAP_EXT_VOICE_INFO);
    contextMenu_ = query<clap_host_context_menu>(CLAP_EXT_CONTEXT_MENU, CLAP_EXT_CONTEXT_MENU_COMPAT);
    presetLoad_ = query<clap_host_preset_load>(CLAP_EXT_PRESET_LOAD, CLAP_EXT_PRESET_LOAD_COMPAT);
}

void HostProxy::log(clap_log_severity severity, const std::string& message) const {
    // The host's log is used only while attached and only when its log function is present;
    // otherwise the message goes to a standard stream.
    if (!isDetached() && log_ && log_->log) {
        log_->log(host_, severity, message.c_str());
        return;
    }
    // Errors and host faults must not wait in a buffer; the rest may.
    std::ostream& out =
        (severity == CLAP_LOG_HOST_MISBEHAVING || severity == CLAP_LOG_ERROR) ? std::cerr : std::clog;
    out << message << '\n';
    out.flush();
}

bool HostProxy::canUseThreadCheck() const {
    // Requires both query functions, so a host offering only one of them is treated as having
    // neither.
    return !isDetached() && threadCheck_ && threadCheck_->is_main_thread && threadCheck_->is_audio_thread;
}

// Without a usable thread check this answers true, so the thread rule is taken as met rather than
// reported.
bool HostProxy::isMainThread() const { return !canUseThreadCheck() || threadCheck_->is_main_thread(host_); }

bool HostProxy::isAudioThread() const { return !canUseThreadCheck() || threadCheck_->is_audio_thread(host_); }

void HostProxy::ensureMainThread(const char* name) const {
    // This method only logs; the caller goes on to make the host call even from the wrong thread.
    if (isMainThread() || !reports_.first("plugin call off the main thread", name))
        return;
    // With name "params.rescan", the text reads "Plugin called the method
    // clap_host_params.rescan() on wrong thread! It must be called on main thread!".
    log(CLAP_LOG_PLUGIN_MISBEHAVING, std::string("Plugin called the method clap_host_") + name +
                                         "() on wrong thread! It must be called on main thread!");
}

void HostProxy::requestCallback() const {
    if (!isDetached() && host_ && host_->request_callback)
        host_->request_callback(host_);
}

namespace {
// The common rule: absent is silent, partial is reported (once). A call that
// may come from the audio thread leaves the report to the main thread.
bool usable(const HostProxy& proxy, const void* extension, bool complete, const char* partialText,
            bool anyThread = false) {
    if (!extension || proxy.isDetached())
        return false;
    // For example, a params table with rescan and clear but no request_flush gives complete false.
    // The first call reports the partial text, and every call returns false.
    if (!complete) {
        if (proxy.reports().first(partialText)) {
            // The text is queued with defer instead of logged, and request_callback asks the host
            // for an on_main_thread call, where the queued report can be written.
            if (anyThread) {
                proxy.reports().defer(OnceReports::Sink::hostLog, CLAP_LOG_HOST_MISBEHAVING, partialText);
                proxy.requestCallback();
            } else {
                proxy.log(CLAP_LOG_HOST_MISBEHAVING, partialText);
            }
        }
        return false;
    }
    return true;
}
}  // namespace

bool HostProxy::canUseTimerSupport() const {
    // The table pointer is tested inside the completeness expression too, so the && stops a null
    // table from being dereferenced.
    return usable(*this, timerSupport_,
                  timerSupport_ && timerSupport_->register_timer && timerSupport_->unregister_timer,
                  "clap_timer_support is partially implemented");
}

bool HostProxy::canUsePosixFdSupport() const {
    return usable(*this, posixFdSupport_,
                  posixFdSupport_ && posixFdSupport_->register_fd && posixFdSupport_->modify_fd &&
                      posixFdSupport_->unregister_fd,
                  "clap_posix_fd_support is partially implemented");
}

namespace {
// Shared by canUseParams and paramsRequestFlush, so both apply the same three-function rule.
bool completeParams(const clap_host_params* params) {
    return params && params->rescan && params->clear && params->request_flush;
}
}  // namespace

bool HostProxy::canUseParams() const {
    return usable(*this, params_, completeParams(params_), "clap_host_params is partially implemented");
}

bool HostProxy::canUseLatency() const {
    return usable(*this, latency_, latency_ && latency_->changed, "clap_host_latency is partially implemented");
}

bool HostProxy::canUseState() const {
    return usable(*this, state_, state_ && state_->mark_dirty, "clap_host_state is partially implemented");
}

bool HostProxy::canUseTrackInfo() const {
    return usable(*this, trackInfo_, trackInfo_ && trackInfo_->get, "clap_host_track_info is partially implemented");
}

bool HostProxy::canUseContextMenu() const {
    return usable(*this, contextMenu_,
                  contextMenu_ && contextMenu_->populate && contextMenu_->perform && contextMenu_->can_popup &&
                      contextMenu_->popup,
                  "clap_host_context_menu is partially implemented");
}

// Unlike the other checks, a gui table that lacks request_resize is not reported; it only counts
// as unusable.
bool HostProxy::canUseGuiRequestResize() const { return !isDetached() && gui_ && gui_->request_resize; }

bool HostProxy::timerSupportRegister(uint32_t periodMs, clap_id* timerId) const {
    if (!canUseTimerSupport())
        return false;
    // The thread check comes after canUse, so an absent extension returns false without a
    // wrong-thread report.
    ensureMainThread("timer_support.register_timer");
    return timerSupport_->register_timer(host_, periodMs, timerId);
}

bool HostProxy::timerSupportUnregister(clap_id timerId) const {
    if (!canUseTimerSupport())
        return false;
    ensureMainThread("timer_support.unregister_timer");
    return timerSupport_->unregister_timer(host_, timerId);
}

bool HostProxy::posixFdSupportRegister(int fd, clap_posix_fd_flags_t flags) const {
    if (!canUsePosixFdSupport())
        return false;
    ensureMainThread("posix_fd_support.register");
    return posixFdSupport_->register_fd(host_, fd, flags);
}

bool HostProxy::posixFdSupportUnregister(int fd) const {
    if (!canUsePosixFdSupport())
        return false;
    ensureMainThread("posix_fd_support.unregister");
    return posixFdSupport_->unregister_fd(host_, fd);
}

void HostProxy::paramsRescan(clap_param_rescan_flags flags) const {
    if (!canUseParams())
        return;
    ensureMainThread("params.rescan");
    params_->rescan(host_, flags);
}

void HostProxy::paramsRequestFlush() const {
    // Any thread may ask for a flush, the audio thread among them, so no
    // thread test here, and a partial extension is reported later.
    if (usable(*this, params_, completeParams(params_), "clap_host_params is partially implemented", true))
        params_->request_flush(host_);
}

void HostProxy::latencyChanged() const {
    if (!canUseLatency())
        return;
    ensureMainThread("latency.changed");
    latency_->changed(host_);
}

void HostProxy::stateMarkDirty() const {
    if (!canUseState())
        return;
    ensureMainThread("state.mark_dirty");
    state_->mark_dirty(host_);
}

// When track info is unusable, this returns false and leaves info as it was.
bool HostProxy::trackInfoGet(clap_track_info_t* info) const {
    if (!canUseTrackInfo())
        return false;
    ensureMainThread("track_info.get");
    return trackInfo_->get(host_, info);
}

bool HostProxy::contextMenuPopulate(const clap_context_menu_target_t* target,
                                    const clap_context_menu_builder_t* builder) const {
    if (!canUseContextMenu())
        return false;
    ensureMainThread("context_menu.populate");
    return contextMenu_->populate(host_, target, builder);
}

bool HostProxy::contextMenuPerform(const clap_context_menu_target_t* target, clap_id actionId) const {
    if (!canUseContextMenu())
        return false;
    ensureMainThread("context_menu.perform");
    return contextMenu_->perform(host_, target, actionId);
}

bool HostProxy::contextMenuCanPopup() const {
    if (!canUseContextMenu())
        return false;
    ensureMainThread("context_menu.can_popup");
    return contextMenu_->can_popup(host_);
}

bool HostProxy::contextMenuPopup(const clap_context_menu_target_t* target, int32_t screenIndex, int32_t x,
                                 int32_t y) const {
    if (!canUseContextMenu())
        return false;
    ensureMainThread("context_menu.popup");
    return contextMenu_->popup(host_, target, screenIndex, x, y);
}

bool HostProxy::guiRequestResize(uint32_t width, uint32_t height) const {
    if (!canUseGuiRequestResize())
        return false;
    ensureMainThread("gui.request_resize");
    // Width and height are forwarded as given, and the host's bool is returned unchanged.
    return gui_->request_resize(host_, width, height);
}

}  // namespace clap::checked
