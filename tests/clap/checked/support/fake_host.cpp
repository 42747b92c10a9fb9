/*
 * Implements a fake CLAP host whose clap_host record points back at the FakeHost through
 * host_data, so every callback finds its object with of. The constructor fills whole and partial
 * tables for each host extension, and getExtension picks among them from the HostConfig. The
 * callbacks append what they were asked to mutex-guarded call, log and query lists, which tests
 * read back as copies and clear between steps.
 */
#include "fake_host.h"

#include <ostream>

namespace clap_test {

// Lets gtest print a LogEntry as {severity, "text"} when an EXPECT_EQ on logs fails.
std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
    return out << "{" << entry.severity << ", \"" << entry.text << "\"}";
}

// Seventeen ids. Log and thread check are left out because getExtension answers them separately.
// No compat id is included either, so a query by a compat id gets null unless a test adds it with
// with.
std::set<std::string> HostConfig::everyExtension() {
    return {CLAP_EXT_THREAD_POOL,   CLAP_EXT_AUDIO_PORTS,        CLAP_EXT_AUDIO_PORTS_CONFIG,
                      CLAP_EXT_NOTE_PORTS,    CLAP_EXT_TIMER_SUPPORT,      CLAP_EXT_POSIX_FD_SUPPORT,
                      CLAP_EXT_RESOURCE_DIRECTORY, CLAP_EXT_LATENCY,       CLAP_EXT_GUI,
                      CLAP_EXT_PARAMS,        CLAP_EXT_TRACK_INFO,         CLAP_EXT_STATE,
                      CLAP_EXT_NOTE_NAME,     CLAP_EXT_REMOTE_CONTROLS,    CLAP_EXT_VOICE_INFO,
                      CLAP_EXT_CONTEXT_MENU,  CLAP_EXT_PRESET_LOAD};
}

HostConfig HostConfig::full() { return HostConfig(); }

// Only offered shrinks; a leftover partial entry has no effect because getExtension checks offered
// first.
HostConfig& HostConfig::without(const std::string& id) {
    offered.erase(id);
    return *this;
}

// Also offers the id, since a partial table is only handed out for an offered one.
HostConfig& HostConfig::partialOf(const std::string& id) {
    offered.insert(id);
    partial.insert(id);
    return *this;
}

HostConfig& HostConfig::with(const std::string& id) {
    offered.insert(id);
    return *this;
}

// Valid only for records made by a FakeHost, whose constructor sets host_data to this.
FakeHost& FakeHost::of(const clap_host* host) { return *static_cast<FakeHost*>(host->host_data); }

