#pragma once

// A CLAP host for the tests: loads a plug-in library with dlopen, finds
// clap_entry, and offers the host extensions a desktop host offers (log,
// thread-check, timer-support, posix-fd-support, params, state, latency,
// track-info, gui), recording what the plug-in asks of them, and a context
// menu that a test scripts. Its main thread is the
// thread that made it; the "audio thread" is whichever thread is inside one of
// the audio calls made through AudioScope.

#include "clap/abi/all.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clap_test
{

/// The loaded library; dlclose at destruction.
class PluginLibrary
{
public:
    explicit PluginLibrary (const std::string& path);
    ~PluginLibrary();

    PluginLibrary (const PluginLibrary&) = delete;
    PluginLibrary& operator= (const PluginLibrary&) = delete;

    const clap_plugin_entry_t* entry() const { return entry_; }
    const clap_plugin_factory_t* factory() const { return factory_; }
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
    std::string error_;
};

/// The process-wide instance of the built plug-in, loaded once per test program
/// (as hosts do: one dlopen, many instances).
PluginLibrary& builtPlugin();

class TestHost
{
public:
    TestHost();
    ~TestHost();

    TestHost (const TestHost&) = delete;
    TestHost& operator= (const TestHost&) = delete;

    const clap_host_t* host() const { return &host_; }

    struct LogLine { clap_log_severity severity; std::string text; };

    /// Everything logged so far.
    std::vector<LogLine> logLines() const;

    /// The lines logged so far with exactly this text.
    std::vector<LogLine> logLinesWith (const std::string& text) const;

    /// The host's main-thread functions (timer and descriptor support) the
    /// plug-in called on another thread than the host's main thread, by name.
    std::vector<std::string> offMainThreadCalls() const;

    // What the plug-in registered and asked for.
    std::map<int, clap_posix_fd_flags_t> fds() const;
    std::vector<std::pair<clap_id, uint32_t>> timers() const;   // id, period
    int requestFlushCount() const    { return requestFlushes_.load(); }
    int markDirtyCount() const       { return markDirty_.load(); }
    int requestCallbackCount() const { return requestCallbacks_.load(); }
    /// True once after request_callback, as a host's loop that answers it sees.
    bool takeCallbackRequest()       { return callbackRequested_.exchange (false); }
    std::vector<clap_param_rescan_flags> rescans() const;
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests() const;   // width, height

    /// The host's context menu. Offered only when set before the plug-in's
    /// init (that is when a plug-in looks for host extensions); `populate`
    /// fills the builder for a target, `canPopup` answers can_popup, and
    /// `partial` leaves the popup function out of the extension.
    struct ContextMenu
    {
        std::function<void (const clap_context_menu_target_t&, const clap_context_menu_builder_t*)> populate;
        bool canPopup = true;
        bool partial = false;
    };

    void offerContextMenu (ContextMenu);

    /// What the plug-in asked of the context menu: populate (target only),
    /// perform (target and action id) and popup (target, screen, x, y).
    struct MenuCall
    {
        clap_context_menu_target_t target;
        clap_id actionId;
        int32_t screen, x, y;
    };

    std::vector<MenuCall> menuPopulates() const;
    std::vector<MenuCall> menuPerforms() const;
    std::vector<MenuCall> menuPopups() const;

    /// Marks the calling thread as the audio thread for the scope's life.
    struct AudioScope
    {
        AudioScope();
        ~AudioScope();
    };

    /// Runs the host's main loop for a while on the calling (main) thread, as a
    /// desktop host does: poll on the registered descriptors with the flags the
    /// plug-in asked for, on_fd for each ready one, on_timer when a timer is
    /// due, on_main_thread when asked for. Returns the number of on_fd calls.
    /// `afterEachCall`, when set, runs as each of those calls has returned,
    /// with the call's name.
    int runMainLoop (const clap_plugin_t*, int milliseconds,
                     const std::function<void (const char* call)>& afterEachCall = {});

    /// The longest single plug-in call runMainLoop made since the last reset.
    std::chrono::nanoseconds longestMainLoopCall() const { return longestCall_; }
    void resetLongestMainLoopCall() { longestCall_ = {}; }

private:
    clap_host_t host_ {};
    const std::thread::id mainThread_ = std::this_thread::get_id();

    mutable std::mutex lock_;
    std::vector<LogLine> log_;
    std::vector<std::string> offMainThreadCalls_;
    std::map<int, clap_posix_fd_flags_t> fds_;
    std::vector<std::pair<clap_id, uint32_t>> timers_;
    std::vector<clap_param_rescan_flags> rescans_;
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests_;
    std::optional<ContextMenu> contextMenu_;
    std::vector<MenuCall> menuPopulates_, menuPerforms_, menuPopups_;
    clap_id nextTimerId_ = 1;
    std::chrono::nanoseconds longestCall_ {};

    std::atomic<int> requestFlushes_ { 0 }, markDirty_ { 0 }, requestCallbacks_ { 0 };
    std::atomic<bool> callbackRequested_ { false };

    void noteMainThreadCall (const char* name);

    static TestHost& self (const clap_host_t*);
    static const void* getExtension (const clap_host_t*, const char* id);
};

//==============================================================================
/// An output stream over a byte vector. Each write takes at most `chunk` bytes
/// (0: everything offered); a failing stream answers -1, a stuck one 0.
struct MemoryOutStream
{
    MemoryOutStream();

    std::vector<uint8_t> bytes;
    uint64_t chunk = 0;
    bool failWithNegative = false;
    bool acceptNothing = false;
    int calls = 0;

    const clap_ostream_t* stream() const { return &stream_; }

private:
    clap_ostream_t stream_ {};
};

/// An input stream over a byte vector, giving at most `chunk` bytes per read
/// (0: as much as asked); with failAfter >= 0 the first read that starts at or
/// beyond that many bytes answers -1. Every answer is kept in `results`.
struct MemoryInStream
{
    explicit MemoryInStream (std::vector<uint8_t> data);

    std::vector<uint8_t> bytes;
    size_t position = 0;
    uint64_t chunk = 0;
    int64_t failAfter = -1;
    std::vector<int64_t> results;

    const clap_istream_t* stream() const { return &stream_; }

private:
    clap_istream_t stream_ {};
};

/// The poll set for descriptors registered with these flags, and the flags an
/// on_fd call reports for what poll returned.
std::vector<pollfd> pollSetFor (const std::map<int, clap_posix_fd_flags_t>& fds);
clap_posix_fd_flags_t fdFlagsFor (short revents);

/// A process call on one input and one output port, with no transport.
clap_process_t processRecord (const clap_audio_buffer_t& in, clap_audio_buffer_t& out, uint32_t frames);

/// A whole parameter-value event for every note, port, channel and key.
clap_event_param_value_t paramValueEvent (uint32_t time, clap_id id, double value, void* cookie = nullptr);

//==============================================================================
/// Events a process call gives to the plug-in, in time order.
class InputEvents
{
public:
    InputEvents();

    void addParamValue (uint32_t time, clap_id id, double value, void* cookie = nullptr);
    /// A note on or off (type) on port 0, for any note id.
    void addNote (uint32_t time, uint16_t type, int16_t channel, int16_t key, double velocity);
    /// A three-byte MIDI message on port 0.
    void addMidi (uint32_t time, uint8_t status, uint8_t data1, uint8_t data2);
    void addRaw (const clap_event_header_t&);
    void clear() { offsets_.clear(); storage_.clear(); }

    const clap_input_events_t* list() const { return &list_; }

private:
    std::vector<size_t> offsets_;
    std::vector<uint8_t> storage_;
    clap_input_events_t list_ {};
};

/// Events a process call receives from the plug-in, copied as pushed.
class OutputEvents
{
public:
    OutputEvents();

    struct Event
    {
        clap_event_header_t header;
        clap_id paramId;
        double value;            // parameter values only
        int32_t noteId;
        int16_t portIndex, channel, key;
    };

    std::vector<Event> events;
    const clap_output_events_t* list() const { return &list_; }

private:
    clap_output_events_t list_ {};
};

/// One plug-in instance, made through the factory (or given, already created)
/// and initialised; destroyed with it.
struct Instance
{
    Instance (TestHost&, const char* pluginId = nullptr);
    Instance (TestHost&, const clap_plugin_t* created);
    ~Instance();

    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    template <typename Ext>
    const Ext* extension (const char* id) const
    {
        return static_cast<const Ext*> (plugin->get_extension (plugin, id));
    }

    bool activate (double rate = 44100.0, uint32_t minFrames = 32, uint32_t maxFrames = 512);
    void deactivate();

    /// Processes one stereo block in separate input and output buffers (or in
    /// place when inPlace is set, with `left`/`right` as the shared memory).
    clap_process_status process (float* inL, float* inR, float* outL, float* outR, uint32_t frames,
                                 const InputEvents* in = nullptr, OutputEvents* out = nullptr);

    bool save (std::vector<uint8_t>& blob);
    bool load (const std::vector<uint8_t>& blob);

    double paramValue (clap_id) const;

    TestHost& host;
    const clap_plugin_t* plugin = nullptr;
    bool active = false, started = false;

private:
    void init();
};

/// CLAP id of a parameter, the way the plug-in computes it from the ID text.
uint32_t clapId (const char* parameterID);

} // namespace clap_test
