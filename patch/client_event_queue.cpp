#include "patch/client_event_queue.h"

#include "kit/message_loop.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

namespace trel
{

namespace
{
    // Little-endian field writers/readers over unaligned bytes (x86-64 is
    // little-endian, so a plain copy is the wire form).
    static_assert (std::endian::native == std::endian::little);

    template <typename T>
    uint8_t* put (uint8_t* dest, T value) noexcept
    {
        std::memcpy (dest, &value, sizeof (T));
        return dest + sizeof (T);
    }

    uint8_t* putBytes (uint8_t* dest, const void* source, size_t size) noexcept
    {
        if (size != 0)
            std::memcpy (dest, source, size);

        return dest + size;
    }

    template <typename T>
    T get (const uint8_t* source) noexcept
    {
        T value;
        std::memcpy (&value, source, sizeof (T));
        return value;
    }

    constexpr uint8_t kindByte (Patch::ClientEventQueue::RecordKind k) noexcept   { return static_cast<uint8_t> (k); }
}

//==============================================================================
// The one call on the main loop that runs the drains of every queue in the
// process, with one budget for all of them.
class Patch::ClientEventQueue::DrainRound
{
public:
    /// Dispatch thread: the queue has records for its views. Its drain runs in
    /// the next round, after the queues that asked before it.
    static void request (ClientEventQueue& queue)
    {
        auto& r = get();
        const std::scoped_lock l (r.lock);
        r.waiting.emplace_back (&queue, queue.dispatchCallback);
        r.postLocked();
    }

    /// Message thread, once the queue's dispatch thread has stopped: forgets
    /// the queue, and takes the round back from the main loop when nobody else
    /// waits for it (a process whose last patch goes leaves nothing behind).
    static void withdraw (ClientEventQueue& queue)
    {
        auto& r = get();
        const std::scoped_lock l (r.lock);
        std::erase_if (r.waiting, [&queue] (auto& w) { return w.first == &queue; });

        if (r.waiting.empty() && r.posted)
        {
            r.posted = false;
            r.post.cancel();
        }
    }

    /// Message thread, inside a round: one message has been sent. False once
    /// the round's budget is spent.
    static bool spend()
    {
        auto& r = get();

        if (r.messagesLeft > 0)
            --r.messagesLeft;

        return r.budgetLeft();
    }

private:
    std::mutex lock;
    // The queues waiting for their drain, in the order they asked, with the
    // holders of their drains (empty once a queue has stopped).
    std::deque<std::pair<ClientEventQueue*, kit::threading::ThreadSafeFunctor<void()>>> waiting;
    bool posted = false;
    std::chrono::steady_clock::time_point lastRoundEnd;
    kit::messageloop::CancellablePost post;

    // The running round's budget (message thread only).
    std::chrono::steady_clock::time_point deadline;
    uint32_t messagesLeft = 0;

    // Never destroyed: a round may be asked for while the process exits, and
    // the last queue to go takes its call off the main loop (withdraw).
    static DrainRound& get()
    {
        static auto* round = new DrainRound();
        return *round;
    }

    bool budgetLeft() const
    {
        return messagesLeft > 0 && std::chrono::steady_clock::now() < deadline;
    }

    void postLocked()
    {
        if (posted || waiting.empty())
            return;

        posted = true;

        // Rounds back to back (records arriving all the time) give way to input
        // and redraws; the first round after a pause goes out at once.
        const bool busy = std::chrono::steady_clock::now() - lastRoundEnd < drainLimits.busyInterval;
        post.post ([] { get().run(); }, busy ? kit::messageloop::idlePriority : kit::messageloop::postPriority);
    }

