#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "clap/abi/all.h"
#include "clap/checked/host_proxy.h"

namespace clap::checked {

// The generic plug-in shell. It owns the clap_plugin record the host holds and
// the constant function tables of the extensions; every function a host can
// call is a trampoline that checks the call against CLAP's calling rules
// (initialised, active, processing, right thread, arguments in range), reports
// a breach to the host's log with severity 5, refuses the call or lets it go
// on, and then runs the virtual operation of the same name.
//
// One breach, one text: where a first check already refuses a call (say, the
// plug-in is not active, or its gui does not exist), the checks that depend on
// it are not reported as well. Independent faults of one call (a null text and
// a bad id) are each reported.
//
// Each kind of breach is reported once per instance: a host that breaks a
// rule once mostly breaks it on every call, and a log that floods hides what
// matters. The calls of the audio side (start_processing, stop_processing,
// reset, process, and params.flush while active) neither allocate nor lock
// for a report: they keep a constant text and ask the host for a main-thread
// callback; the text reaches the log from the main thread (on_main_thread,
// on_timer, on_fd, activate, deactivate or destroy, whichever comes first).
//
// A record or private-data pointer that is null cannot reach any object: the
// call is refused with a line on standard error instead of ending the process.
class Plugin {
public:
    Plugin(const clap_plugin_descriptor* descriptor, const clap_host* host);
    virtual ~Plugin();

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // The record to hand to the host; destroy() through it deletes this object.
    const clap_plugin* clapPlugin() const { return &plugin_; }

    HostProxy& hostProxy() { return hostProxy_; }
    const HostProxy& hostProxy() const { return hostProxy_; }

    // Runs fn on the host's main thread: at once when already there, else it
    // is queued and the host is asked for a main-thread callback (any thread).
    void runOnMainThread(std::function<void()> fn);
    // Runs every queued callback, one at a time and outside the queue's lock,
    // so a callback may queue more (main thread). Called on another thread it
    // is the plug-in's own fault, logged as such; the trampolines that the
    // host calls on the wrong thread do not call it (the fault is the host's).
    void runCallbacksOnMainThread();

    bool isInitialized() const { return initialized_.load(); }
    bool isActive() const { return active_.load(); }
    bool isProcessing() const { return processing_.load(); }
    bool isBeingDestroyed() const { return beingDestroyed_.load(); }
    // The rate of the current activation, 0 while inactive.
    double sampleRate() const { return sampleRate_.load(); }

protected:
    // Which side of the host a call comes from: the audio side reports
    // without allocating, through the main thread.
    enum class Side { main, audio };

    // The object behind a record; null (reported on standard error) when the
    // record or its private data is null. Reports a call before init.
    static Plugin* from(const clap_plugin* plugin, bool requireInitialized = true, Side side = Side::main);

    // The texts an audio-side call reports with, whole, so that no text has
    // to be put together on the audio thread.
    struct AudioCallTexts {
        const char* beforeInit;   // "clap_plugin.<name>() was called before clap_plugin.init()"
        const char* wrongThread;  // "Host called the method <name>() on wrong thread! ..."
    };

    void ensureInitialized(const char* name);
    void ensureInitialized(const AudioCallTexts& texts);
    void ensureMainThread(const char* name);
    void ensureAudioThread(const AudioCallTexts& texts);
    void checkMainThread() const;
    // True when the host's complete thread-check says this is not its main thread.
    bool isOffTheMainThread() const;
    // Empties the callback queue without running anything; returns how many were in it.
    size_t dropQueuedCallbacks();

    // Lifetime.
    virtual bool init();
    virtual bool activate(double sampleRate, uint32_t minFrameCount, uint32_t maxFrameCount);
    virtual void deactivate();
    virtual bool startProcessing();
    virtual void stopProcessing();
    virtual clap_process_status process(const clap_process* process);
    virtual void reset();
    virtual void onMainThread();

