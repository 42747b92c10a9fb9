/*
 * Runs a compiled performer for a host's audio callback, block by block, and carries values and
 * events between other threads and the audio thread. Blocks longer than the performer accepts, or
 * split at MIDI timestamps, are cut into pieces. Each piece runs the pre-render functions (host
 * audio into the performer), drains the input queue and the waiting-value slots, feeds MIDI,
 * advances the performer, then runs the post-render functions (performer audio into host channels,
 * silence for unclaimed ones) and moves output events into a queue. Setter threads post records
 * into the input queue; postNewestValue can instead leave a value in a per-endpoint 16-byte slot
 * that keeps only the newest one by sequence number. The Builder wires endpoints to host channels
 * by appending render functions, and process returns false until createPerformerInstance has made
 * a performer.
 */
#include "engine/audio_midi_performer.h"
#include "kit/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

namespace trel
{

namespace
{
    // Bit 31 of a record's second word marks a value record, whose low bits are the frames to
    // reach the value; without it, the word is an event's type index. Bit 30 marks a sequenced
    // record, which carries a sequence number and a waiting-slot index after the word; that bit is
    // stripped before the word is read either way.
    constexpr uint32_t valueRecordFlag = 0x80000000u;
    constexpr uint32_t sequencedRecordFlag = 0x40000000u;
    constexpr uint32_t inputRecordHeaderSize = 8;    // handle, type index or frames
    constexpr uint32_t sequencedRecordHeaderSize = 16; // ... then sequence, slot index
    constexpr uint32_t outputRecordHeaderSize = 16;  // handle, type index, frame

    using kit::bytes::readUnaligned;
    using kit::bytes::writeUnaligned;

    // The waiting slots are read and written whole, 16 bytes at a time, with the
    // processor's double-width compare-and-swap (a load is a swap of 0 for 0).
    // It is a single instruction: no lock, and nothing to wait for.
    using Packed = unsigned __int128;

    // Reads all 16 bytes of the slot in one atomic step. When the slot holds 0, the swap writes 0
    // back; otherwise the swap fails and only reports what it found. Either way the slot is left
    // unchanged.
    Packed loadPacked (Packed& p) noexcept
    {
        return __sync_val_compare_and_swap (&p, Packed (0), Packed (0));
    }

    // Returns what the slot held before the call. The swap took effect exactly when that value
    // equals expected, which is how callers detect that another writer got in first.
    Packed compareAndSwapPacked (Packed& p, Packed expected, Packed desired) noexcept
    {
        return __sync_val_compare_and_swap (&p, expected, desired);
    }

    // Does nothing for a channel the block lacks or for an empty block, so clear actions never
    // write past a host block that has fewer channels.
    void clearChannel (const kit::buffer::ChannelArrayView<float>& view, uint32_t channel) noexcept
    {
        if (channel < view.numChannels && view.numFrames > 0)
            std::fill_n (view.getChannel (channel), view.numFrames, 0.0f);
    }

    // Forwards MIDI output of a piece to the handler of the block it was cut from,
    // moving the frame by the piece's start. The message is rebuilt from its first
    // three bytes, with its length taken from its first byte.
    struct MIDIForwarder
    {
        // The caller's handler for the whole block. When it is null or empty,
        // makeForwardingHandler makes no handler at all.
        const AudioMIDIPerformer::MIDIOutputHandler* target = nullptr;
        // The piece's first frame within the outer block. The caller changes it before each piece,
        // so one handler serves every piece. Example: a message at frame 10 of the piece that
        // starts at 256 reaches the target at frame 266.
        uint32_t offset = 0;

        void operator() (uint32_t frame, kit::midi::Message message) const
        {
            kit::midi::ShortMessage rebuilt (message);
            (*target) (frame + offset, rebuilt.getView());
        }
    };

