#pragma once

// AudioMIDIPerformer: the bridge between a host's audio thread and one performer
// of a loaded program.
//
// A renderer build makes one through its Builder, which attaches host channels
// to the program's stream endpoints (input copies run before each advance,
// output copies and the clear action after it), registers MIDI endpoints and
// output event forwarding. Once createPerformerInstance has made the performer,
// process() runs host blocks through it in pieces of at most maxBlockSize
// frames, applying queued events and values before each piece.
//
// Threads:
//  - process / processWithTimeStampedMIDI: the audio thread only. They allocate
//    nothing, never wait and never throw; a failure inside the performer is
//    caught, written to standard error and reported as false.
//  - postEvent / postValue: any thread, also while process runs. A full input
//    queue is retried every 1 ms until the timeout; the audio thread never waits.
//    Conversions that need the shared conversion area (values not exactly of the
//    endpoint's type) must not run on two threads at once.
//  - postNewestValue: any thread, the audio thread included, for parameters.
//    Each value carries a sequence number, and the audio thread applies none
//    older than the newest it has applied for that endpoint, so setters on
//    several threads need no order among themselves. A value that cannot be
//    queued at once (queue full, or another writer inside it) waits in a
//    per-endpoint slot (newest wins) that the audio thread looks at before each
//    advance, after the queue. Nothing on this path waits for another thread.
//  - drainOutputEvents: one consumer thread at a time.
//
// Input queue record payload: u32 handle, u32 word (the type index for an event,
// framesToReachValue | 0x80000000 for a value), then the data bytes. A record
// of postNewestValue has 0x40000000 set in its word (so its frames count has
// 30 bits) and carries u32 sequence and u32 slot index before the data.
// Output queue record payload: u32 handle, u32 type index, u64 absolute frame,
// then the data bytes. Fields are native (little-endian) and not aligned.