// The creating thread becomes the main thread for is_main_thread.
FakeHost::FakeHost(HostConfig config) : config_(std::move(config)), mainThread_(std::this_thread::get_id()) {
    host_.clap_version = CLAP_VERSION_INIT;
    host_.host_data = this;
    host_.name = "fake host";
    host_.vendor = "Veltane tests";
    host_.url = "";
    host_.version = "1";
    // With getExtension off, the record carries no get_extension at all.
    host_.get_extension = config_.getExtension ? &FakeHost::getExtension : nullptr;
    host_.request_restart = [](const clap_host* h) { of(h).recordCall("request_restart"); };
    host_.request_process = [](const clap_host* h) { of(h).recordCall("request_process"); };
    // Otherwise request_callback stays null from the zeroed record.
    if (config_.requestCallback)
        host_.request_callback = [](const clap_host* h) {
            auto& self = of(h);
            // Counted before onRequestCallback runs, so the hook sees the new count.
            ++self.requestCallbacks;
            if (self.onRequestCallback)
                self.onRequestCallback();
        };

    log_.log = [](const clap_host* h, clap_log_severity severity, const char* text) {
        of(h).recordLog(severity, text);
    };
    threadCheck_.is_main_thread = [](const clap_host* h) {
        auto& self = of(h);
        // The claim and the real thread must both agree: a call from another thread is never main,
        // even while claimsMainThread is set.
        return self.claimsMainThread.load() && std::this_thread::get_id() == self.mainThread_;
    };
    // The audio answer rests on the claim alone, from any thread.
    threadCheck_.is_audio_thread = [](const clap_host* h) { return of(h).claimsAudioThread.load(); };
    // The main-only table leaves is_audio_thread null.
    threadCheckMainOnly_.is_main_thread = threadCheck_.is_main_thread;

    // Every registration succeeds and hands back timer id 7.
    timer_.register_timer = [](const clap_host* h, uint32_t period, clap_id* id) {
        of(h).recordCall("register_timer(" + std::to_string(period) + ")");
        *id = 7;
        return true;
    };
    timer_.unregister_timer = [](const clap_host* h, clap_id id) {
        of(h).recordCall("unregister_timer(" + std::to_string(id) + ")");
        return true;
    };
    // Each partial table is a copy of the filled one with one function nulled. The latency, state
    // and track-info partials are never filled, so all their functions are null.
    timerPartial_ = timer_;
    timerPartial_.unregister_timer = nullptr;

    fd_.register_fd = [](const clap_host* h, int fd, clap_posix_fd_flags_t flags) {
        of(h).recordCall("register_fd(" + std::to_string(fd) + "," + std::to_string(flags) + ")");
        return true;
    };
    fd_.modify_fd = [](const clap_host* h, int fd, clap_posix_fd_flags_t flags) {
        of(h).recordCall("modify_fd(" + std::to_string(fd) + ")");
        return true;
    };
    fd_.unregister_fd = [](const clap_host* h, int fd) {
        of(h).recordCall("unregister_fd(" + std::to_string(fd) + ")");
        return true;
    };
    fdPartial_ = fd_;
    fdPartial_.modify_fd = nullptr;

    params_.rescan = [](const clap_host* h, clap_param_rescan_flags flags) {
        of(h).recordCall("params.rescan(" + std::to_string(flags) + ")");
    };
    params_.clear = [](const clap_host* h, clap_id, clap_param_clear_flags) { of(h).recordCall("params.clear"); };
    params_.request_flush = [](const clap_host* h) { of(h).recordCall("params.request_flush"); };
    paramsPartial_ = params_;
    paramsPartial_.clear = nullptr;

    latency_.changed = [](const clap_host* h) { of(h).recordCall("latency.changed"); };
    state_.mark_dirty = [](const clap_host* h) { of(h).recordCall("state.mark_dirty"); };
    trackInfo_.get = [](const clap_host* h, clap_track_info_t* info) {
        of(h).recordCall("track_info.get");
        // Only the flags are set; the other fields of info stay as the caller left them.
        info->flags = CLAP_TRACK_INFO_HAS_TRACK_NAME;
        return true;
    };

    contextMenu_.populate = [](const clap_host* h, const clap_context_menu_target_t* target,
                               const clap_context_menu_builder_t* builder) {
        auto& self = of(h);
        self.recordCall("context_menu.populate(" + std::to_string(target->kind) + "," + std::to_string(target->id) +
                        ")");
        // When populateMenu is set, it adds entries after the call is recorded.
        if (self.populateMenu)
            self.populateMenu(builder);
        return true;
    };
    contextMenu_.perform = [](const clap_host* h, const clap_context_menu_target_t* target, clap_id action) {
        of(h).recordCall("context_menu.perform(" + std::to_string(action) + ")");
        return true;
    };
    contextMenu_.can_popup = [](const clap_host* h) {
        of(h).recordCall("context_menu.can_popup");
        return true;
    };
    contextMenu_.popup = [](const clap_host* h, const clap_context_menu_target_t*, int32_t screen, int32_t x,
                            int32_t y) {
        of(h).recordCall("context_menu.popup(" + std::to_string(screen) + "," + std::to_string(x) + "," +
                         std::to_string(y) + ")");
        return true;
    };
    contextMenuPartial_ = contextMenu_;
    contextMenuPartial_.popup = nullptr;

    gui_.request_resize = [](const clap_host* h, uint32_t w, uint32_t height) {
        of(h).recordCall("gui.request_resize(" + std::to_string(w) + "," + std::to_string(height) + ")");
        return true;
    };
    guiPartial_ = gui_;
    guiPartial_.request_resize = nullptr;
}