    // Captures only a pointer, so std::function keeps it inline without allocating.
    AudioMIDIPerformer::MIDIOutputHandler makeForwardingHandler (MIDIForwarder& forwarder)
    {
        // An empty handler leaves the piece's onMidiOutputMessage empty, and processPiece then
        // skips collecting MIDI output altogether.
        if (forwarder.target == nullptr || ! *forwarder.target)
            return {};

        // The handler points at the caller's forwarder on the stack, so it must not outlive the
        // process call that made it.
        return [f = &forwarder] (uint32_t frame, kit::midi::Message message) { (*f) (frame, message); };
    }
}

//==============================================================================
AudioMIDIPerformer::AudioMIDIPerformer (Engine engineToUse)
    : engine (std::move (engineToUse))
{
    auto inputs = engine.getInputEndpoints();
    auto outputs = engine.getOutputEndpoints();

    // Handles come from the engine only once it is loaded; until then lookUpHandle gives 0 for
    // every ID.
    coercionList.initialise (inputs, outputs, [this] (std::string_view id) { return lookUpHandle (id); });

    for (auto& input : inputs)
        inputEndpointHandles[input.endpointID] = lookUpHandle (input.endpointID);

    size_t largestOutput = 0;

    for (auto& output : outputs)
    {
        // Only streams with float channels need output scratch. The size is in bytes: the most any
        // one endpoint needs for a full piece, since every output copy function shares the same
        // scratch. Example: a stereo double stream needs 2 × maxFramesPerPiece × 8 bytes.
        if (auto numChannels = getNumFloatChannelsInStream (output); numChannels > 0)
        {
            size_t sampleSize = isFloat32 (output.dataTypes.front()) ? sizeof (float) : sizeof (double);
            largestOutput = std::max (largestOutput, size_t (numChannels) * maxFramesPerPiece * sampleSize);
        }
    }

    outputScratch.assign (largestOutput, 0);

    // There is one waiting slot per coerced input, at the same index as in coercionList.inputs;
    // inputsByHandle maps handles to that index.
    numWaitingValueSlots = coercionList.inputs.size();
    waitingValues = std::make_unique<WaitingValue[]> (numWaitingValueSlots);
}

AudioMIDIPerformer::~AudioMIDIPerformer()
{
    // The performer's code may belong to the engine, so it goes first.
    performer = {};
    engine = {};
}

EndpointHandle AudioMIDIPerformer::lookUpHandle (std::string_view endpointID) const
{
    // 0 stands for no handle. Every lookup gives 0 while the engine is absent or not loaded.
    if (engine && engine.isLoaded())
        return engine.getEndpointHandle (endpointID);

    return 0;
}

void AudioMIDIPerformer::createPerformerInstance()
{
    // A performer is made only from a linked engine. Otherwise the member is reset to an empty
    // performer, and process then returns false.
    Performer newPerformer;

    if (engine && engine.isLinked())
        newPerformer = engine.createPerformer();

    performer = std::move (newPerformer);

    if (performer)
    {
        // A performer that claims a maximum of 0 frames still gets pieces of one
        // frame: a limit of 0 could never make progress through a block.
        maxBlockSize = std::clamp (performer.getMaximumBlockSize(), 1u, maxFramesPerPiece);
        // Reserved so that collecting MIDI output on the audio thread does not allocate while a
        // piece's events fit. The size is the event buffer size times the number of MIDI outputs
        // registered by this point.
        midiOutputMessages.reserve (size_t (performer.getEventBufferSize()) * midiOutputHandles.size());
    }
}

//==============================================================================
bool AudioMIDIPerformer::process (const Block& block) noexcept
{
    // With no performer, nothing is written into the host's buffers, and the caller sees false.
    if (! performer)
        return false;

    const auto numFrames = block.audioOutput.numFrames;

    // A maximum of 0 is read as 1, here and in the loop, so each piece advances by at least one
    // frame. A longer block is cut into pieces of the maximum size, and the last piece takes the
    // rest. Example: 1000 frames with a maximum of 256 gives pieces of 256, 256, 256 and 232.
    if (numFrames <= std::max (maxBlockSize, 1u))
        return processPiece (block);

    MIDIForwarder forwarder { &block.onMidiOutputMessage, 0 };
    auto forwardingHandler = makeForwardingHandler (forwarder);

    for (uint32_t start = 0; start < numFrames;)
    {
        const auto pieceLength = std::min (numFrames - start, std::max (maxBlockSize, 1u));
        const auto end = start + pieceLength;
        forwarder.offset = start;

        // The block's MIDI input goes with the first piece only, so every message lands at that
        // piece's start, and later pieces get none.
        Block piece { block.audioInput.getFrameRange (start, end),
                      block.audioOutput.getFrameRange (start, end),
                      start == 0 ? block.midiMessages : std::span<const MIDIMessage>(),
                      forwardingHandler };

        // Each piece fits the maximum, so this call goes straight to processPiece. The first piece
        // that fails ends the block with false, and the remaining pieces are not run.
        if (! process (piece))
            return false;

        start = end;
    }

    return true;
}

bool AudioMIDIPerformer::processWithTimeStampedMIDI (kit::buffer::ChannelArrayView<const float> input,
                                                     kit::buffer::ChannelArrayView<float> output,
                                                     const MIDIMessage* messages, const int32_t* frames, uint32_t numMessages,
                                                     const MIDIOutputHandler& midiOutputHandler) noexcept
{
    // Without timestamps, the whole block goes through as one piece, with no MIDI input.
    if (numMessages == 0 || messages == nullptr || frames == nullptr)
        return process (Block { input, output, {}, midiOutputHandler });

    const auto numFrames = output.numFrames;
    MIDIForwarder forwarder { &midiOutputHandler, 0 };
    auto forwardingHandler = makeForwardingHandler (forwarder);

    // start is the current piece's first frame; next is the first message not yet given to a
    // piece.
    uint32_t start = 0, next = 0;

    while (start < numFrames)
    {
        const auto first = next;

        // Every message stamped at or before start goes with the piece that starts there, negative
        // stamps included. So each piece begins at a message's frame.
        while (next < numMessages && frames[next] <= static_cast<int64_t> (start))
            ++next;

        auto end = numFrames;

        // The piece ends at the next message's frame, clipped to the block. That frame is above
        // start by the loop above, and start is below numFrames, so every piece has at least one
        // frame. Example: 512 frames stamped 0, 100, 100, 300 give pieces 0–100 with one message,
        // 100–300 with two and 300–512 with one.
        if (next < numMessages)
            end = static_cast<uint32_t> (std::min<int64_t> (frames[next], numFrames));

        forwarder.offset = start;

        Block piece { input.getFrameRange (start, end),
                      output.getFrameRange (start, end),
                      std::span<const MIDIMessage> (messages + first, next - first),
                      forwardingHandler };

        // A piece longer than the performer's maximum is cut again inside process. That call's own
        // forwarder adds its offset on top of this one.
        if (! process (piece))
            return false;

        start = end;
    }

    return true;
}

// Two steps per piece keep the counter even between pieces and odd while one runs.
void AudioMIDIPerformer::stepProcessingCounter() noexcept
{
    // Only the audio thread writes the counter, so a plain load and store do
    // what a locked read-modify-write would, at a fraction of its cost.
    processingCounter.store (processingCounter.load (std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool AudioMIDIPerformer::processPiece (const Block& block) noexcept
{
    stepProcessingCounter();

    try
    {
        const auto numFrames = block.audioOutput.numFrames;

        // Set for every piece, since pieces of one block may differ in length.
        performer.setBlockSize (numFrames);

        // Pre-render functions copy host audio into the performer's inputs, so they must run
        // before advance.
        for (auto& f : preRenderFunctions)
            f (block);

        // The queue first, then the values that wait outside it: each endpoint's
        // values carry sequence numbers, so whatever order they arrive in, none
        // older than one already applied is applied after it.
        drainInputQueue();

        // A relaxed look is enough here: a flag missed now is seen in a later block, and
        // deliverWaitingValues does the ordered exchange.
        if (anyValueWaiting.load (std::memory_order_relaxed))
            deliverWaitingValues();

        if (! midiInputHandles.empty())
            deliverMIDIInput (block);

        performer.advance();

        // MIDI output is collected only when a handler exists to take the messages.
        if (block.onMidiOutputMessage)
            dispatchMIDIOutputEvents (block);

        // Post-render functions copy the performer's audio into host channels and clear unclaimed
        // ones, in the order the Builder added them.
        for (auto& f : postRenderFunctions)
            f (block);

        // Output events are queued only when forwardOutputEvents has set a callback.
        if (onOutputEventsReady)
            moveOutputEventsToQueue();

        // Counted only after the events are queued, so their frames are stamped from this piece's
        // start.
        totalFramesProcessed += numFrames;
        stepProcessingCounter();
        return true;
    }
    catch (const std::exception& e)
    {
        std::fputs ("Exception thrown in audio process callback: ", stderr);
        std::fputs (e.what(), stderr);
        std::fputc ('\n', stderr);
        std::fflush (stderr);
    }
    catch (...)
    {
        std::fputs ("Unknown exception thrown in audio process callback\n", stderr);
        std::fflush (stderr);
    }

    // Values that were marked as waiting but not delivered are looked at again
    // in the next block.
    anyValueWaiting.store (true, std::memory_order_release);

    // The piece is over, even though it failed: leave the counter even, or the
    // stall watchdog would take the audio thread for stuck inside it.
    stepProcessingCounter();
    return false;
}

void AudioMIDIPerformer::drainInputQueue()
{
    // Records consumed before an exception stay consumed, so a failing record is
    // not applied again with every later block.
    inputEventQueue.popAllAvailable ([this] (const void* data, uint32_t size)
    {
        // A record shorter than a header is dropped whole.
        if (size < inputRecordHeaderSize)
            return;

        auto* bytes = static_cast<const uint8_t*> (data);
        auto handle = readUnaligned<uint32_t> (bytes);
        auto word = readUnaligned<uint32_t> (bytes + 4);
        auto* payload = bytes + inputRecordHeaderSize;

        // A sequenced record is applied only when it is newer than the last value applied for its
        // slot. The waiting slots go through the same check, so a value racing through both the
        // queue and its slot can never undo a newer one.
        if ((word & sequencedRecordFlag) != 0)
        {
            if (size < sequencedRecordHeaderSize)
                return;

            const auto sequence = readUnaligned<uint32_t> (bytes + 8);
            const auto slotIndex = readUnaligned<uint32_t> (bytes + 12);

            if (! takeNewerSequence (slotIndex, sequence))
                return;

            // The flag is stripped so that the value-flag test and the frame count below see only
            // the plain word.
            word &= ~sequencedRecordFlag;
            payload = bytes + sequencedRecordHeaderSize;
        }

        // Example: a word of 0x80000010 sets the value over 16 frames, and a word of 2 adds an
        // event of the endpoint's third type.
        if ((word & valueRecordFlag) != 0)
            performer.setInputValue (handle, payload, word & ~valueRecordFlag);
        else
            performer.addInputEvent (handle, word, payload);
    });
}

// Sequence 0 means no value, and a lastApplied of 0 means nothing has been applied yet, so the
// first real sequence is always taken. A slot index out of range is refused. lastApplied is read
// and written only from processPiece's steps.
bool AudioMIDIPerformer::takeNewerSequence (size_t slotIndex, uint32_t sequence) noexcept
{
    if (slotIndex >= numWaitingValueSlots || sequence == 0)
        return false;

    auto& last = waitingValues[slotIndex].lastApplied;

    if (last != 0 && ! isNewerSequence (sequence, last))
        return false;

    last = sequence;
    return true;
}

void AudioMIDIPerformer::deliverWaitingValues()
{
    // Lowered before the slots are read: a value that starts waiting after its
    // slot was read raises it again, and goes with the next block.
    anyValueWaiting.exchange (false, std::memory_order_acq_rel);

    for (size_t i = 0; i < numWaitingValueSlots; ++i)
    {
        // Slot layout from low to high bits: 64 bits of data, the 32-bit word, then the 32-bit
        // sequence. A sequence of 0 marks the slot empty.
        const auto packed = loadPacked (waitingValues[i].packed);
        const auto sequence = static_cast<uint32_t> (packed >> 96);

        if (sequence == 0)
            continue;

        // Emptied as it is taken, applied or not (a value older than one
        // applied never will be), so that a slot never holds a number the
        // endpoint's sequence has long wrapped past. A swap that fails found
        // a newer value, which raised the flag again.
        compareAndSwapPacked (waitingValues[i].packed, packed, Packed (0));

        if (! takeNewerSequence (i, sequence))
            continue;

        const auto data = static_cast<uint64_t> (packed);
        const auto word = static_cast<uint32_t> (packed >> 64);
        // Loaded separately from the packed value. Every writer of a slot stores the same handle,
        // so it always matches the packed value.
        const auto handle = waitingValues[i].handle.load (std::memory_order_relaxed);

        if ((word & valueRecordFlag) != 0)
            performer.setInputValue (handle, &data, word & ~valueRecordFlag);
        else
            performer.addInputEvent (handle, word, &data);
    }
}

void AudioMIDIPerformer::deliverMIDIInput (const Block& block)
{
    for (auto& message : block.midiMessages)
    {
        // Only messages of 1 to 3 bytes that have data are passed on; longer messages are skipped.
        if (message.length == 0 || message.length > 3 || message.data == nullptr)
            continue;

        // Packed into one 32-bit event and sent to every MIDI input endpoint as event type 0.
        const int32_t packed = kit::midi::packShortMessage (message.data, message.length);

        for (auto handle : midiInputHandles)
            performer.addInputEvent (handle, 0, &packed);
    }
}

void AudioMIDIPerformer::dispatchMIDIOutputEvents (const Block& block)
{
    // Empties the list on every exit, a thrown exception included, so this piece's messages are
    // never sent again with the next piece. The capacity is kept.
    struct ClearOnExit
    {
        std::vector<MIDIOutputMessage>& list;
        ~ClearOnExit()  { list.clear(); }
    } clearOnExit { midiOutputMessages };

    for (auto handle : midiOutputHandles)
    {
        // Collects the events of every MIDI output endpoint into one list. Each payload packs a
        // short message with its three bytes in bits 16–23, 8–15 and 0–7.
        performer.iterateOutputEvents (handle, this,
            [] (void* context, EndpointHandle, uint32_t, uint32_t frameOffset, const void* data, uint32_t size) -> bool
            {
                // A payload too short for a packed message is skipped, and iteration goes on.
                if (size < sizeof (uint32_t))
                    return true;

                auto v = readUnaligned<uint32_t> (static_cast<const uint8_t*> (data));
                MIDIOutputMessage m;
                m.bytes[0] = static_cast<uint8_t> ((v >> 16) & 0xff);
                m.bytes[1] = static_cast<uint8_t> ((v >> 8) & 0xff);
                m.bytes[2] = static_cast<uint8_t> (v & 0xff);
                m.frame = frameOffset;
                static_cast<AudioMIDIPerformer*> (context)->midiOutputMessages.push_back (m);
                return true;
            });
    }

    // A stable insertion sort: the lists are short and mostly in order already, and
    // unlike std::stable_sort it needs no temporary buffer.
    auto& list = midiOutputMessages;

    // Example: frames 5, 2, 5 become 2, 5, 5 with the two 5s in their first order, so messages at
    // one frame keep the order they were collected in.
    for (size_t i = 1; i < list.size(); ++i)
    {
        auto m = list[i];
        auto j = i;

        for (; j > 0 && list[j - 1].frame > m.frame; --j)
            list[j] = list[j - 1];

        list[j] = m;
    }

    // Frames here are relative to the piece; a forwarding handler adds the piece's offset.
    for (auto& m : list)
        block.onMidiOutputMessage (m.frame, kit::midi::Message { m.bytes, kit::midi::getShortMessageLength (m.bytes[0]) });
}

void AudioMIDIPerformer::moveOutputEventsToQueue()
{
    // Reaches the captureless callback through its context pointer.
    struct Context
    {
        AudioMIDIPerformer& owner;
        // The running frame total at this piece's start; processPiece raises it only after this
        // call returns.
        uint64_t blockStartFrame;
        bool anyEventSeen = false;
    } context { *this, totalFramesProcessed };

    for (auto& endpoint : outputEventEndpoints)
    {
        performer.iterateOutputEvents (endpoint.handle, &context,
            [] (void* c, EndpointHandle handle, uint32_t typeIndex, uint32_t frameOffset, const void* data, uint32_t size) -> bool
            {
                auto& ctx = *static_cast<Context*> (c);
                // Set for every event, including one dropped below, so the ready callback runs
                // whenever the performer produced events.
                ctx.anyEventSeen = true;

                // A payload that would overflow the 32-bit record size is refused. The false
                // result goes back to iterateOutputEvents.
                if (size > std::numeric_limits<uint32_t>::max() - outputRecordHeaderSize)
                    return false;

                // Stamped with an absolute frame count, so that events read later on another
                // thread can be placed in time. Example: an event at offset 10 in a piece starting
                // at frame 48000 gets frame 48010.
                const uint64_t frame = ctx.blockStartFrame + frameOffset;

                // The audio thread is this queue's only writer, but it still never
                // waits on the writers' flag: an event that finds it taken is
                // dropped, like one that finds the queue full.
                return ctx.owner.outputEventQueue.tryPush (outputRecordHeaderSize + size, [&] (void* dest)
                {
                    auto* bytes = static_cast<uint8_t*> (dest);
                    // Record layout: handle, type index, 64-bit frame, then the payload, which is
                    // what drainOutputEvents reads.
                    writeUnaligned (bytes, handle);
                    writeUnaligned (bytes + 4, typeIndex);
                    writeUnaligned (bytes + 8, frame);

                    if (size > 0)
                        std::memcpy (bytes + outputRecordHeaderSize, data, size);
                });
            });
    }

    if (context.anyEventSeen)
        onOutputEventsReady();
}

//==============================================================================
bool AudioMIDIPerformer::writeInputRecord (EndpointHandle handle, uint32_t word, const void* data, uint32_t size,
                                           bool waitForWriters)
{
    // A size that would overflow the record size once the header is added is refused.
    if (size > std::numeric_limits<uint32_t>::max() - inputRecordHeaderSize)
        return false;

    auto fill = [&] (void* dest)
    {
        auto* bytes = static_cast<uint8_t*> (dest);
        writeUnaligned (bytes, handle);
        writeUnaligned (bytes + 4, word);

        if (size > 0)
            std::memcpy (bytes + inputRecordHeaderSize, data, size);
    };

    // push may wait for another writer that holds the queue; tryPush never waits for one.
    return waitForWriters ? inputEventQueue.push (inputRecordHeaderSize + size, fill)
                          : inputEventQueue.tryPush (inputRecordHeaderSize + size, fill);
}

// The first try may wait for other writers. After a failure it sleeps for 1 ms and tries again,
// and checks the clock only after each retry, so the last retry can come after the timeout has
// passed.
bool AudioMIDIPerformer::writeInputRecordWithRetry (EndpointHandle handle, uint32_t word, const void* data,
                                                    uint32_t size, uint32_t timeoutMs)
{
    if (writeInputRecord (handle, word, data, size))
        return true;

    // A timeout of 0 means a single try.
    if (timeoutMs == 0)
        return false;

    const auto startTime = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds (timeoutMs);

    for (;;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));   // resumes after signals

        if (writeInputRecord (handle, word, data, size))
            return true;

        if (std::chrono::steady_clock::now() - startTime > timeout)
            return false;
    }
}

AudioMIDIPerformer::InputRecordData AudioMIDIPerformer::convertEvent (EndpointHandle handle,
                                                                     const kit::value::ValueView& value)
{
    // A value that no type of the endpoint accepts gives a record with ok false, and nothing is
    // posted.
    auto result = coercionList.coerceValueToMatchingType (handle, value, EndpointType::event);

    if (! result.ok)
        return {};

    // The value flag is cleared from the type index so that the record is read as an event.
    return { result.data, result.dataSize, result.typeIndex & ~valueRecordFlag, true };
}

AudioMIDIPerformer::InputRecordData AudioMIDIPerformer::convertValue (EndpointHandle handle,
                                                                     const kit::value::ValueView& value,
                                                                     uint32_t framesToReachValue)
{
    auto* input = coercionList.findInput (handle);

    // Only value endpoints with at least one type qualify.
    if (input == nullptr || input->endpointType != EndpointType::value || input->scratch.empty())
        return {};

    // A value record carries no type index, so only the endpoint's first type can be used.
    auto& scratch = input->scratch.front();
    const void* data = value.getRawData();

    // A value already of the endpoint's type is sent from its own storage; any other value is
    // converted into the endpoint's scratch view and sent from there.
    if (scratch.type != value.getType())
    {
        auto target = scratch.view;

        if (! EndpointTypeCoercionHelperList::ScratchSpace::coerceToTargetType (target, value))
            return {};

        data = target.getRawData();
    }

    // The frame count loses bit 31 to the value flag. Example: 64 frames gives a word of
    // 0x80000040.
    return { data, scratch.dataSize, (framesToReachValue & ~valueRecordFlag) | valueRecordFlag, true };
}

bool AudioMIDIPerformer::postEvent (EndpointHandle handle, const kit::value::ValueView& value, uint32_t timeoutMs)
{
    auto record = convertEvent (handle, value);
    // False when the value cannot be converted, or when the queue still cannot take the record
    // once timeoutMs has passed.
    return record.ok && writeInputRecordWithRetry (handle, record.word, record.data, record.size, timeoutMs);
}

bool AudioMIDIPerformer::postValue (EndpointHandle handle, const kit::value::ValueView& value,
                                    uint32_t framesToReachValue, uint32_t timeoutMs)
{
    auto record = convertValue (handle, value, framesToReachValue);
    return record.ok && writeInputRecordWithRetry (handle, record.word, record.data, record.size, timeoutMs);
}

bool AudioMIDIPerformer::convertNewestValue (size_t slotIndex, const kit::value::ValueView& value,
                                             uint32_t framesToReachValue, uint64_t& data, uint32_t& word,
                                             uint32_t& dataSize) const
{
    // Converted on the stack, never in the shared conversion area: setters on
    // several threads may convert values of one endpoint at the same time.
    auto& input = coercionList.inputs[slotIndex];

    auto convertInto = [&] (const EndpointTypeCoercionHelperList::ScratchSpace& scratch)
    {
        // Only payloads of up to 8 bytes can wait in a slot, whose data part is 64 bits; larger
        // types are refused.
        if (scratch.dataSize > sizeof (data))
            return false;

        // Zeroed first, so the bytes of a payload shorter than 8 bytes that it does not fill stay
        // 0 in the slot.
        data = 0;
        dataSize = scratch.dataSize;

        if (scratch.type == value.getType())
        {
            std::memcpy (&data, value.getRawData(), scratch.dataSize);
            return true;
        }

        // The conversion writes straight into data through a view of the target type.
        kit::value::ValueView target (scratch.type, &data);
        return EndpointTypeCoercionHelperList::ScratchSpace::coerceToTargetType (target, value);
    };

    if (input.endpointType == EndpointType::value)
    {
        // A value record carries no type index, so only the endpoint's first type can be used.
        if (input.scratch.empty() || ! convertInto (input.scratch.front()))
            return false;

        // Both flags are stripped from the frame count, so a large count cannot set either one,
        // and then the value flag is set. Example: 100 frames gives 0x80000064.
        word = (framesToReachValue & ~(valueRecordFlag | sequencedRecordFlag)) | valueRecordFlag;
        return true;
    }

    if (input.endpointType != EndpointType::event)
        return false;

    // As for any event: the type the value matches exactly, else the first it converts to.
    for (uint32_t i = 0; i < input.scratch.size(); ++i)
    {
        if (input.scratch[i].type == value.getType() && convertInto (input.scratch[i]))
        {
            // For an event, the word is the index of the chosen type.
            word = i;
            return true;
        }
    }

    // Second pass: the first type, in the endpoint's order, that the value converts to.
    for (uint32_t i = 0; i < input.scratch.size(); ++i)
    {
        if (convertInto (input.scratch[i]))
        {
            word = i;
            return true;
        }
    }

    return false;
}

bool AudioMIDIPerformer::postNewestValue (EndpointHandle handle, const kit::value::ValueView& value,
                                          uint32_t framesToReachValue)
{
    // Each slot keeps its own counter, from which the next sequence number is taken; the numbered
    // overload below does the work.
    auto found = coercionList.inputsByHandle.find (handle);

    // A handle that is not an input with a slot is refused.
    if (found == coercionList.inputsByHandle.end() || found->second >= numWaitingValueSlots)
        return false;

    return postNewestValue (handle, value, framesToReachValue, takeNextSequence (waitingValues[found->second].ownSequence));
}

bool AudioMIDIPerformer::postNewestValue (EndpointHandle handle, const kit::value::ValueView& value,
                                          uint32_t framesToReachValue, uint32_t sequence)
{
    auto found = coercionList.inputsByHandle.find (handle);

    // Sequence 0 is refused, since 0 marks both an empty slot and a lastApplied that has not been
    // set.
    if (found == coercionList.inputsByHandle.end() || found->second >= numWaitingValueSlots || sequence == 0)
        return false;

    const auto slotIndex = static_cast<uint32_t> (found->second);
    uint64_t data = 0;
    uint32_t word = 0, dataSize = 0;

    if (! convertNewestValue (slotIndex, value, framesToReachValue, data, word, dataSize))
        return false;

    auto& slot = waitingValues[slotIndex];
    slot.handle.store (handle, std::memory_order_relaxed);   // every writer of the slot stores the same

    // One try at the queue: tryPush never waits for a writer that holds it, and
    // this may be the audio thread, which may have preempted that writer.
    const bool queued = inputEventQueue.tryPush (sequencedRecordHeaderSize + dataSize, [&] (void* dest)
    {
        auto* bytes = static_cast<uint8_t*> (dest);
        writeUnaligned (bytes, handle);
        writeUnaligned (bytes + 4, word | sequencedRecordFlag);
        writeUnaligned (bytes + 8, sequence);
        writeUnaligned (bytes + 12, slotIndex);

        if (dataSize > 0)
            std::memcpy (bytes + sequencedRecordHeaderSize, &data, dataSize);
    });

    // Once the record is queued, the queue carries the value, and the slot is left alone.
    if (queued)
        return true;

    // Into the slot, unless it holds a newer value already. Each failed swap
    // means another writer's swap went in; a writer's swap goes in at most
    // once, so this ends after at most one retry per other writer.
    const auto desired = Packed (data) | (Packed (word) << 64) | (Packed (sequence) << 96);
    // Example: data 1, word 5 and sequence 7 pack as 7 in the top 32 bits, 5 in the next 32 and 1
    // in the low 64; deliverWaitingValues unpacks them the same way.
    auto current = loadPacked (slot.packed);

    for (;;)
    {
        const auto held = static_cast<uint32_t> (current >> 96);

        // A slot whose value isNewerSequence does not find older than this one keeps it. This
        // value is then superseded, and true is still returned.
        if (held != 0 && ! isNewerSequence (sequence, held))
            break;

        const auto seen = compareAndSwapPacked (slot.packed, current, desired);

        // A swap that found the slot as last seen went in. Otherwise, the value it found is
        // checked again.
        if (seen == current)
            break;

        current = seen;
    }

    // Raised even when a newer value kept the slot; that costs the audio thread only one extra
    // scan.
    anyValueWaiting.store (true, std::memory_order_release);
    return true;
}

bool AudioMIDIPerformer::postEventOnce (const EndpointID& endpointID, const kit::value::ValueView& value)
{
    // Looks the handle up by endpoint ID in the map the constructor filled; an unknown ID gives
    // false.
    auto found = inputEndpointHandles.find (endpointID);

    if (found == inputEndpointHandles.end())
        return false;

    // The audio thread's path: one try that does not wait for another writer.
    auto record = convertEvent (found->second, value);
    return record.ok && writeInputRecord (found->second, record.word, record.data, record.size, false);
}

void AudioMIDIPerformer::drainOutputEvents (const OutputEventCallback& callback)
{
    // Hands every record in the output queue to callback, with the record's absolute frame and its
    // endpoint's ID.
    outputEventQueue.popAllAvailable ([&] (const void* data, uint32_t size)
    {
        if (size < outputRecordHeaderSize)
            return;

        auto* bytes = static_cast<const uint8_t*> (data);
        auto handle = readUnaligned<uint32_t> (bytes);
        auto typeIndex = readUnaligned<uint32_t> (bytes + 4);
        auto frame = readUnaligned<uint64_t> (bytes + 8);
        auto* payload = bytes + outputRecordHeaderSize;

        // The coercion list builds the view over the payload for the type at typeIndex; a null
        // view drops the record.
        auto* view = coercionList.getOutputView (handle, typeIndex, payload);

        // A record shorter than its type would make the view read past it.
        if (view == nullptr || view->getRawDataSize() > size - outputRecordHeaderSize)
            return;

        // The handle is matched against the forwarded endpoints to find its ID, and a record whose
        // handle is not among them is dropped. A record is consumed even when callback is empty.
        for (auto& endpoint : outputEventEndpoints)
        {
            if (endpoint.handle == handle)
            {
                if (callback)
                    callback (frame, endpoint.endpointID, *view);

                return;
            }
        }
    });
}

//==============================================================================
AudioMIDIPerformer::Builder::Builder (Engine engine)
    : performer (std::make_unique<AudioMIDIPerformer> (std::move (engine)))
{
    // usedOutputChannels is indexed by host channel and starts with one entry per endpoint output
    // channel; addOutputCopyFunction grows it for higher host channels.
    size_t totalOutputChannels = 0;

    for (auto& output : performer->engine.getOutputEndpoints())
        totalOutputChannels += getNumFloatChannelsInStream (output);

    usedOutputChannels.assign (totalOutputChannels, false);
}

AudioMIDIPerformer::Builder::~Builder() = default;

EndpointHandle AudioMIDIPerformer::Builder::getEndpointHandle (const EndpointDetails& endpoint) const
{
    return performer->lookUpHandle (endpoint.endpointID);
}

void AudioMIDIPerformer::Builder::connectAudioInputTo (std::span<const uint32_t> hostChannels,
                                                       const EndpointDetails& endpoint,
                                                       std::span<const uint32_t> endpointChannels,
                                                       std::shared_ptr<AudioDataListener> listener)
{
    const auto numChannels = getNumFloatChannelsInStream (endpoint);

    // An endpoint without float channels is not wired.
    if (numChannels == 0)
        return;

    auto& owner = *performer;

    // inputScratch is shared by every input endpoint's function and sized for the widest endpoint.
    // Each function fills it, hands it to the performer, and the next one reuses it.
    if (owner.inputScratch.size() < size_t (numChannels) * maxFramesPerPiece)
        owner.inputScratch.resize (size_t (numChannels) * maxFramesPerPiece);

    struct Pair { uint32_t endpointChannel, hostChannel; };
    std::vector<Pair> pairs;
    std::vector<bool> fed (numChannels, false);
    // Pairs are matched by position. Entries beyond the shorter span are ignored, and endpoint
    // channels out of range are skipped.
    const auto numPairs = std::min (hostChannels.size(), endpointChannels.size());

    for (size_t i = 0; i < numPairs; ++i)
    {
        if (endpointChannels[i] < numChannels)
        {
            // When two pairs feed one endpoint channel, the later pair's copy runs last and wins.
            pairs.push_back ({ endpointChannels[i], hostChannels[i] });
            fed[endpointChannels[i]] = true;
        }
    }

    // Endpoint channels that no host channel feeds get silence rather than whatever
    // the shared scratch last held.
    std::vector<uint32_t> unfed;

    for (uint32_t c = 0; c < numChannels; ++c)
        if (! fed[c])
            unfed.push_back (c);

    owner.preRenderFunctions.push_back (
        [owner = &owner, handle = getEndpointHandle (endpoint), numChannels,
         pairs = std::move (pairs), unfed = std::move (unfed), listener = std::move (listener)] (const Block& block)
        {
            const auto& input = block.audioInput;
            const auto numFrames = input.numFrames;
            auto& scratch = owner->inputScratch;

            if (scratch.size() < size_t (numChannels) * numFrames)
                scratch.resize (size_t (numChannels) * numFrames);   // never happens: pieces are at most 512 frames

            // Frames are interleaved: frame f of channel c is at f × numChannels + c. Example:
            // with 2 channels, frame 3 of channel 1 is at 7.
            auto* dest = scratch.data();

            auto silence = [&] (uint32_t channel)
            {
                for (uint32_t f = 0; f < numFrames; ++f)
                    dest[size_t (f) * numChannels + channel] = 0.0f;
            };

            for (auto& p : pairs)
            {
                // A host block with fewer channels than the wiring expects is not read
                // past its end; the endpoint channel is silent instead.
                if (p.hostChannel >= input.numChannels)
                {
                    silence (p.endpointChannel);
                    continue;
                }

                auto* src = input.getChannel (p.hostChannel);

                for (uint32_t f = 0; f < numFrames; ++f)
                    dest[size_t (f) * numChannels + p.endpointChannel] = src[f];
            }

            for (auto c : unfed)
                silence (c);

            // The listener sees the interleaved frames the endpoint receives, silence included.
            if (listener != nullptr)
                listener->process (kit::buffer::InterleavedView<float> { dest, numChannels, numChannels, numFrames });

            owner->performer.setInputFrames (handle, dest, numFrames);
        });
}

// Wires one output endpoint to host channels. The first endpoint channel given a host channel
// replaces that channel's contents, and every later one, in this call or a later call, adds to it.
// Post-render functions run in the order they are added, so the replacing copy runs before the
// adding ones.
template <typename FrameType>
void AudioMIDIPerformer::Builder::addOutputCopyFunction (EndpointHandle handle, uint32_t numChannels,
                                                         std::span<const uint32_t> endpointChannels,
                                                         std::span<const uint32_t> hostChannels,
                                                         std::shared_ptr<AudioDataListener> listener)
{
    struct Pair { uint32_t endpointChannel, hostChannel; };
    std::vector<Pair> replacePairs, addPairs;
    const auto numPairs = std::min (hostChannels.size(), endpointChannels.size());

    for (size_t i = 0; i < numPairs; ++i)
    {
        Pair p { endpointChannels[i], hostChannels[i] };

        if (p.endpointChannel >= numChannels)
            continue;

        // Grown so that any host channel can be marked.
        if (usedOutputChannels.size() < size_t (p.hostChannel) + 1)
            usedOutputChannels.resize (size_t (p.hostChannel) + 1, false);

        if (usedOutputChannels[p.hostChannel])
        {
            addPairs.push_back (p);
        }
        else
        {
            replacePairs.push_back (p);
            usedOutputChannels[p.hostChannel] = true;
        }
    }

    auto& owner = *performer;

    // With no pairs and no listener, there is nothing to do.
    if (replacePairs.empty() && addPairs.empty() && listener == nullptr)
        return;

    if (numChannels == 0)
        return;

    // Sized in bytes for a full piece of this endpoint's frames, in the endpoint's own sample
    // type.
    const auto scratchNeeded = size_t (numChannels) * maxFramesPerPiece * sizeof (FrameType);

    if (owner.outputScratch.size() < scratchNeeded)
        owner.outputScratch.resize (scratchNeeded);

    auto* o = &owner;

    // Listener only: the frames go to the scratch and on to the listener.
    if (replacePairs.empty() && addPairs.empty())
    {
        // listener is non-null here, since the check above returned otherwise.
        owner.postRenderFunctions.push_back ([o, handle, numChannels, listener = std::move (listener)] (const Block& block)
        {
            const auto numFrames = block.audioOutput.numFrames;
            auto* scratch = reinterpret_cast<FrameType*> (o->outputScratch.data());
            o->performer.copyOutputFrames (handle, scratch, numFrames);
            listener->process (kit::buffer::InterleavedView<FrameType> { scratch, numChannels, numChannels, numFrames });
        });

        return;
    }

    // The shortcuts below need float frames, which can go straight into host channels.
    if constexpr (std::is_same_v<FrameType, float>)
    {
        if (numChannels == 1 && addPairs.empty())
        {
            if (replacePairs.size() == 1 && replacePairs.front().endpointChannel == 0)
            {
                // Direct mono: the performer writes straight into the host channel.
                owner.postRenderFunctions.push_back (
                    [o, handle, hostChannel = replacePairs.front().hostChannel, listener = std::move (listener)] (const Block& block)
                    {
                        const auto& output = block.audioOutput;
                        const auto numFrames = output.numFrames;

                        // A block without that channel is not written past its end; the
                        // frames still reach the listener through the scratch.
                        float* dest = hostChannel < output.numChannels ? output.getChannel (hostChannel)
                                                                       : reinterpret_cast<float*> (o->outputScratch.data());
                        o->performer.copyOutputFrames (handle, dest, numFrames);

                        if (listener != nullptr)
                            listener->process (kit::buffer::InterleavedView<float> { dest, 1, 1, numFrames });
                    });

                return;
            }

            // One endpoint channel fanned out to several host channels: every pair is a replace
            // pair on endpoint channel 0, which is the only channel a mono endpoint has.
            if (replacePairs.size() >= 2)
            {
                // Mono fan-out: one copy from the performer, then channel copies.
                std::vector<uint32_t> hosts;

                for (auto& p : replacePairs)
                    hosts.push_back (p.hostChannel);

                owner.postRenderFunctions.push_back (
                    [o, handle, hosts = std::move (hosts), listener = std::move (listener)] (const Block& block)
                    {
                        const auto& output = block.audioOutput;
                        const auto numFrames = output.numFrames;

                        // Without its first host channel, the block gets none of this endpoint's
                        // output, and the listener is not called.
                        if (hosts.front() >= output.numChannels)
                            return;

                        auto* first = output.getChannel (hosts.front());
                        o->performer.copyOutputFrames (handle, first, numFrames);

                        if (listener != nullptr)
                            listener->process (kit::buffer::InterleavedView<float> { first, 1, 1, numFrames });

                        for (size_t i = 1; i < hosts.size(); ++i)
                        {
                            if (hosts[i] < output.numChannels)
                            {
                                auto* dest = output.getChannel (hosts[i]);

                                // A destination that is the first channel's own buffer is skipped.
                                if (dest != first && numFrames > 0)
                                    std::memmove (dest, first, numFrames * sizeof (float));
                            }
                        }
                    });

                return;
            }
        }
    }

    // General: interleaved frames into the scratch, then replace and add per pair.
    owner.postRenderFunctions.push_back (
        [o, handle, numChannels, replacePairs = std::move (replacePairs), addPairs = std::move (addPairs),
         listener = std::move (listener)] (const Block& block)
        {
            const auto& output = block.audioOutput;
            const auto numFrames = output.numFrames;
            auto* scratch = reinterpret_cast<FrameType*> (o->outputScratch.data());

            // The endpoint's frames land interleaved in the scratch, in the endpoint's own sample
            // type; doubles are narrowed to float on their way to the host.
            o->performer.copyOutputFrames (handle, scratch, numFrames);

            if (listener != nullptr)
                listener->process (kit::buffer::InterleavedView<FrameType> { scratch, numChannels, numChannels, numFrames });

            for (auto& p : replacePairs)
            {
                if (p.hostChannel >= output.numChannels)
                    continue;

                auto* dest = output.getChannel (p.hostChannel);

                for (uint32_t f = 0; f < numFrames; ++f)
                    dest[f] = static_cast<float> (scratch[size_t (f) * numChannels + p.endpointChannel]);
            }

            // Adds run after replaces, so a host channel fed by two channels of this endpoint
            // receives their sum.
            for (auto& p : addPairs)
            {
                if (p.hostChannel >= output.numChannels)
                    continue;

                auto* dest = output.getChannel (p.hostChannel);

                for (uint32_t f = 0; f < numFrames; ++f)
                    dest[f] += static_cast<float> (scratch[size_t (f) * numChannels + p.endpointChannel]);
            }
        });
}

// Explicit instantiations for the two sample widths the constructor's scratch sizing allows.
template void AudioMIDIPerformer::Builder::addOutputCopyFunction<float> (
    EndpointHandle, uint32_t, std::span<const uint32_t>, std::span<const uint32_t>, std::shared_ptr<AudioDataListener>);
template void AudioMIDIPerformer::Builder::addOutputCopyFunction<double> (
    EndpointHandle, uint32_t, std::span<const uint32_t>, std::span<const uint32_t>, std::shared_ptr<AudioDataListener>);

// Adds a post-render function that zeroes every host channel no output copy has claimed so far,
// including all channels past the highest claimed one. Claims made after this call are not seen.
void AudioMIDIPerformer::Builder::createOutputChannelClearAction()
{
    const auto numBits = static_cast<uint32_t> (usedOutputChannels.size());
    uint32_t firstUnclaimed = 0;   // one more than the highest used channel

    for (uint32_t i = 0; i < numBits; ++i)
        if (usedOutputChannels[i])
            firstUnclaimed = i + 1;

    auto& functions = performer->postRenderFunctions;

    // With no claims at all, every host channel is zeroed.
    if (firstUnclaimed == 0)
    {
        functions.push_back ([] (const Block& block)
        {
            for (uint32_t c = 0; c < block.audioOutput.numChannels; ++c)
                clearChannel (block.audioOutput, c);
        });

        return;
    }

    // Example: claims on channels 0 and 2 give firstUnclaimed 3 and unusedBelow [1], so channel 1
    // and channels 3 onward are zeroed.
    std::vector<uint32_t> unusedBelow;

    for (uint32_t i = 0; i < firstUnclaimed; ++i)
        if (! usedOutputChannels[i])
            unusedBelow.push_back (i);

    // Claims that leave no gap need only the channels past the highest claimed one cleared.
    if (unusedBelow.empty())
    {
        functions.push_back ([firstUnclaimed] (const Block& block)
        {
            for (uint32_t c = firstUnclaimed; c < block.audioOutput.numChannels; ++c)
                clearChannel (block.audioOutput, c);
        });

        return;
    }

    functions.push_back ([firstUnclaimed, unusedBelow = std::move (unusedBelow)] (const Block& block)
    {
        for (auto c : unusedBelow)
            clearChannel (block.audioOutput, c);

        for (uint32_t c = firstUnclaimed; c < block.audioOutput.numChannels; ++c)
            clearChannel (block.audioOutput, c);
    });
}

// Every registered MIDI input endpoint receives each incoming short message.
void AudioMIDIPerformer::Builder::registerMIDIInput (const EndpointDetails& endpoint)
{
    performer->midiInputHandles.push_back (getEndpointHandle (endpoint));
}

// createPerformerInstance reserves MIDI output space from the size of this list, so outputs
// registered after it runs are not counted.
void AudioMIDIPerformer::Builder::registerMIDIOutput (const EndpointDetails& endpoint)
{
    performer->midiOutputHandles.push_back (getEndpointHandle (endpoint));
}

// Replaces the ready callback. An empty callback leaves the endpoint list unbuilt; otherwise each
// event output with a nonzero handle is added, and moveOutputEventsToQueue queues events from
// exactly those endpoints.
void AudioMIDIPerformer::Builder::forwardOutputEvents (std::function<void()> callback)
{
    auto& owner = *performer;
    owner.onOutputEventsReady = std::move (callback);

    if (! owner.onOutputEventsReady)
        return;

    for (auto& output : owner.engine.getOutputEndpoints())
    {
        if (! output.isEvent())
            continue;

        if (auto handle = getEndpointHandle (output); handle != 0)
            owner.outputEventEndpoints.push_back ({ handle, output.endpointID });
    }
}

} // namespace trel
