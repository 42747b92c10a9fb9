#pragma once

// ClapProcessorWrapper: the CLAP plug-in object of veltane-clap. It owns one
// JUCE audio processor made by createPluginFilter() and answers the checked
// CLAP tables of clap::checked::Plugin with it: lifecycle, the audio callback
// with its events and transport, ports, latency, tail, render mode, track
// info, parameters, state, the pumping of JUCE's event loop from the host's
// timer and file-descriptor callbacks, and the processor's editor inside the
// host's X11 window.
//
// Definitions are split by topic:
//   clap/clap_processor_wrapper.cpp          construction, destruction,
//                                             lifecycle, ports, event loop
//   clap/clap_processor_wrapper_process.cpp  the process call and its events
//   clap/clap_processor_wrapper_params.cpp   parameters, the queue towards the
//                                             host, change notices and state
//   clap/clap_processor_wrapper_gui.cpp      the gui extension and the editor's
//                                             carrier component
//
// Threads. Construction, destruction, init, activate, deactivate, the
// extension queries, state, timer and fd callbacks run on the host's main
// thread, which is JUCE's message thread; each of those that may run JUCE's
// messages or a toolkit's code holds a clap_wrapper::HostCall, so that it
// leaves no X event of ours behind (clap/juce_event_loop.h). process,
// start/stop_processing, reset and (while active) params.flush run on the
// audio thread. The queue
// towards the host has writers on the threads where the editor or the patch
// change a value (serialised by a flag that a value change only tries, never
// waits for; one that finds it taken leaves the host owed every current value)
// and one reader, the thread that runs process or flush, which tells the host
// each parameter's value as it is after the host's own changes of that call.

#include "clap/checked/plugin.h"
#include "clap/clap_processor_extensions.h"
#include "clap/juce_gui_lifetime.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

