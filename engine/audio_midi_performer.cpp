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
    constexpr uint32_t valueRecordFlag = 0x80000000u;
    constexpr uint32_t inputRecordHeaderSize = 8;    // handle, type index or frames
    constexpr uint32_t outputRecordHeaderSize = 16;  // handle, type index, frame

    using kit::bytes::readUnaligned;
    using kit::bytes::writeUnaligned;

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
        const AudioMIDIPerformer::MIDIOutputHandler* target = nullptr;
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
        if (forwarder.target == nullptr || ! *forwarder.target)
            return {};

        return [f = &forwarder] (uint32_t frame, kit::midi::Message message) { (*f) (frame, message); };
    }
}

//==============================================================================
AudioMIDIPerformer::AudioMIDIPerformer (Engine engineToUse)
    : engine (std::move (engineToUse))
{
    auto inputs = engine.getInputEndpoints();
    auto outputs = engine.getOutputEndpoints();

    coercionList.initialise (inputs, outputs, [this] (std::string_view id) { return lookUpHandle (id); });

    for (auto& input : inputs)
        inputEndpointHandles[input.endpointID] = lookUpHandle (input.endpointID);

    size_t largestOutput = 0;

    for (auto& output : outputs)
    {
        if (auto numChannels = getNumFloatChannelsInStream (output); numChannels > 0)
        {
            size_t sampleSize = isFloat32 (output.dataTypes.front()) ? sizeof (float) : sizeof (double);
            largestOutput = std::max (largestOutput, size_t (numChannels) * maxFramesPerPiece * sampleSize);
        }
    }

    outputScratch.assign (largestOutput, 0);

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
    if (engine && engine.isLoaded())
        return engine.getEndpointHandle (endpointID);

    return 0;
}

void AudioMIDIPerformer::createPerformerInstance()
{
    Performer newPerformer;

    if (engine && engine.isLinked())
        newPerformer = engine.createPerformer();

    performer = std::move (newPerformer);

    if (performer)
    {
        // A performer that claims a maximum of 0 frames still gets pieces of one
        // frame: a limit of 0 could never make progress through a block.
        maxBlockSize = std::clamp (performer.getMaximumBlockSize(), 1u, maxFramesPerPiece);
        midiOutputMessages.reserve (size_t (performer.getEventBufferSize()) * midiOutputHandles.size());
    }
}

//==============================================================================
bool AudioMIDIPerformer::process (const Block& block) noexcept
{
    if (! performer)
        return false;

    const auto numFrames = block.audioOutput.numFrames;

    if (numFrames <= std::max (maxBlockSize, 1u))
        return processPiece (block);

    MIDIForwarder forwarder { &block.onMidiOutputMessage, 0 };
    auto forwardingHandler = makeForwardingHandler (forwarder);

    for (uint32_t start = 0; start < numFrames;)
    {
        const auto pieceLength = std::min (numFrames - start, std::max (maxBlockSize, 1u));
        const auto end = start + pieceLength;
        forwarder.offset = start;

        Block piece { block.audioInput.getFrameRange (start, end),
                      block.audioOutput.getFrameRange (start, end),
                      start == 0 ? block.midiMessages : std::span<const MIDIMessage>(),
                      forwardingHandler };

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
    if (numMessages == 0 || messages == nullptr || frames == nullptr)
        return process (Block { input, output, {}, midiOutputHandler });

    const auto numFrames = output.numFrames;
    MIDIForwarder forwarder { &midiOutputHandler, 0 };
    auto forwardingHandler = makeForwardingHandler (forwarder);

    uint32_t start = 0, next = 0;

    while (start < numFrames)
    {
        const auto first = next;

        while (next < numMessages && frames[next] <= static_cast<int64_t> (start))
            ++next;

        auto end = numFrames;

        if (next < numMessages)
            end = static_cast<uint32_t> (std::min<int64_t> (frames[next], numFrames));

        forwarder.offset = start;

        Block piece { input.getFrameRange (start, end),
                      output.getFrameRange (start, end),
                      std::span<const MIDIMessage> (messages + first, next - first),
                      forwardingHandler };

        if (! process (piece))
            return false;

        start = end;
    }

    return true;
}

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

        performer.setBlockSize (numFrames);

        for (auto& f : preRenderFunctions)
            f (block);

        // Values that wait outside the queue are newer than every record of
        // their endpoint that was queued before they started waiting, so they
        // go after the drain; only those already waiting before the drain takes
        // its snapshot may go now, as a record queued after the snapshot can be
        // older than a value that started waiting later.
        const bool valuesWaiting = markWaitingValues();

        drainInputQueue();

        if (valuesWaiting)
            deliverWaitingValues();

        if (! midiInputHandles.empty())
            deliverMIDIInput (block);

        performer.advance();

        if (block.onMidiOutputMessage)
            dispatchMIDIOutputEvents (block);

        for (auto& f : postRenderFunctions)
            f (block);

        if (onOutputEventsReady)
            moveOutputEventsToQueue();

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
        if (size < inputRecordHeaderSize)
            return;

        auto* bytes = static_cast<const uint8_t*> (data);
        auto handle = readUnaligned<uint32_t> (bytes);
        auto word = readUnaligned<uint32_t> (bytes + 4);
        auto* payload = bytes + inputRecordHeaderSize;

        if ((word & valueRecordFlag) != 0)
            performer.setInputValue (handle, payload, word & ~valueRecordFlag);
        else
            performer.addInputEvent (handle, word, payload);
    });
}

