#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clap/abi/all.h"

namespace clap_test {

struct LogEntry {
    int severity;
    std::string text;
    bool operator==(const LogEntry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LogEntry& entry);

enum class ThreadCheck { full, none, mainOnly };

// What the fake host offers.
struct HostConfig {
    bool log = true;
    ThreadCheck threadCheck = ThreadCheck::full;
    bool getExtension = true;
    bool requestCallback = true;
    // Extension ids answered (the thread-check and log are set above), by
    // default every one the plug-in asks for; a partial one misses one of its
    // functions.
    std::set<std::string> offered = everyExtension();
    std::set<std::string> partial;

    static std::set<std::string> everyExtension();
    static HostConfig full();
    HostConfig& without(const std::string& id);
    HostConfig& partialOf(const std::string& id);
    HostConfig& with(const std::string& id);
};

// A host that records everything the plug-in does to it.
class FakeHost {
public:
    explicit FakeHost(HostConfig config);

    const clap_host* record() const { return &host_; }

    // The thread answers: the main thread is the one that made the host, and
    // only while claimsMainThread; the audio thread whenever claimsAudioThread.
    std::atomic<bool> claimsMainThread{true};
    std::atomic<bool> claimsAudioThread{true};

    // Runs inside request_callback, after it is counted.
    std::function<void()> onRequestCallback;
    std::atomic<int> requestCallbacks{0};

    std::vector<LogEntry> logs() const;
    std::vector<std::string> calls() const;
    std::vector<std::string> queried() const;
    void clearRecords();

    void recordCall(std::string call);
    void recordLog(int severity, const char* text);

    // Context-menu populate adds these to the builder it gets.
    std::function<void(const clap_context_menu_builder*)> populateMenu;

private:
    static FakeHost& of(const clap_host* host);
    static const void* getExtension(const clap_host* host, const char* id);

    HostConfig config_;
    std::thread::id mainThread_;
    clap_host host_{};

    mutable std::mutex mutex_;
    std::vector<LogEntry> logs_;
    std::vector<std::string> calls_;
    std::vector<std::string> queried_;

    clap_host_log log_{};
    clap_host_thread_check threadCheck_{};
    clap_host_thread_check threadCheckMainOnly_{};
    clap_host_timer_support timer_{}, timerPartial_{};
    clap_host_posix_fd_support fd_{}, fdPartial_{};
    clap_host_params params_{}, paramsPartial_{};
    clap_host_latency latency_{}, latencyPartial_{};
    clap_host_state state_{}, statePartial_{};
    clap_host_track_info trackInfo_{}, trackInfoPartial_{};
    clap_host_context_menu contextMenu_{}, contextMenuPartial_{};
    clap_host_gui gui_{}, guiPartial_{};
    // Offered so the plug-in finds them; nothing here calls into them.
    clap_host_thread_pool threadPool_{};
    clap_host_audio_ports audioPorts_{};
    clap_host_audio_ports_config audioPortsConfig_{};
    clap_host_note_ports notePorts_{};
    clap_host_resource_directory resourceDirectory_{};
    clap_host_note_name noteName_{};
    clap_host_remote_controls remoteControls_{};
    clap_host_voice_info voiceInfo_{};
    clap_host_preset_load presetLoad_{};
};

}  // namespace clap_test
