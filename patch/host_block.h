#pragma once

// Patch::HostBlock: one block of a host's audio callback as the runtime plays
// it, and Patch::playHostBlock, the one entry through which a host layer (the
// JUCE adapter, tests) has the patch play it. The host layer only translates
// its own types: it hands over the channel array, reads its incoming MIDI into
// the runtime, answers the transport question and takes the outgoing MIDI.
//
// Per block, in this order: the playability check (nothing is touched when the
// patch cannot play), denormals flushed for the rest of the block, the host's
// transport posted to timeline endpoints, startWriting, then under the
// renderer's lock: the incoming MIDI collected and echoed to the views that
// watch MIDI, the performer run over the block (cut at the MIDI messages'
// frames), the processing-load measurement, and the wake of the client event
// queue's dispatch when records were written.

#include "engine/timeline.h"
#include "patch/patch.h"

#include <cstdint>
#include <optional>

namespace trel
{

class Patch::HostBlock
{
public:
    /// Receives the block's incoming MIDI messages, in the host's order.
    class MIDISink
    {
    public:
        /// One message; one longer than three bytes is skipped.
        virtual void add (int32_t frame, const uint8_t* bytes, uint32_t numBytes) = 0;

    protected:
        ~MIDISink() = default;
    };

    HostBlock (float* const* channelsToUse, uint32_t numChannelsToUse, uint32_t numFramesToUse) noexcept
        : channels (channelsToUse), numChannels (numChannelsToUse), numFrames (numFramesToUse) {}

    virtual ~HostBlock() = default;

    /// Asked only when the renderer has timeline endpoints.
    virtual std::optional<HostTransportPosition> getTransportPosition() = 0;

    /// Called once the block is known to be played, before anything is written.
    virtual void startWriting() = 0;

    /// Hands every incoming message to the sink, in order; the host's incoming
    /// list may be emptied afterwards (the outgoing messages follow).
    virtual void readIncomingMIDI (MIDISink&) = 0;

    /// One outgoing message of up to three bytes at a frame of the block.
    virtual void addOutgoingMIDI (uint32_t frame, const uint8_t* bytes, uint32_t numBytes) = 0;

    /// The host's channels, read as input and overwritten with the output in
    /// place (inputs first, then outputs, by index).
    float* const* const channels;
    const uint32_t numChannels;
    const uint32_t numFrames;
};

} // namespace trel
