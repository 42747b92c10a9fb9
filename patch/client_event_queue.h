#pragma once

// Patch::ClientEventQueue: carries parameter changes, audio levels, audio
// blocks, endpoint events and the processing load from whatever thread they
// arise on (often the audio thread) to the patch's views.
//
// Writers put small binary records into one lock-free ring; nothing on the
// writing side allocates, blocks or builds a value. A dispatch thread, when
// triggered, posts one drain to the GLib main loop; the drain runs on the
// message thread, turns every record into a client message and sends it
// through the patch (sendParameterChangeToViews, sendMessageToView,
// broadcastMessageToViews).
//
// Record payloads (after the ring's 32-bit length word), little-endian,
// float32 samples, texts as raw bytes with no terminator:
//   0 parameterChange  kind, f32 value, endpoint ID
//   1 audioLevels      kind, u16 view, u16 channels c, c x (f32 min, f32 max), reply type
//   2 audioBlock       kind, u16 view, u8 channels c, u16 frames f, c x f f32 (channel by channel), reply type
//   3 endpointEvent    kind, u16 view, u8 reply-type length L (0 = 256), L bytes, serialised value
//   4 cpuLevel         kind, f32 level
//
// Values are state, not events: when the views lag behind (a render faster
// than real time sets parameters every block), a drain sends only one value
// of each endpoint among the records it takes, where its last record stands,
// and that value is the parameter's value as it is then (setters on several
// threads may write their records in another order than they stored their
// values); every other record is sent as it is, in order. A parameter change
// that finds the ring full, or another writer in it, is not lost either: the
// next drain sends every parameter's current value, also when its budget
// leaves other records for later.
//
// No writer waits for another: a record that finds another writer inside the
// ring is dropped like one that finds the ring full.
//
// The drains of all queues in the process (one per patch, so one per editor)
// share one call on the main loop, a drain round, and one budget per round
// (drainLimits): a host with many editors open gets one bounded piece of work
// per main-loop dispatch, not one per editor. A round takes the queues in the
// order they asked; a queue whose drain the budget cut short goes to the back
// and resumes in the next round, so every queue gets its turn. A round asked
// for soon after the previous one runs at idle priority, behind input and
// redraws, so a stream of records cannot keep the main loop from painting.
//
// The ring is allocated at its full size when the queue is made, but nothing
// is accepted until the first prepare(): before a renderer is installed there
// is nobody to send to, and records written while a renderer is built are
// meant to be discarded at its install. prepare() only empties the ring (under
// the writers' flag), so writers on other threads never see memory go away.

#include "engine/cpu_monitor.h"
#include "engine/midi_message.h"
#include "kit/audio_block.h"
#include "kit/fifo.h"
#include "kit/message_loop.h"
#include "kit/threading.h"
#include "kit/value.h"
#include "patch/patch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

namespace trel
{

class Patch::ClientEventQueue
{
public:
    enum class RecordKind : uint8_t
    {
        parameterChange = 0,
        audioLevels     = 1,
        audioBlock      = 2,
        endpointEvent   = 3,
        cpuLevel        = 4
    };

    /// Bytes in the ring once prepared.
    static constexpr uint32_t capacity = 65536;

    /// Limits of the record fields: larger counts are refused by the writers.
    static constexpr uint32_t maxLevelChannels = 65535;
    static constexpr uint32_t maxBlockChannels = 255;
    static constexpr uint32_t maxBlockFrames = 65535;
    /// Reply types of endpoint events carry a one-byte length where 0 stands
    /// for 256, so they must hold 1 to 256 bytes.
    static constexpr size_t maxEventReplyTypeLength = 256;

    explicit ClientEventQueue (Patch&);
    ~ClientEventQueue();

    ClientEventQueue (const ClientEventQueue&) = delete;
    ClientEventQueue& operator= (const ClientEventQueue&) = delete;

    //==============================================================================
    /// Message thread, while processing is suspended, at each install of a
    /// playable renderer: sets the load monitor's sample rate, drops every
    /// queued record, and (re)starts the dispatch with a fresh drain; while the
    /// patch has no active view the dispatch thread waits for the first one.
    void prepare (double sampleRate);

    /// Message thread, when a view becomes active: starts the dispatch that
    /// prepare() left for the first view, after dropping the records written
    /// while there was none. Does nothing when it runs already or the queue is
    /// not prepared.
    void startDispatchForViews();

    /// Message thread: empties the drain holder (so a drain already posted does
    /// nothing) and stops the dispatch thread. Records written afterwards stay
    /// queued until the next prepare().
    void stopDispatch();

    /// Wakes the dispatch thread. Lock-free and allocation-free (audio thread).
    /// Several triggers before it runs give one run.
    void triggerDispatch() noexcept;

    /// True once the dispatch thread has handled every trigger made so far.
    bool isDispatchIdle() const noexcept   { return dispatchThread.isIdle(); }

    /// The end of an audio block: when a writer has set recordsPending since the
    /// last call, clears it and wakes the dispatch thread. Lock-free.
    void triggerDispatchIfRecordsPending() noexcept;