const void* FakeHost::getExtension(const clap_host* host, const char* id) {
    auto& self = of(host);
    {
        // Every query is recorded, offered or not, including log and thread check; the lock is
        // released before answering.
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.queried_.push_back(id);
    }
    const std::string name(id);
    const HostConfig& config = self.config_;
    if (name == CLAP_EXT_LOG)
        return config.log ? &self.log_ : nullptr;
    if (name == CLAP_EXT_THREAD_CHECK) {
        // Log and thread check ignore offered and partial and follow their own settings.
        switch (config.threadCheck) {
            case ThreadCheck::full: return &self.threadCheck_;
            case ThreadCheck::mainOnly: return &self.threadCheckMainOnly_;
            case ThreadCheck::none: return nullptr;
        }
    }
    // Unoffered ids give null before any table is picked.
    if (!config.offered.count(name))
        return nullptr;
    const bool partial = config.partial.count(name) > 0;
    // Chooses the table with one function missing when the id is marked partial, and the whole one
    // otherwise.
    auto pick = [partial](const auto& whole, const auto& part) -> const void* { return partial ? &part : &whole; };
    if (name == CLAP_EXT_TIMER_SUPPORT) return pick(self.timer_, self.timerPartial_);
    if (name == CLAP_EXT_POSIX_FD_SUPPORT) return pick(self.fd_, self.fdPartial_);
    if (name == CLAP_EXT_PARAMS) return pick(self.params_, self.paramsPartial_);
    if (name == CLAP_EXT_LATENCY) return pick(self.latency_, self.latencyPartial_);
    if (name == CLAP_EXT_STATE) return pick(self.state_, self.statePartial_);
    if (name == CLAP_EXT_TRACK_INFO || name == CLAP_EXT_TRACK_INFO_COMPAT)
        return pick(self.trackInfo_, self.trackInfoPartial_);
    if (name == CLAP_EXT_CONTEXT_MENU || name == CLAP_EXT_CONTEXT_MENU_COMPAT)
        return pick(self.contextMenu_, self.contextMenuPartial_);
    if (name == CLAP_EXT_GUI) return pick(self.gui_, self.guiPartial_);
    // These have no partial form: a partial mark on these ids is ignored.
    if (name == CLAP_EXT_THREAD_POOL) return &self.threadPool_;
    if (name == CLAP_EXT_AUDIO_PORTS) return &self.audioPorts_;
    if (name == CLAP_EXT_AUDIO_PORTS_CONFIG) return &self.audioPortsConfig_;
    if (name == CLAP_EXT_NOTE_PORTS) return &self.notePorts_;
    if (name == CLAP_EXT_RESOURCE_DIRECTORY) return &self.resourceDirectory_;
    if (name == CLAP_EXT_NOTE_NAME) return &self.noteName_;
    if (name == CLAP_EXT_REMOTE_CONTROLS || name == CLAP_EXT_REMOTE_CONTROLS_COMPAT) return &self.remoteControls_;
    if (name == CLAP_EXT_VOICE_INFO) return &self.voiceInfo_;
    if (name == CLAP_EXT_PRESET_LOAD || name == CLAP_EXT_PRESET_LOAD_COMPAT) return &self.presetLoad_;
    // An offered id with no table here still gives null.
    return nullptr;
}

std::vector<LogEntry> FakeHost::logs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so recording on other threads cannot change it while a
    // test compares.
    return logs_;
}

std::vector<std::string> FakeHost::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeHost::queried() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queried_;
}

void FakeHost::clearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.clear();
    calls_.clear();
    queried_.clear();
    // requestCallbacks restarts at zero along with the lists.
    requestCallbacks = 0;
}

void FakeHost::recordCall(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
}

void FakeHost::recordLog(int severity, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is copied into the entry, so the caller's buffer need not outlive the call.
    logs_.push_back({severity, text});
}

}  // namespace clap_test