    // The last step of destroy: deletes this object. A plug-in whose teardown
    // cannot run on the thread that called destroy may keep itself alive and
    // delete itself later on the right one; the host's record is never used
    // by the host again once destroy has returned.
    virtual void release();

    // Extension hooks: a table for an id the shell does not know.
    virtual const void* extension(const char* id);
    virtual bool enableDraftExtensions() const;

    virtual bool implementsLatency() const;
    virtual uint32_t latencyGet();

    virtual bool implementsTail() const;
    virtual uint32_t tailGet();

    virtual bool implementsRender() const;
    virtual bool renderHasHardRealtimeRequirement();
    virtual bool renderSetMode(clap_plugin_render_mode mode);

    virtual bool implementsThreadPool() const;
    virtual void threadPoolExec(uint32_t taskIndex);

    virtual bool implementsState() const;
    virtual bool stateSave(const clap_ostream* stream);
    virtual bool stateLoad(const clap_istream* stream);

    virtual bool implementsStateContext() const;
    virtual bool stateContextSave(const clap_ostream* stream, uint32_t contextType);
    virtual bool stateContextLoad(const clap_istream* stream, uint32_t contextType);

    virtual bool implementsPresetLoad() const;
    virtual bool presetLoadFromLocation(uint32_t locationKind, const char* location, const char* loadKey);

    virtual bool implementsTrackInfo() const;
    virtual void trackInfoChanged();

    virtual bool implementsAudioPorts() const;
    virtual uint32_t audioPortsCount(bool isInput);
    virtual bool audioPortsInfo(uint32_t index, bool isInput, clap_audio_port_info* info);

    virtual bool implementsAudioPortsConfig() const;
    virtual uint32_t audioPortsConfigCount();
    virtual bool audioPortsGetConfig(uint32_t index, clap_audio_ports_config* config);
    virtual bool audioPortsSetConfig(clap_id configId);

    virtual bool implementsAudioPortsActivation() const;
    virtual bool audioPortsActivationCanActivateWhileProcessing();
    virtual bool audioPortsActivationSetActive(bool isInput, uint32_t portIndex, bool isActive,
                                               uint32_t sampleSize);

    virtual bool implementsParams() const;
    virtual uint32_t paramsCount();
    virtual bool paramsInfo(uint32_t paramIndex, clap_param_info* info);
    virtual bool paramsValue(clap_id paramId, double* value);
    virtual bool paramsValueToText(clap_id paramId, double value, char* display, uint32_t size);
    virtual bool paramsTextToValue(clap_id paramId, const char* display, double* value);
    virtual void paramsFlush(const clap_input_events* in, const clap_output_events* out);
    // Parameter lookups; the defaults walk paramsInfo over every index.
    virtual int32_t getParamIndexForParamId(clap_id paramId);
    virtual bool isValidParamId(clap_id paramId);
    virtual bool getParamInfoForParamId(clap_id paramId, clap_param_info* info);

    virtual bool implementsParamIndication() const;
    virtual void paramIndicationSetMapping(clap_id paramId, bool hasMapping, const clap_color* color,
                                           const char* label, const char* description);
    virtual void paramIndicationSetAutomation(clap_id paramId, uint32_t automationState, const clap_color* color);

    virtual bool implementRemoteControls() const;
    virtual uint32_t remoteControlsPageCount();
    virtual bool remoteControlsPageGet(uint32_t pageIndex, clap_remote_controls_page* page);

    virtual bool implementsNotePorts() const;
    virtual uint32_t notePortsCount(bool isInput);
    virtual bool notePortsInfo(uint32_t index, bool isInput, clap_note_port_info* info);

    virtual bool implementsNoteName() const;
    virtual uint32_t noteNameCount();
    virtual bool noteNameGet(uint32_t index, clap_note_name* noteName);

    virtual bool implementsTimerSupport() const;
    virtual void onTimer(clap_id timerId);

    virtual bool implementsPosixFdSupport() const;
    virtual void onPosixFd(int fd, clap_posix_fd_flags_t flags);