    void run()
    {
        size_t numToDrain = 0;

        {
            const std::scoped_lock l (lock);
            posted = false;
            numToDrain = waiting.size();   // a queue cut short asks again, for the next round
        }

        deadline = std::chrono::steady_clock::now() + drainLimits.maxTime;
        messagesLeft = std::max (drainLimits.maxMessages, 1u);

        // The first drain runs whatever the budget, so every round gets on.
        for (size_t i = 0; i < numToDrain && (i == 0 || budgetLeft()); ++i)
        {
            kit::threading::ThreadSafeFunctor<void()> drain;

            {
                const std::scoped_lock l (lock);

                if (waiting.empty())
                    break;

                drain = std::move (waiting.front().second);
                waiting.pop_front();
            }

            drain();
        }

        const std::scoped_lock l (lock);
        lastRoundEnd = std::chrono::steady_clock::now();
        postLocked();
    }
};

Patch::ClientEventQueue::DrainLimits Patch::ClientEventQueue::drainLimits;

//==============================================================================
Patch::ClientEventQueue::ClientEventQueue (Patch& p) : patch (p)
{
    cpuMonitor.onCPULevel = [this] (float level) { postCPULevel (level); };
}

Patch::ClientEventQueue::~ClientEventQueue()
{
    stopDispatch();
    cpuMonitor.onCPULevel = nullptr;
}

void Patch::ClientEventQueue::prepare (double sampleRate)
{
    cpuMonitor.prepare (sampleRate);

    // Empty the ring under the writers' flag: parameter writers on build or host
    // threads may be writing right now, and keep the same memory throughout.
    records.reset();
    parameterChangesDropped.store (false, std::memory_order_release);
    prepared.store (true, std::memory_order_release);

    dispatchCallback.set ([this] { drain(); });

    // A drain posted for the previous dispatch may never have run (it found the
    // holder empty); the flag must not keep the new dispatch from posting.
    dispatchThread.stop();
    drainPosted.store (false, std::memory_order_release);
    dispatchWanted = true;

    // With no view there is nobody to drain to: the thread starts with the first
    // view (startDispatchForViews), so that a processor without an editor never
    // starts one.
    if (! patch.viewList.empty())
        dispatchThread.start (0, [this] { dispatch(); });
}

void Patch::ClientEventQueue::startDispatchForViews()
{
    if (! dispatchWanted || dispatchThread.isRunning())
        return;

    // What was written while nobody could see it is for nobody.
    records.reset();
    drainPosted.store (false, std::memory_order_release);
    dispatchThread.start (0, [this] { dispatch(); });
}

void Patch::ClientEventQueue::stopDispatch()
{
    dispatchWanted = false;
    dispatchCallback.reset();
    dispatchThread.stop();
    DrainRound::withdraw (*this);
}

void Patch::ClientEventQueue::triggerDispatch() noexcept
{
    dispatchThread.trigger();
}

void Patch::ClientEventQueue::triggerDispatchIfRecordsPending() noexcept
{
    // Most blocks write nothing: a plain read first spares them the locked exchange.
    if (recordsPending.load (std::memory_order_relaxed) && recordsPending.exchange (false, std::memory_order_acq_rel))
        dispatchThread.trigger();
}

//==============================================================================
template <typename Writer>
bool Patch::ClientEventQueue::write (uint64_t payloadSize, Writer&& writer) noexcept
{
    // Anything bigger than the ring can never fit; checking here also keeps the
    // size within the 32 bits of the length word.
    if (payloadSize == 0 || payloadSize >= capacity || ! prepared.load (std::memory_order_acquire))
        return false;

    // One try that never waits for another writer: most writers here are the
    // audio thread, which may have preempted the writer inside the ring. A
    // record that finds the ring taken is dropped like one that finds it full.
    return records.tryPush (static_cast<uint32_t> (payloadSize),
                            [&writer] (void* dest) noexcept { writer (static_cast<uint8_t*> (dest)); });
}

bool Patch::ClientEventQueue::postParameterChange (std::string_view endpointID, float value) noexcept
{
    const bool written = write (5 + uint64_t (endpointID.size()), [&] (uint8_t* d) noexcept
    {
        d = put (d, kindByte (RecordKind::parameterChange));
        d = put (d, value);
        putBytes (d, endpointID.data(), endpointID.size());
    });

    // Before the trigger, so that the drain it wakes sees the flag.
    if (! written && isPrepared())
        parameterChangesDropped.store (true, std::memory_order_release);

    triggerDispatch();
    return written;
}

bool Patch::ClientEventQueue::postAudioLevels (uint16_t viewNumber, std::string_view replyType,
                                               kit::buffer::ChannelArrayView<const float> minAndMax) noexcept
{
    recordsPending.store (true, std::memory_order_release);

    const auto numChannels = minAndMax.getNumChannels();

    if (numChannels > maxLevelChannels || (numChannels != 0 && minAndMax.getNumFrames() < 2))
        return false;

    return write (5 + 8 * uint64_t (numChannels) + replyType.size(), [&] (uint8_t* d) noexcept
    {
        d = put (d, kindByte (RecordKind::audioLevels));
        d = put (d, viewNumber);
        d = put (d, static_cast<uint16_t> (numChannels));

        for (uint32_t ch = 0; ch < numChannels; ++ch)
        {
            d = put (d, minAndMax.getSample (ch, 0));
            d = put (d, minAndMax.getSample (ch, 1));
        }

        putBytes (d, replyType.data(), replyType.size());
    });
}

bool Patch::ClientEventQueue::postAudioFullData (const PatchView& view, std::string_view replyType,
                                                 kit::buffer::ChannelArrayView<const float> samples) noexcept
{
    return postAudioBlock (view.viewNumber, replyType, samples);
}

bool Patch::ClientEventQueue::postAudioBlock (uint16_t viewNumber, std::string_view replyType,
                                              kit::buffer::ChannelArrayView<const float> samples) noexcept
{
    recordsPending.store (true, std::memory_order_release);

    const auto numChannels = samples.getNumChannels();
    const auto numFrames = samples.getNumFrames();

    if (numChannels > maxBlockChannels || numFrames > maxBlockFrames)
        return false;

    const uint64_t sampleBytes = 4 * uint64_t (numChannels) * numFrames;

    return write (6 + sampleBytes + replyType.size(), [&] (uint8_t* d) noexcept
    {
        d = put (d, kindByte (RecordKind::audioBlock));
        d = put (d, viewNumber);
        d = put (d, static_cast<uint8_t> (numChannels));
        d = put (d, static_cast<uint16_t> (numFrames));

        for (uint32_t ch = 0; ch < numChannels; ++ch)
            d = putBytes (d, samples.getChannel (ch), sizeof (float) * numFrames);

        putBytes (d, replyType.data(), replyType.size());
    });
}

bool Patch::ClientEventQueue::postEndpointEvent (uint16_t viewNumber, std::string_view replyType,
                                                 std::span<const uint8_t> serialisedValue) noexcept
{
    recordsPending.store (true, std::memory_order_release);

    // The length byte holds 1 to 255, with 0 standing for 256: an empty reply
    // type would be read back as 256 bytes, a longer one as its length modulo 256.
    if (replyType.empty() || replyType.size() > maxEventReplyTypeLength)
        return false;

    return write (4 + uint64_t (replyType.size()) + serialisedValue.size(), [&] (uint8_t* d) noexcept
    {
        d = put (d, kindByte (RecordKind::endpointEvent));
        d = put (d, viewNumber);
        d = put (d, static_cast<uint8_t> (replyType.size() & 0xff));
        d = putBytes (d, replyType.data(), replyType.size());
        putBytes (d, serialisedValue.data(), serialisedValue.size());
    });
}

bool Patch::ClientEventQueue::postEndpointEvent (uint16_t viewNumber, std::string_view replyType,
                                                 const kit::value::ValueView& value)
{
    auto bytes = value.serialise();
    return postEndpointEvent (viewNumber, replyType, std::span<const uint8_t> (bytes));
}

bool Patch::ClientEventQueue::postMIDIEcho (uint16_t viewNumber, std::string_view replyType,
                                            int32_t packedMessage) noexcept
{
    midiEchoMessage.setMessage (packedMessage);
    return postEndpointEvent (viewNumber, replyType, midiEchoMessage.getSerialisedData());
}

bool Patch::ClientEventQueue::postCPULevel (float level) noexcept
{
    const bool written = write (5, [level] (uint8_t* d) noexcept
    {
        d = put (d, kindByte (RecordKind::cpuLevel));
        put (d, level);
    });

    recordsPending.store (true, std::memory_order_release);
    return written;
}

bool Patch::ClientEventQueue::postRawRecord (std::span<const uint8_t> payload) noexcept
{
    return write (payload.size(), [&] (uint8_t* d) noexcept { putBytes (d, payload.data(), payload.size()); });
}

//==============================================================================
void Patch::ClientEventQueue::dispatch()
{
    // Only the first wake after a drain has started asks for another one.
    if (! drainPosted.exchange (true, std::memory_order_acq_rel))
        DrainRound::request (*this);
}

namespace
{
    // One record that cannot be read, or a view that throws, costs only that
    // message: the drain carries on, and the record's space is freed with the rest.
    template <typename Send>
    void sendSafely (Send&& send)
    {
        try
        {
            send();
        }
        catch (const std::exception& e)
        {
            std::cerr << "Client event dropped: " << e.what() << std::endl;
        }
        catch (...)
        {
            std::cerr << "Client event dropped: unknown exception" << std::endl;
        }
    }
}

void Patch::ClientEventQueue::drain()
{
    // Cleared before reading, so that a record written after the read snapshot
    // below posts a drain of its own. An exchange, not a store: it must be
    // ordered before the snapshot of the write position (a store could pass
    // that load, and a trigger seeing the flag still set would post nothing
    // for a record the snapshot missed).
    drainPosted.exchange (false, std::memory_order_acq_rel);

    // Taken before the snapshot for the same reason: a drop after it sets the
    // flag again and wakes another drain.
    const bool resendParameterValues = parameterChangesDropped.exchange (false, std::memory_order_acq_rel);

    // First a look at everything queued, to find each endpoint's newest value:
    // the older ones need not reach the views at all.
    newestParameterRecord.clear();
    uint32_t numSeen = 0;

    const auto available = records.peekAvailable ([this, &numSeen] (const void* data, uint32_t size)
    {
        auto* bytes = static_cast<const uint8_t*> (data);

        if (size >= 5 && bytes[0] == kindByte (RecordKind::parameterChange))
            newestParameterRecord[std::string_view (reinterpret_cast<const char*> (bytes) + 5, size - 5)] = numSeen;

        ++numSeen;
    });

    uint32_t index = 0;

    const auto taken = records.popAvailableWhile (available, [&] (const void* data, uint32_t size)
    {
        auto* bytes = static_cast<const uint8_t*> (data);
        const auto thisIndex = index++;

        if (size >= 5 && bytes[0] == kindByte (RecordKind::parameterChange))
        {
            auto found = newestParameterRecord.find (std::string_view (reinterpret_cast<const char*> (bytes) + 5, size - 5));

            if (found != newestParameterRecord.end() && found->second != thisIndex)
                return true;   // a newer value of this endpoint comes later
        }

        sendSafely ([&] { handleRecord (bytes, size); });
        return DrainRound::spend();
    });

    // Values lost to a full ring go out now, also when the round's budget cut
    // this drain short: every parameter record sends the value the parameter
    // holds when it is sent, so the records still queued cannot take the views
    // back to an older value, and the views need not wait for the backlog
    // (level meters of a render far faster than real time) to learn them.
    if (resendParameterValues)
        sendAllCurrentParameterValues();

    // The round's budget is spent: the rest waits for the next round, behind
    // whatever else the main loop has to do.
    if (taken < available)
        dispatch();
}

void Patch::ClientEventQueue::sendAllCurrentParameterValues()
{
    if (auto r = patch.getRenderer())
        for (auto& parameter : r->parameterList)
            if (parameter != nullptr)
                sendSafely ([&] { patch.sendCurrentParameterValueToViews (parameter->properties.endpointID); });
}

PatchView* Patch::ClientEventQueue::findView (uint16_t viewNumber) const
{
    for (auto* v : patch.viewList)
        if (v != nullptr && v->viewNumber == viewNumber)
            return v;

    return nullptr;
}

void Patch::ClientEventQueue::handleRecord (const uint8_t* data, uint32_t size)
{
    if (size == 0)
        return;

    // Records are written only by this class, so a short one means memory went
    // wrong somewhere: such a record is skipped rather than read past its end.
    auto text = [data, size] (uint32_t start)
    {
        return std::string_view (reinterpret_cast<const char*> (data) + start, size - start);
    };

    switch (static_cast<RecordKind> (data[0]))
    {
        case RecordKind::parameterChange:
        {
            if (size < 5)
                return;

            // The parameter's value as it is now, not the one in the record:
            // setters on several threads may have written their records in
            // another order than their values, and the views must end on the
            // newest. An ID that names no parameter keeps the record's value.
            EndpointID endpointID (text (5));
            auto value = get<float> (data + 1);

            if (auto r = patch.getRenderer())
                if (auto found = r->parametersByID.find (endpointID); found != r->parametersByID.end() && found->second != nullptr)
                    value = found->second->getValue();

            patch.sendParameterChangeToViews (endpointID, value);
            return;
        }

        case RecordKind::audioLevels:
        {
            if (size < 5)
                return;

            const auto numChannels = get<uint16_t> (data + 3);
            const uint32_t replyStart = 5 + 8u * numChannels;

            if (replyStart > size)
                return;

            auto* view = findView (get<uint16_t> (data + 1));

            if (view == nullptr)
                return;

            std::vector<float> minima (numChannels), maxima (numChannels);

            for (uint32_t ch = 0; ch < numChannels; ++ch)
            {
                minima[ch] = get<float> (data + 5 + 8 * ch);
                maxima[ch] = get<float> (data + 9 + 8 * ch);
            }

            auto message = kit::value::createObject ({});
            message.addMember ("min", kit::value::createArray (minima.data(), numChannels));
            message.addMember ("max", kit::value::createArray (maxima.data(), numChannels));
            patch.sendMessageToView (*view, text (replyStart), message);
            return;
        }

        case RecordKind::audioBlock:
        {
            if (size < 6)
                return;

            const uint32_t numChannels = data[3];
            const uint32_t numFrames = get<uint16_t> (data + 4);
            const uint32_t replyStart = 6 + 4 * numChannels * numFrames;

            if (replyStart > size)
                return;

            auto* view = findView (get<uint16_t> (data + 1));

            if (view == nullptr)
                return;

            std::vector<float> channel (numFrames);

            auto channels = kit::value::createArray (numChannels, [&] (uint32_t ch)
            {
                if (numFrames != 0)
                    std::memcpy (channel.data(), data + 6 + 4 * ch * numFrames, 4 * numFrames);

                return kit::value::createArray (channel.data(), numFrames);
            });

            auto message = kit::value::createObject ({});
            message.addMember ("data", channels);
            patch.sendMessageToView (*view, text (replyStart), message);
            return;
        }

        case RecordKind::endpointEvent:
        {
            if (size < 4)
                return;

            const uint32_t replyLength = data[3] == 0 ? 256u : data[3];
            const uint32_t valueStart = 4 + replyLength;

            if (valueStart > size)
                return;

            auto* view = findView (get<uint16_t> (data + 1));

            if (view == nullptr)
                return;

            auto value = kit::value::Value::deserialise (data + valueStart, size - valueStart);
            patch.sendMessageToView (*view, std::string_view (reinterpret_cast<const char*> (data) + 4, replyLength), value);
            return;
        }

        case RecordKind::cpuLevel:
        {
            if (size < 5)
                return;

            auto message = kit::value::createObject ({});
            message.addMember ("level", get<float> (data + 1));
            patch.broadcastMessageToViews ("cpu_info", message);
            return;
        }

        default:
            return;   // an unknown kind is skipped
    }
}

} // namespace trel