bool AudioMIDIPerformer::markWaitingValues() noexcept
{
    if (! anyValueWaiting.exchange (false, std::memory_order_acq_rel))
        return false;

    for (size_t i = 0; i < numWaitingValueSlots; ++i)
        waitingValues[i].dueThisPiece = waitingValues[i].waiting.load (std::memory_order_acquire);

    return true;
}

void AudioMIDIPerformer::deliverWaitingValues()
{
    for (size_t i = 0; i < numWaitingValueSlots; ++i)
    {
        auto& slot = waitingValues[i];

        if (! std::exchange (slot.dueThisPiece, false))
            continue;

        if (! slot.waiting.exchange (false, std::memory_order_acq_rel))
            continue;

        // A writer may replace the value meanwhile: it then raises the slot
        // again, and the newer value also goes with the next block.
        const auto data = slot.data.load (std::memory_order_relaxed);
        const auto word = slot.word.load (std::memory_order_relaxed);
        const auto handle = slot.handle.load (std::memory_order_relaxed);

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
        if (message.length == 0 || message.length > 3 || message.data == nullptr)
            continue;

        const int32_t packed = kit::midi::packShortMessage (message.data, message.length);

        for (auto handle : midiInputHandles)
            performer.addInputEvent (handle, 0, &packed);
    }
}