class ClapProcessorWrapper : public clap::checked::Plugin,
                             public juce::AudioProcessorListener,
                             public juce::AudioPlayHead,
                             public juce::LinuxEventLoopInternal::Listener
{
public:
    /// The one descriptor of veltane-clap.
    static const clap_plugin_descriptor_t desc;

    /// Takes ownership of the processor. Main thread.
    ClapProcessorWrapper (const clap_host_t*, std::unique_ptr<juce::AudioProcessor>);
    ~ClapProcessorWrapper() override;

    /// One entry per CLAP parameter id; its address is the parameter's cookie.
    struct JUCEParameterVariant
    {
        juce::AudioProcessorParameter* processorParam = nullptr;
        juce::RangedAudioParameter* rangedParameter = nullptr;
    };

    /// A record of the queue towards the host. Trivial on purpose: the queue's
    /// records are left unwritten until a change is queued in them, so that
    /// the memory of records never used is never touched.
    struct ParamQueueRecord
    {
        uint32_t type;   // CLAP_EVENT_PARAM_VALUE, _GESTURE_BEGIN or _GESTURE_END
        uint32_t flags;
        uint32_t id;
        float value;
    };

    static constexpr int paramQueueCapacity = 65536;

    /// The highest sample rate activate accepts: the tape processor's own.
    static constexpr double maximumSampleRate = 192000.0;

    /// CLAP id of a parameter ID text: JUCE's String::hashCode of it (h = h * 31
    /// + code point, wrapping in 32 bits).
    static uint32_t clapIdForParameterID (const juce::String&);

    /// The ID text hosts know a processor parameter by.
    static juce::String getParameterIDText (const juce::AudioProcessorParameter&);

    //==============================================================================
    // juce::LinuxEventLoopInternal::Listener
    void fdCallbacksChanged() override;

    // juce::AudioProcessorListener (any thread)
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;

    // juce::AudioPlayHead (audio thread, inside processBlock)
    juce::Optional<juce::AudioPlayHead::PositionInfo> getPosition() const override;

    /// Carries the processor's editor into the host's window (declared in
    /// clap/editor_wrapper_component.h).
    class EditorWrapperComponent;

    /// The gui scale is kept only inside these bounds, after a host value above
    /// 50 has been read as a percentage: nothing else is a display's scale, and
    /// a factor outside them would ask the host for an empty or a giant window.
    static constexpr float minimumGuiScale = 0.25f;
    static constexpr float maximumGuiScale = 8.0f;

    /// Main thread: completes every destroy that came from another thread
    /// with the editor open and still waits for the main thread (the library's
    /// deinit calls it, after which nothing of ours runs there again).
    static void finishDeferredDestroys() noexcept;

private:
    //==============================================================================
    // clap::checked::Plugin, reached through the checked tables.
    bool init() noexcept override;
    bool activate (double sampleRate, uint32_t minFrames, uint32_t maxFrames) noexcept override;
    void deactivate() noexcept override;
    bool startProcessing() noexcept override;
    void stopProcessing() noexcept override;
    clap_process_status process (const clap_process_t*) noexcept override;
    void reset() noexcept override;
    void onMainThread() noexcept override;
    void release() noexcept override;

    bool implementsLatency() const noexcept override  { return true; }
    uint32_t latencyGet() noexcept override;
    bool implementsTail() const noexcept override     { return true; }
    uint32_t tailGet() noexcept override;
    bool implementsRender() const noexcept override   { return true; }
    bool renderSetMode (clap_plugin_render_mode) noexcept override;

    bool implementsState() const noexcept override    { return true; }
    bool stateSave (const clap_ostream_t*) noexcept override;
    bool stateLoad (const clap_istream_t*) noexcept override;

    bool implementsTrackInfo() const noexcept override { return true; }
    void trackInfoChanged() noexcept override;

    bool implementsAudioPorts() const noexcept override { return true; }
    uint32_t audioPortsCount (bool isInput) noexcept override;
    bool audioPortsInfo (uint32_t index, bool isInput, clap_audio_port_info_t*) noexcept override;

    bool implementsParams() const noexcept override   { return true; }
    uint32_t paramsCount() noexcept override;
    bool paramsInfo (uint32_t paramIndex, clap_param_info_t*) noexcept override;
    bool paramsValue (clap_id, double*) noexcept override;
    bool paramsValueToText (clap_id, double value, char* display, uint32_t size) noexcept override;
    bool paramsTextToValue (clap_id, const char* display, double* value) noexcept override;
    void paramsFlush (const clap_input_events_t*, const clap_output_events_t*) noexcept override;
    bool isValidParamId (clap_id) noexcept override;

    bool implementsNotePorts() const noexcept override { return true; }
    uint32_t notePortsCount (bool isInput) noexcept override;
    bool notePortsInfo (uint32_t index, bool isInput, clap_note_port_info_t*) noexcept override;

    bool implementsNoteName() const noexcept override  { return true; }
    uint32_t noteNameCount() noexcept override;
    bool noteNameGet (uint32_t index, clap_note_name_t*) noexcept override;

    bool implementsTimerSupport() const noexcept override { return true; }
    void onTimer (clap_id) noexcept override;
    bool implementsPosixFdSupport() const noexcept override { return true; }
    void onPosixFd (int fd, clap_posix_fd_flags_t) noexcept override;

    // The gui: only embedded X11 windows; the editor lives in an
    // EditorWrapperComponent between gui.create and gui.destroy.
    bool implementsGui() const noexcept override;
    bool guiIsApiSupported (const char* api, bool isFloating) noexcept override;
    bool guiCreate (const char* api, bool isFloating) noexcept override;
    void guiDestroy() noexcept override;
    bool guiSetScale (double scale) noexcept override;
    bool guiShow() noexcept override;
    bool guiGetSize (uint32_t* width, uint32_t* height) noexcept override;
    bool guiCanResize() noexcept override;
    bool guiAdjustSize (uint32_t* width, uint32_t* height) noexcept override;
    bool guiSetSize (uint32_t width, uint32_t height) noexcept override;
    bool guiSetParent (const clap_window_t*) noexcept override;

    /// Puts the carrier component on the desktop inside the host's window.
    bool guiX11Attach (clap_xwnd window);

    //==============================================================================
    // Members in construction order; they are destroyed in reverse, after the
    // destructor body has detached the wrapper from the processor.
    // JUCE's GUI side, for as long as the instance lives: outlives every
    // other member, and as the last instance goes, JUCE's GUI side shuts down
    // with JUCE's timer thread ended first without a time limit.
    const clap_wrapper::JuceGui juceGui;
    std::unique_ptr<juce::AudioProcessor> processor;
    clap_processor_extensions::clap_properties* processorProperties = nullptr;
    std::vector<int> registeredFds;
    clap_id hostTimerId = CLAP_INVALID_ID;
    bool timerRegistered = false;

    // The thread applying a change that came from the host, if any: listener
    // calls on that thread are the host's own change and are not sent back.
    std::atomic<std::thread::id> hostChangeThread {};

    juce::MidiBuffer midiBuffer;
    // The bytes reserved in it at activation: note and MIDI events that would
    // not fit are dropped rather than grow it on the audio thread.
    static constexpr size_t midiBufferBytes = 2048;

    // Whether the processor takes notes, as the host was last told by the
    // note-port count (main thread): events for a port the host was told of
    // none are not put into the MIDI buffer, however many come.
    std::atomic<bool> takesNotes { false };
    void updateTakesNotes() noexcept;
    /// Audio thread: whether a MIDI message of this size goes into the buffer.
    bool canTakeMidi (size_t messageBytes) noexcept;

    // The gui (main thread). The carrier is destroyed before the processor.
    std::unique_ptr<EditorWrapperComponent> editorWrapper;
    bool guiParented = false;
    float guiScale = 1.0f;

    // State: serialises save and load; the chunk is empty between calls.
    juce::CriticalSection stateLock;
    juce::MemoryBlock stateChunk;
    juce::MemoryBlock lastStateGiven;
    std::atomic<uint32_t> stateInstalls { 0 };

    // What the host knows of the state apart from the parameter values: the
    // stored part (storedPartOfState) of the state it last saved or loaded, or
    // that it was last told had changed. Under the state lock.
    juce::MemoryBlock storedPartKnownToHost;
    // Set by a change notice; the main thread then compares (any thread).
    std::atomic<bool> storedStateCheckDue { false };
    // Main thread: a load is applying the host's state.
    bool applyingHostState = false;

    // The queue towards the host. Its records are allocated, not written:
    // most instances queue a few hundred changes in their life, and a zeroed
    // megabyte each would be page-faulted in for every instance a host keeps.
    juce::AbstractFifo paramQueue { paramQueueCapacity };
    std::unique_ptr<std::array<ParamQueueRecord, paramQueueCapacity>> paramQueueRecords;
    std::atomic_flag paramQueueWriter = ATOMIC_FLAG_INIT;
    // Set when a value change found the queue being written and was not queued.
    std::atomic<bool> hostOwedCurrentValues { false };

    // Parameters, fixed at construction.
    std::unordered_map<uint32_t, JUCEParameterVariant> paramsById;
    std::unordered_map<const juce::AudioProcessorParameter*, uint32_t> idsByParam;
    std::vector<uint32_t> paramIdsInOrder;   // distinct ids, in the processor's order
    std::vector<const JUCEParameterVariant*> cookiesInOrder;   // the entries' addresses, sorted

    // Audio thread only: the channel tables of one process call and its transport.
    std::array<float*, 128> channels32 {};
    const clap_event_transport_t* transport = nullptr;

    // Set at activation (main thread), read by process: the most frames a block
    // may bring, and copies for input channels that have no output channel of
    // their own (the processor works in place, and the host's inputs are
    // read-only), one run of maxFramesCount samples per channel.
    uint32_t maxFramesCount = 0;
    std::unique_ptr<float[]> inputCopies;
    uint32_t inputCopyChannels = 0;

    // Host faults seen in calls that must neither block nor allocate (process,
    // flush): each kind is noted once per instance with an atomic bit and a
    // callback request, and written to the host's log on the main thread.
    enum class HostFault : uint32_t
    {
        nullProcess,
        nullAudioBuffers,
        missingChannelData,
        tooManyFrames,
        missingEventList,
        nullEvent,
        shortEvent,
        unknownParameter,
        nonFiniteValue,
        noteOutOfRange,
        badSysex,
        tooManyMidiEvents,
        count
    };

    std::atomic<uint32_t> hostFaultsSeen { 0 };       // by this instance: each kind is reported once
    std::atomic<uint32_t> hostFaultsToReport { 0 };   // not yet logged

    void noteHostFault (HostFault) noexcept;
    /// Main thread: logs every fault noted since the last report.
    void reportHostFaults() noexcept;
    static const char* getHostFaultText (HostFault) noexcept;

    /// True on JUCE's message thread, the host's main thread. Calls that would
    /// need JUCE's message-manager lock anywhere else are refused: taking it
    /// there waits for the main thread, which may be waiting for this call.
    static bool isOnMessageThread() noexcept;

    //==============================================================================
    void buildParameterMaps();
    uint32_t clapIdFromParameterIndex (int index) const;
    const JUCEParameterVariant* findVariantByParamId (uint32_t id) const;

    void handleEvent (const clap_event_header_t*, uint32_t offset) noexcept;
    void handleParameterChangeEvent (const clap_event_param_value_t&) noexcept;
    const JUCEParameterVariant* findVariantByCookie (const void*) const noexcept;
    /// True when the host's input list has both of its functions; notes the
    /// fault otherwise.
    bool isUsableEventList (const clap_input_events_t*) noexcept;
    void pushUIQueueToOutputEvents (const clap_output_events_t*) noexcept;
    void queueForHost (uint32_t type, uint32_t id, float value) noexcept;
    void requestHostFlush() noexcept;
    bool isHostChangeOnThisThread() const noexcept;

    void unregisterFds();

    /// destroy came from another thread than the main thread while the editor
    /// exists: leaves the teardown (GTK and WebKit among it) to the main
    /// thread, see finishDeferredDestroys.
    void finishDestroyOnMessageThread() noexcept;

    /// Main thread: the teardown of an instance whose destroy came from
    /// another thread, unless it has run already.
    static void completeDeferredDestroy (std::atomic<ClapProcessorWrapper*>&) noexcept;

    /// UTF-8 text into a fixed host buffer of destSize bytes, cut at a character
    /// boundary when it does not fit, always terminated.
    static void copyToHostBuffer (const juce::String&, char* dest, size_t destSize);
    enum class StateApplication { applied, refused, notDelivered };
    StateApplication applyState (const void* data, size_t size);

    /// Main thread: the host's log hears once per instance that a state the
    /// host loaded could not be read, so that a user can learn why the
    /// plug-in's settings are not those of the project.
    void reportUnreadableState() noexcept;
    bool unreadableStateReported = false;

    /// The processor's state as a save would write it now, without the
    /// parameter values (they reach the host as parameter events).
    juce::MemoryBlock storedPartOfState() const;
    static juce::MemoryBlock storedPartOf (const juce::MemoryBlock& blob);

    /// Main thread: when a change notice came in, marks the host's state dirty
    /// if the stored part now differs from what the host knows.
    void markDirtyIfStoredStateChanged() noexcept;

    JUCE_DECLARE_NON_COPYABLE (ClapProcessorWrapper)
};