    virtual bool implementsGui() const;
    virtual bool guiIsApiSupported(const char* api, bool isFloating);
    virtual bool guiGetPreferredApi(const char** api, bool* isFloating);
    virtual bool guiCreate(const char* api, bool isFloating);
    virtual void guiDestroy();
    virtual bool guiSetScale(double scale);
    virtual bool guiShow();
    virtual bool guiHide();
    virtual bool guiGetSize(uint32_t* width, uint32_t* height);
    virtual bool guiCanResize();
    virtual bool guiGetResizeHints(clap_gui_resize_hints_t* hints);
    virtual bool guiAdjustSize(uint32_t* width, uint32_t* height);
    virtual bool guiSetSize(uint32_t width, uint32_t height);
    virtual void guiSuggestTitle(const char* title);
    virtual bool guiSetParent(const clap_window* window);
    virtual bool guiSetTransient(const clap_window* window);

    virtual bool implementsContextMenu() const;
    virtual bool contextMenuPopulate(const clap_context_menu_target* target, const clap_context_menu_builder* builder);
    virtual bool contextMenuPerform(const clap_context_menu_target* target, clap_id actionId);

    virtual bool implementsResourceDirectory() const;
    virtual void resourceDirectorySetDirectory(const char* path, bool isShared);
    virtual void resourceDirectoryCollect(bool all);
    virtual uint32_t resourceDirectoryGetFilesCount();
    virtual int32_t resourceDirectoryGetFilePath(uint32_t index, char* path, uint32_t pathSize);

    virtual bool implementsVoiceInfo() const;
    virtual bool voiceInfoGet(clap_voice_info* info);

    // Sees every host-misbehaviour text just before it goes to the host log.
    virtual void logTee(clap_log_severity severity, const char* message);

private:
    struct Tables;
    friend struct Tables;

    // A host breach, once per kind: through logTee, then the host log,
    // severity 5. A text without numbers is its own kind; a text with numbers
    // names its kind by its fixed part, and is made only when it is reported.
    void logHostMisbehaving(const char* text);
    template <typename MakeText>
    void logHostMisbehaving(std::string_view kind, MakeText makeText);
    // Reports a text whose kind was new (main side).
    void emitHostMisbehaving(const std::string& text);
    // A host breach on the audio side, once per kind: a constant text, kept
    // for the main thread with a callback request; nothing is allocated.
    void deferHostMisbehaving(const char* text);
    // Emits what the audio side kept (main thread).
    void reportDeferred();

    const void* findExtension(const char* id);
    void deactivateWork();
    void guiDestroyWork();
    uint32_t checkedAudioPortsCount(bool isInput);
    uint32_t checkedParamsCount();
    uint32_t checkedNotePortsCount(bool isInput);
    uint32_t checkedNoteNameCount();

    HostProxy hostProxy_;
    clap_plugin plugin_;

    // Written on the host's audio or main thread and read on the other.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> processing_{false};
    std::atomic<bool> beingDestroyed_{false};
    // Inside the plug-in's own activate: a latency it announces there may be
    // asked for at once.
    std::atomic<bool> beingActivated_{false};
    std::atomic<double> sampleRate_{0.0};

    bool guiCreated_ = false;
    bool guiFloating_ = false;

    std::mutex callbackMutex_;
    std::deque<std::function<void()>> callbacks_;
};

// The builder record a context-menu populate call fills; its two functions
// reach the virtual operations below.
class ContextMenuBuilder {
public:
    ContextMenuBuilder();
    virtual ~ContextMenuBuilder() = default;

    ContextMenuBuilder(const ContextMenuBuilder&) = delete;
    ContextMenuBuilder& operator=(const ContextMenuBuilder&) = delete;

    const clap_context_menu_builder* builder() const { return &builder_; }

protected:
    virtual bool addItem(clap_context_menu_item_kind_t kind, const void* itemData) = 0;
    virtual bool supports(clap_context_menu_item_kind_t kind) const = 0;

private:
    clap_context_menu_builder builder_;
};

}  // namespace clap::checked