#include "engine/endpoint_coercion.h"
#include "engine/endpoint_details.h"
#include "engine/engine.h"
#include "kit/audio_block.h"
#include "kit/fifo.h"
#include "kit/value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trel
{

/// Whether sequence number a comes after b, counting across the wrap of 32
/// bits. The values of one endpoint carry such numbers (postNewestValue).
constexpr bool isNewerSequence (uint32_t a, uint32_t b) noexcept
{
    return static_cast<int32_t> (a - b) > 0;
}

/// The next number of a sequence counter that several threads share; it
/// counts up from 1 and skips 0 as it wraps, since 0 stands for "no value".
inline uint32_t takeNextSequence (std::atomic<uint32_t>& counter) noexcept
{
    auto sequence = counter.fetch_add (1, std::memory_order_relaxed) + 1;

    if (sequence == 0)
        sequence = counter.fetch_add (1, std::memory_order_relaxed) + 1;

    return sequence;
}

class AudioMIDIPerformer
{
public:
    using Block             = kit::audio::AudioMIDIBlockDispatcher::Block;
    using MIDIMessage       = kit::audio::AudioMIDIBlockDispatcher::MIDIMessage;
    using MIDIOutputHandler = kit::audio::AudioMIDIBlockDispatcher::MIDIOutputHandler;

    /// Receives every block of stream frames that a copy function moves, on the
    /// audio thread, as interleaved frames (stride = channel count).
    struct AudioDataListener
    {
        virtual ~AudioDataListener() = default;
        virtual void process (const kit::buffer::InterleavedView<float>&) = 0;
        virtual void process (const kit::buffer::InterleavedView<double>&) = 0;
    };

    class Builder;

    /// Frames the scratch buffers are sized for, and the largest piece handed to
    /// a performer.
    static constexpr uint32_t maxFramesPerPiece = 512;
    /// Bytes of each of the two record queues.
    static constexpr uint32_t queueCapacity = 65536;

    explicit AudioMIDIPerformer (Engine);
    ~AudioMIDIPerformer();

    AudioMIDIPerformer (const AudioMIDIPerformer&) = delete;
    AudioMIDIPerformer& operator= (const AudioMIDIPerformer&) = delete;

    //==============================================================================
    /// Creates the performer when the engine is linked (else leaves none) and sets
    /// maxBlockSize. Exceptions from the engine pass through.
    void createPerformerInstance();

    /// Runs one block on the audio thread. False when there is no performer or an
    /// exception was caught (a split block stops at the failing piece).
    bool process (const Block&) noexcept;

    /// Cuts a block at the frames of its MIDI messages (non-decreasing; frame i
    /// belongs to message i) and processes each piece with its messages at its
    /// start. Messages at frames before 0 go with the first piece; messages at or
    /// beyond the block's end are dropped. The handler sees frames counted from
    /// the start of the whole block. False when a piece failed.
    bool processWithTimeStampedMIDI (kit::buffer::ChannelArrayView<const float> input,
                                     kit::buffer::ChannelArrayView<float> output,
                                     const MIDIMessage* messages, const int32_t* frames, uint32_t numMessages,
                                     const MIDIOutputHandler& midiOutputHandler) noexcept;

    /// Queues an event for an input event endpoint; any thread. False when the
    /// value does not convert to one of the endpoint's types, or the queue stayed
    /// full for longer than timeoutMs (0: one try, no wait).
    bool postEvent (EndpointHandle, const kit::value::ValueView&, uint32_t timeoutMs);

    /// Queues a value for an input value endpoint, reached over framesToReachValue
    /// frames; any thread. Failure as for postEvent.
    bool postValue (EndpointHandle, const kit::value::ValueView&, uint32_t framesToReachValue, uint32_t timeoutMs);

    /// Queues the newest value of a parameter-like input event or value endpoint,
    /// one whose earlier values may be merged into a later one; any thread, the
    /// audio thread included. `sequence` orders the values of one endpoint (it
    /// counts up from 1, wrapping past 0, which is never used): the performer
    /// applies no value older than one it has already applied, so callers on
    /// several threads may post in any order and the newest still ends up in
    /// the performer. Such a value is never refused for want of room and never
    /// waits: when it cannot go into the queue at once (full, or another writer
    /// is in it), it waits in the endpoint's own slot instead (an older value
    /// there is replaced, a newer one kept) and reaches the performer at the
    /// start of a later block. framesToReachValue is used by value endpoints
    /// only, and travels with its own value. The endpoint's values must not
    /// also go through postEvent or postValue, or their order is lost.
    /// False when the handle is no event or value input, or the value does not
    /// convert to a type of at most 8 bytes.
    bool postNewestValue (EndpointHandle, const kit::value::ValueView&, uint32_t framesToReachValue, uint32_t sequence);

    /// The same with a sequence taken from the endpoint's own counter, for an
    /// endpoint whose values come from no other source of sequence numbers.
    bool postNewestValue (EndpointHandle, const kit::value::ValueView&, uint32_t framesToReachValue);

    /// Looks the ID up in inputEndpointHandles and queues the event with one try
    /// and no wait, not even for another writer of the queue; false when the ID is
    /// unknown, the value does not convert, or the queue is full or being written. Safe on the audio thread for values that match the endpoint's
    /// type exactly or need no allocation to convert (the timeline values).
    bool postEventOnce (const EndpointID&, const kit::value::ValueView&);

    using OutputEventCallback = std::function<void (uint64_t frame, std::string_view endpointID,
                                                    const kit::value::ValueView& value)>;

    /// Reads every output event queued so far; one consumer thread at a time. The
    /// view points into the queue and is valid only during the callback.
    void drainOutputEvents (const OutputEventCallback&);

    //==============================================================================
    struct OutputEventEndpoint
    {
        EndpointHandle handle = 0;
        std::string endpointID;
    };

    struct MIDIOutputMessage
    {
        uint8_t bytes[3] = {};
        uint32_t frame = 0;
    };

    /// The last processingCounter value the stall watchdog saw, and when it first saw it.
    struct WatchdogState
    {
        uint32_t lastCounterValue = 0;
        std::chrono::steady_clock::time_point timeFirstSeen;
    };

    Engine engine;
    Performer performer;
    EndpointTypeCoercionHelperList coercionList;
    std::vector<std::function<void (const Block&)>> preRenderFunctions;
    std::vector<std::function<void (const Block&)>> postRenderFunctions;
    std::vector<uint32_t> midiInputHandles;
    std::vector<uint32_t> midiOutputHandles;
    std::vector<OutputEventEndpoint> outputEventEndpoints;
    std::unordered_map<std::string, EndpointHandle> inputEndpointHandles;
    kit::fifo::VariableSizeFIFO inputEventQueue { queueCapacity }, outputEventQueue { queueCapacity };
    std::function<void()> onOutputEventsReady;
    std::vector<MIDIOutputMessage> midiOutputMessages;
    std::vector<float> inputScratch;
    std::vector<uint8_t> outputScratch;
    uint64_t totalFramesProcessed = 0;
    uint32_t maxBlockSize = 0;
    /// Odd while the audio thread is inside a piece, even otherwise.
    std::atomic<uint32_t> processingCounter { 0 };
    WatchdogState watchdog;

private:
    /// The newest value of one input endpoint that could not be queued at
    /// once, kept until the audio thread delivers it. The value's bytes, its
    /// record word (ramp or type index) and its sequence are one 16-byte word,
    /// written by compare-and-swap only over an older sequence: a value and its
    /// ramp always travel together, and a writer never waits for another (a
    /// failed swap means another writer got in, and at most every other writer
    /// can get in once).
    struct alignas (16) WaitingValue
    {
        unsigned __int128 packed = 0;           // data | word << 64 | sequence << 96; sequence 0: empty
        std::atomic<EndpointHandle> handle { 0 };
        std::atomic<uint32_t> ownSequence { 0 }; // for callers without sequences of their own
        uint32_t lastApplied = 0;               // audio thread only: the newest sequence applied
    };

    /// A converted input record: the data bytes and the record's second word.
    struct InputRecordData
    {
        const void* data = nullptr;
        uint32_t size = 0;
        uint32_t word = 0;
        bool ok = false;
    };

    /// One slot per entry of coercionList.inputs, in its order.
    std::unique_ptr<WaitingValue[]> waitingValues;
    size_t numWaitingValueSlots = 0;
    /// Raised after a slot's value starts waiting; the audio thread looks at the
    /// slots only when it finds this raised.
    std::atomic<bool> anyValueWaiting { false };

    bool processPiece (const Block&) noexcept;
    void deliverWaitingValues();
    bool takeNewerSequence (size_t slotIndex, uint32_t sequence) noexcept;
    bool convertNewestValue (size_t slotIndex, const kit::value::ValueView&, uint32_t framesToReachValue,
                             uint64_t& data, uint32_t& word, uint32_t& dataSize) const;
    InputRecordData convertEvent (EndpointHandle, const kit::value::ValueView&);
    InputRecordData convertValue (EndpointHandle, const kit::value::ValueView&, uint32_t framesToReachValue);
    void stepProcessingCounter() noexcept;
    void drainInputQueue();
    void deliverMIDIInput (const Block&);
    void dispatchMIDIOutputEvents (const Block&);
    void moveOutputEventsToQueue();
    bool writeInputRecord (EndpointHandle, uint32_t word, const void* data, uint32_t size, bool waitForWriters = true);
    bool writeInputRecordWithRetry (EndpointHandle, uint32_t word, const void* data, uint32_t size, uint32_t timeoutMs);
    EndpointHandle lookUpHandle (std::string_view endpointID) const;

    friend class Builder;
};

//==============================================================================
/// Builds an AudioMIDIPerformer: channel wiring, MIDI registration, output event
/// forwarding and the output clear action. Runs on the thread that builds the
/// renderer, before the object is visible to the audio thread.
class AudioMIDIPerformer::Builder
{
public:
    explicit Builder (Engine);
    ~Builder();

    Builder (const Builder&) = delete;
    Builder& operator= (const Builder&) = delete;

    /// Host input channel hostChannels[i] feeds endpoint channel endpointChannels[i]
    /// (the lists have equal length). An endpoint without float channels gets no
    /// copy function.
    void connectAudioInputTo (std::span<const uint32_t> hostChannels, const EndpointDetails& endpoint,
                              std::span<const uint32_t> endpointChannels, std::shared_ptr<AudioDataListener>);

    /// Endpoint channel endpointChannels[i] goes to host output channel hostChannels[i].
    /// FrameType is float for endpoints of float32 frames, double otherwise. The
    /// first output that claims a host channel replaces its samples, later ones add.
    template <typename FrameType>
    void addOutputCopyFunction (EndpointHandle, uint32_t numEndpointChannels,
                                std::span<const uint32_t> endpointChannels, std::span<const uint32_t> hostChannels,
                                std::shared_ptr<AudioDataListener>);

    /// Silences every host output channel that no output copy writes. Call once,
    /// after the last copy function.
    void createOutputChannelClearAction();

    void registerMIDIInput (const EndpointDetails&);
    void registerMIDIOutput (const EndpointDetails&);

    /// Installs the callback that process calls after a block that queued output
    /// events, and registers the program's output event endpoints.
    void forwardOutputEvents (std::function<void()> onOutputEventsReady);

    /// The engine's handle for an endpoint (0 when the engine is empty or not loaded).
    EndpointHandle getEndpointHandle (const EndpointDetails&) const;

    AudioMIDIPerformer& getPerformer() const    { return *performer; }

    /// Hands the built object over; the Builder is empty afterwards.
    std::unique_ptr<AudioMIDIPerformer> takePerformer()   { return std::move (performer); }

    std::unique_ptr<AudioMIDIPerformer> performer;
    std::vector<bool> usedOutputChannels;
};

extern template void AudioMIDIPerformer::Builder::addOutputCopyFunction<float> (
    EndpointHandle, uint32_t, std::span<const uint32_t>, std::span<const uint32_t>, std::shared_ptr<AudioDataListener>);
extern template void AudioMIDIPerformer::Builder::addOutputCopyFunction<double> (
    EndpointHandle, uint32_t, std::span<const uint32_t>, std::span<const uint32_t>, std::shared_ptr<AudioDataListener>);

} // namespace trel
