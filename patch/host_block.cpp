#include "patch/host_block.h"

#include "engine/audio_midi_performer.h"
#include "kit/audio_block.h"
#include "patch/client_event_queue.h"
#include "patch/endpoint_listeners.h"
#include "patch/patch_renderer.h"

#include <algorithm>
#include <mutex>
#include <xmmintrin.h>

namespace trel
{

namespace
{
    /// Flush-to-zero and denormals-are-zero for the life of the object; the
    /// previous mode comes back on every exit.
    struct ScopedNoDenormals
    {
        // Hosts usually run with the mode set already; the control register is
        // then left alone both ways, as writing it (and reading it back) costs
        // more than a small block's bookkeeping.
        ScopedNoDenormals() noexcept : previous (_mm_getcsr()), changed ((previous & wanted) != wanted)
        {
            if (changed)
                _mm_setcsr (previous | wanted);
        }

        ~ScopedNoDenormals() noexcept
        {
            if (changed)
                _mm_setcsr (previous);
        }

        static constexpr unsigned flushToZero = 0x8000, denormalsAreZero = 0x0040, wanted = flushToZero | denormalsAreZero;
        const unsigned previous;
        const bool changed;
    };

    /// Collects a block's incoming MIDI into the patch's scratch lists and echoes
    /// each message to the views that watch a MIDI endpoint (under the renderer's lock).
    struct MIDICollector final : Patch::HostBlock::MIDISink
    {
        MIDICollector (Patch::BlockScratch& s, Patch::PatchRenderer& r, Patch::ClientEventQueue& q) noexcept
            : scratch (s), renderer (r), queue (q) {}

        void add (int32_t frame, const uint8_t* bytes, uint32_t numBytes) override
        {
            if (numBytes > 3)
                return;

            // The byte list may move while it grows, so an entry holds the message's
            // offset and length (offset << 2 | length); the views are made once every
            // byte is in place.
            scratch.midiMessages.push_back (static_cast<uint32_t> (scratch.midiBytes.size()) << 2 | numBytes);
            scratch.midiBytes.insert (scratch.midiBytes.end(), bytes, bytes + numBytes);
            scratch.midiFrames.push_back (frame);

            const auto packed = kit::midi::packShortMessage (bytes, numBytes);

            for (auto& monitor : renderer.endpointListeners.eventMonitors)
            {
                if (! monitor->isMIDI)
                    continue;

                queue.postMIDIEcho (monitor->view->viewNumber, monitor->replyType, packed);
                queue.recordsPending.store (true, std::memory_order_release);
            }
        }

        void makeViews()
        {
            for (auto entry : scratch.midiMessages)
                scratch.midiViews.push_back ({ scratch.midiBytes.data() + (entry >> 2), entry & 3u });
        }

        Patch::BlockScratch& scratch;
        Patch::PatchRenderer& renderer;
        Patch::ClientEventQueue& queue;
    };

    void postTransport (Patch::HostBlock& block, Patch::PatchRenderer& renderer)
    {
        const auto position = block.getTransportPosition();

        if (! position.has_value())
            return;

        const TimelineEndpointIDs ids { renderer.timeSignatureEndpointID, renderer.tempoEndpointID,
                                        renderer.transportStateEndpointID, renderer.positionEndpointID };

        renderer.timelineEvents.postFromHostPosition (*position, ids, *renderer.performer);
    }
}

//==============================================================================
Patch::BlockScratch::BlockScratch()
{
    midiBytes.reserve (1024);
    midiMessages.reserve (256);
    midiFrames.reserve (256);
    midiViews.reserve (256);
}

void Patch::BlockScratch::clear() noexcept
{
    midiBytes.clear();
    midiMessages.clear();
    midiFrames.clear();
    midiViews.clear();
}

//==============================================================================
bool Patch::playHostBlock (HostBlock& block) noexcept
{
    // The caller holds the lock that every install takes before it changes the
    // renderer, so the renderer read here stays for the whole block.
    auto* const r = renderer.get();

    if (r == nullptr || r->performer == nullptr || r->diagnostics.hasErrors())
        return false;

    // The performer's copy functions address host channels by index, up to the
    // channel counts the renderer was wired for; a smaller channel array gets
    // silence rather than reads and writes past its end.
    const auto numInputs  = r->playbackParams.numInputChannels;
    const auto numOutputs = r->playbackParams.numOutputChannels;

    if (block.numChannels < std::max (numInputs, numOutputs))
        return false;

    const ScopedNoDenormals noDenormals;

    try
    {
        if (r->hasTimelineEndpoints)
            postTransport (block, *r);

        block.startWriting();

        const std::scoped_lock lock (r->processLock);

        MIDICollector collector (blockScratch, *r, *clientEventQueue);
        block.readIncomingMIDI (collector);
        collector.makeViews();

        auto& queue = *clientEventQueue;
        queue.cpuMonitor.startBlock();

        const kit::buffer::ChannelArrayView<const float> input (block.channels, 0, numInputs, block.numFrames);
        const kit::buffer::ChannelArrayView<float> output (block.channels, 0, numOutputs, block.numFrames);

        // Captures one reference, so std::function keeps it without allocating.
        const AudioMIDIPerformer::MIDIOutputHandler midiOutput = [&block] (uint32_t frame, kit::midi::Message message)
        {
            const kit::midi::ShortMessage shortMessage (message);
            block.addOutgoingMIDI (frame, shortMessage.bytes, shortMessage.length);
        };

        auto& views = blockScratch.midiViews;

        if (views.empty())
            r->performer->process ({ input, output, {}, midiOutput });
        else
            r->performer->processWithTimeStampedMIDI (input, output, views.data(), blockScratch.midiFrames.data(),
                                                      static_cast<uint32_t> (views.size()), midiOutput);

        blockScratch.clear();

        queue.cpuMonitor.endBlock (block.numFrames);
        queue.triggerDispatchIfRecordsPending();
        return true;
    }
    catch (...)
    {
        // Only a failure to lock or to grow a scratch list gets here. Nothing may
        // leave the audio callback: the block is dropped.
        blockScratch.clear();
        return false;
    }
}

} // namespace trel