    //==============================================================================
    // Writers. Each returns true when its record went into the ring; a record
    // that does not fit (queue full, not yet prepared, or too large for the
    // ring) or whose fields are out of range is dropped. None of them allocate,
    // block or throw, so all may be called on the audio thread, except the
    // ValueView overload of postEndpointEvent (it serialises the value).

    /// parameterChange, then an immediate triggerDispatch() (the parameter's
    /// setter wants its "param_value" out without waiting for a block end).
    bool postParameterChange (std::string_view endpointID, float value) noexcept;

    /// audioLevels from a level monitor's buffer: frame 0 of each channel holds
    /// its minimum and frame 1 its maximum. Sets recordsPending.
    bool postAudioLevels (uint16_t viewNumber, std::string_view replyType,
                          kit::buffer::ChannelArrayView<const float> minAndMax) noexcept;

    /// audioBlock with every channel and frame of the buffer. Sets recordsPending.
    bool postAudioFullData (const PatchView& view, std::string_view replyType,
                            kit::buffer::ChannelArrayView<const float> samples) noexcept;
    bool postAudioBlock (uint16_t viewNumber, std::string_view replyType,
                         kit::buffer::ChannelArrayView<const float> samples) noexcept;

    /// endpointEvent carrying a value already in the binary value form. The
    /// reply type must hold 1 to 256 bytes. Sets recordsPending.
    bool postEndpointEvent (uint16_t viewNumber, std::string_view replyType,
                            std::span<const uint8_t> serialisedValue) noexcept;

    /// The same for a value, serialised here (allocates: not for the audio thread).
    bool postEndpointEvent (uint16_t viewNumber, std::string_view replyType,
                            const kit::value::ValueView& value);

    /// The MIDI echo: stores the packed short message in midiEchoMessage and
    /// writes its serialised bytes as an endpointEvent. Audio thread.
    bool postMIDIEcho (uint16_t viewNumber, std::string_view replyType, int32_t packedMessage) noexcept;

    /// cpuLevel (what cpuMonitor.onCPULevel does). Sets recordsPending.
    bool postCPULevel (float level) noexcept;

    /// Writes a payload exactly as given (its first byte is taken as the kind).
    /// For tests and tools that need records the writers above never make.
    bool postRawRecord (std::span<const uint8_t> payload) noexcept;

    //==============================================================================
    /// True once prepare() has run: before that every record is refused.
    bool isPrepared() const noexcept     { return prepared.load (std::memory_order_acquire); }

    /// The record ring, for inspection by tests and diagnostics.
    const kit::fifo::VariableSizeFIFO& getRecords() const noexcept   { return records; }

    //==============================================================================
    /// How much one drain round may do, for all queues together, before it
    /// leaves the rest to the next round: a number of messages sent, and a time
    /// after which it stops once the message in hand is out (every queue's
    /// drain sends at least one). A round asked for within `busyInterval` of
    /// the previous round's end waits behind the main loop's input and
    /// redraws. Process-wide; message thread (tests lower or raise them).
    struct DrainLimits
    {
        uint32_t maxMessages = 128;
        std::chrono::microseconds maxTime { 4000 };
        std::chrono::microseconds busyInterval { 10000 };
    };

    static DrainLimits drainLimits;

    //==============================================================================
    Patch& patch;

    /// The pre-serialised "Message" object of the MIDI echo (audio thread only).
    MIDIEvents::SerialisedShortMIDIMessage midiEchoMessage;

    /// Set by the writers of kinds 1 to 4 (also when their record was dropped);
    /// cleared at the end of each audio block, which then wakes the dispatch.
    std::atomic<bool> recordsPending { false };

    /// The patch's processing-load monitor; its reports become cpuLevel records.
    CPUMonitor cpuMonitor;

private:
    kit::fifo::VariableSizeFIFO records { capacity };
    std::atomic<bool> prepared { false };

    kit::threading::TaskThread dispatchThread;
    // Between prepare() and stopDispatch() (message thread only).
    bool dispatchWanted = false;
    kit::threading::ThreadSafeFunctor<void()> dispatchCallback;
    // Set when a drain has been posted and not yet started, so that a burst of
    // triggers leaves one drain on the main loop, not a pile of them.
    std::atomic<bool> drainPosted { false };

    // Set when a parameterChange record did not fit: the views may be missing
    // a value, so the next drain resends all of them.
    std::atomic<bool> parameterChangesDropped { false };

    // Per drain: the index of the newest parameterChange record of each
    // endpoint among the records taken (the IDs point into the ring).
    std::unordered_map<std::string_view, uint32_t> newestParameterRecord;

    template <typename Writer>
    bool write (uint64_t payloadSize, Writer&&) noexcept;

    void dispatch();
    void drain();

    class DrainRound;
    friend class DrainRound;
    void handleRecord (const uint8_t* data, uint32_t size);
    void sendAllCurrentParameterValues();
    PatchView* findView (uint16_t viewNumber) const;
};

} // namespace trel