void AudioMIDIPerformer::dispatchMIDIOutputEvents (const Block& block)
{
    struct ClearOnExit
    {
        std::vector<MIDIOutputMessage>& list;
        ~ClearOnExit()  { list.clear(); }
    } clearOnExit { midiOutputMessages };

    for (auto handle : midiOutputHandles)
    {
        performer.iterateOutputEvents (handle, this,
            [] (void* context, EndpointHandle, uint32_t, uint32_t frameOffset, const void* data, uint32_t size) -> bool
            {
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

    for (size_t i = 1; i < list.size(); ++i)
    {
        auto m = list[i];
        auto j = i;

        for (; j > 0 && list[j - 1].frame > m.frame; --j)
            list[j] = list[j - 1];

        list[j] = m;
    }

    for (auto& m : list)
        block.onMidiOutputMessage (m.frame, kit::midi::Message { m.bytes, kit::midi::getShortMessageLength (m.bytes[0]) });
}

void AudioMIDIPerformer::moveOutputEventsToQueue()
{
    struct Context
    {
        AudioMIDIPerformer& owner;
        uint64_t blockStartFrame;
        bool anyEventSeen = false;
    } context { *this, totalFramesProcessed };

    for (auto& endpoint : outputEventEndpoints)
    {
        performer.iterateOutputEvents (endpoint.handle, &context,
            [] (void* c, EndpointHandle handle, uint32_t typeIndex, uint32_t frameOffset, const void* data, uint32_t size) -> bool
            {
                auto& ctx = *static_cast<Context*> (c);
                ctx.anyEventSeen = true;

                if (size > std::numeric_limits<uint32_t>::max() - outputRecordHeaderSize)
                    return false;

                const uint64_t frame = ctx.blockStartFrame + frameOffset;

                return ctx.owner.outputEventQueue.push (outputRecordHeaderSize + size, [&] (void* dest)
                {
                    auto* bytes = static_cast<uint8_t*> (dest);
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
bool AudioMIDIPerformer::writeInputRecord (EndpointHandle handle, uint32_t word, const void* data, uint32_t size)
{
    if (size > std::numeric_limits<uint32_t>::max() - inputRecordHeaderSize)
        return false;

    return inputEventQueue.push (inputRecordHeaderSize + size, [&] (void* dest)
    {
        auto* bytes = static_cast<uint8_t*> (dest);
        writeUnaligned (bytes, handle);
        writeUnaligned (bytes + 4, word);

        if (size > 0)
            std::memcpy (bytes + inputRecordHeaderSize, data, size);
    });
}

bool AudioMIDIPerformer::writeInputRecordWithRetry (EndpointHandle handle, uint32_t word, const void* data,
                                                    uint32_t size, uint32_t timeoutMs)
{
    if (writeInputRecord (handle, word, data, size))
        return true;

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
    auto result = coercionList.coerceValueToMatchingType (handle, value, EndpointType::event);

    if (! result.ok)
        return {};

    return { result.data, result.dataSize, result.typeIndex & ~valueRecordFlag, true };
}

AudioMIDIPerformer::InputRecordData AudioMIDIPerformer::convertValue (EndpointHandle handle,
                                                                     const kit::value::ValueView& value,
                                                                     uint32_t framesToReachValue)
{
    auto* input = coercionList.findInput (handle);

    if (input == nullptr || input->endpointType != EndpointType::value || input->scratch.empty())
        return {};

    // A value record carries no type index, so only the endpoint's first type can be used.
    auto& scratch = input->scratch.front();
    const void* data = value.getRawData();

    if (scratch.type != value.getType())
    {
        auto target = scratch.view;

        if (! EndpointTypeCoercionHelperList::ScratchSpace::coerceToTargetType (target, value))
            return {};

        data = target.getRawData();
    }

    return { data, scratch.dataSize, (framesToReachValue & ~valueRecordFlag) | valueRecordFlag, true };
}

bool AudioMIDIPerformer::postEvent (EndpointHandle handle, const kit::value::ValueView& value, uint32_t timeoutMs)
{
    auto record = convertEvent (handle, value);
    return record.ok && writeInputRecordWithRetry (handle, record.word, record.data, record.size, timeoutMs);
}

bool AudioMIDIPerformer::postValue (EndpointHandle handle, const kit::value::ValueView& value,
                                    uint32_t framesToReachValue, uint32_t timeoutMs)
{
    auto record = convertValue (handle, value, framesToReachValue);
    return record.ok && writeInputRecordWithRetry (handle, record.word, record.data, record.size, timeoutMs);
}

bool AudioMIDIPerformer::postNewestValue (EndpointHandle handle, const kit::value::ValueView& value,
                                          uint32_t framesToReachValue)
{
    auto found = coercionList.inputsByHandle.find (handle);

    if (found == coercionList.inputsByHandle.end() || found->second >= numWaitingValueSlots)
        return false;

    const auto kind = coercionList.inputs[found->second].endpointType;

    auto record = kind == EndpointType::event ? convertEvent (handle, value)
                : kind == EndpointType::value ? convertValue (handle, value, framesToReachValue)
                                              : InputRecordData();

    if (! record.ok)
        return false;

    auto& slot = waitingValues[found->second];

    // While a value waits, later ones wait behind it rather than overtake it in
    // the queue.
    if (! slot.waiting.load (std::memory_order_acquire)
         && writeInputRecord (handle, record.word, record.data, record.size))
        return true;

    uint64_t data = 0;

    if (record.size > sizeof (data))
        return false;

    std::memcpy (&data, record.data, record.size);
    slot.data.store (data, std::memory_order_relaxed);
    slot.word.store (record.word, std::memory_order_relaxed);
    slot.handle.store (handle, std::memory_order_relaxed);
    slot.waiting.store (true, std::memory_order_release);
    anyValueWaiting.store (true, std::memory_order_release);
    return true;
}

bool AudioMIDIPerformer::postEventOnce (const EndpointID& endpointID, const kit::value::ValueView& value)
{
    auto found = inputEndpointHandles.find (endpointID);

    if (found == inputEndpointHandles.end())
        return false;

    return postEvent (found->second, value, 0);
}

void AudioMIDIPerformer::drainOutputEvents (const OutputEventCallback& callback)
{
    outputEventQueue.popAllAvailable ([&] (const void* data, uint32_t size)
    {
        if (size < outputRecordHeaderSize)
            return;

        auto* bytes = static_cast<const uint8_t*> (data);
        auto handle = readUnaligned<uint32_t> (bytes);
        auto typeIndex = readUnaligned<uint32_t> (bytes + 4);
        auto frame = readUnaligned<uint64_t> (bytes + 8);
        auto* payload = bytes + outputRecordHeaderSize;

        auto* view = coercionList.getOutputView (handle, typeIndex, payload);

        // A record shorter than its type would make the view read past it.
        if (view == nullptr || view->getRawDataSize() > size - outputRecordHeaderSize)
            return;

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

    if (numChannels == 0)
        return;

    auto& owner = *performer;

    if (owner.inputScratch.size() < size_t (numChannels) * maxFramesPerPiece)
        owner.inputScratch.resize (size_t (numChannels) * maxFramesPerPiece);

    struct Pair { uint32_t endpointChannel, hostChannel; };
    std::vector<Pair> pairs;
    std::vector<bool> fed (numChannels, false);
    const auto numPairs = std::min (hostChannels.size(), endpointChannels.size());

    for (size_t i = 0; i < numPairs; ++i)
    {
        if (endpointChannels[i] < numChannels)
        {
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

            if (listener != nullptr)
                listener->process (kit::buffer::InterleavedView<float> { dest, numChannels, numChannels, numFrames });

            owner->performer.setInputFrames (handle, dest, numFrames);
        });
}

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

    if (replacePairs.empty() && addPairs.empty() && listener == nullptr)
        return;

    if (numChannels == 0)
        return;

    const auto scratchNeeded = size_t (numChannels) * maxFramesPerPiece * sizeof (FrameType);

    if (owner.outputScratch.size() < scratchNeeded)
        owner.outputScratch.resize (scratchNeeded);

    auto* o = &owner;

    // Listener only: the frames go to the scratch and on to the listener.
    if (replacePairs.empty() && addPairs.empty())
    {
        owner.postRenderFunctions.push_back ([o, handle, numChannels, listener = std::move (listener)] (const Block& block)
        {
            const auto numFrames = block.audioOutput.numFrames;
            auto* scratch = reinterpret_cast<FrameType*> (o->outputScratch.data());
            o->performer.copyOutputFrames (handle, scratch, numFrames);
            listener->process (kit::buffer::InterleavedView<FrameType> { scratch, numChannels, numChannels, numFrames });
        });

        return;
    }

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

template void AudioMIDIPerformer::Builder::addOutputCopyFunction<float> (
    EndpointHandle, uint32_t, std::span<const uint32_t>, std::span<const uint32_t>, std::shared_ptr<AudioDataListener>);
template void AudioMIDIPerformer::Builder::addOutputCopyFunction<double> (
    EndpointHandle, uint32_t, std::span<const uint32_t>, std::span<const uint32_t>, std::shared_ptr<AudioDataListener>);

void AudioMIDIPerformer::Builder::createOutputChannelClearAction()
{
    const auto numBits = static_cast<uint32_t> (usedOutputChannels.size());
    uint32_t firstUnclaimed = 0;   // one more than the highest used channel

    for (uint32_t i = 0; i < numBits; ++i)
        if (usedOutputChannels[i])
            firstUnclaimed = i + 1;

    auto& functions = performer->postRenderFunctions;

    if (firstUnclaimed == 0)
    {
        functions.push_back ([] (const Block& block)
        {
            for (uint32_t c = 0; c < block.audioOutput.numChannels; ++c)
                clearChannel (block.audioOutput, c);
        });

        return;
    }

    std::vector<uint32_t> unusedBelow;

    for (uint32_t i = 0; i < firstUnclaimed; ++i)
        if (! usedOutputChannels[i])
            unusedBelow.push_back (i);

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

void AudioMIDIPerformer::Builder::registerMIDIInput (const EndpointDetails& endpoint)
{
    performer->midiInputHandles.push_back (getEndpointHandle (endpoint));
}

void AudioMIDIPerformer::Builder::registerMIDIOutput (const EndpointDetails& endpoint)
{
    performer->midiOutputHandles.push_back (getEndpointHandle (endpoint));
}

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
