// The process call: parameter records out to the host, input events in, the
// host's channel memory handed to the processor as one buffer, and events that
// arrive after the block's end kept for the next block.

#include "clap/clap_processor_wrapper.h"

#include <algorithm>
#include <cstring>

namespace
{
    /// A MIDI channel (0 to 15) and key (0 to 127) of a note event; the
    /// wildcard -1 and anything out of range name no single note.
    bool isSingleNote (const clap_event_note_t& e) noexcept
    {
        return e.channel >= 0 && e.channel < 16 && e.key >= 0 && e.key < 128;
    }
}

clap_process_status ClapProcessorWrapper::process (const clap_process_t* p) noexcept
{
    // Malformed calls are refused before anything is touched, so the records
    // queued for the host wait for the next good block. These are a few
    // compares per block; a refusal is noted for the host's log.
    if (p == nullptr)
    {
        noteHostFault (HostFault::nullProcess);
        return CLAP_PROCESS_ERROR;
    }

    const auto frames = p->frames_count;

    if (frames > maxFramesCount)
    {
        noteHostFault (HostFault::tooManyFrames);
        return CLAP_PROCESS_ERROR;
    }

    if ((p->audio_outputs == nullptr && p->audio_outputs_count > 0)
         || (p->audio_inputs == nullptr && p->audio_inputs_count > 0))
    {
        noteHostFault (HostFault::nullAudioBuffers);
        return CLAP_PROCESS_ERROR;
    }

    transport = p->transport;

    if (processorProperties != nullptr)
        processorProperties->transportInfo = transport;

    const auto* in = p->in_events;
    const uint32_t numEvents = isUsableEventList (in) ? in->size (in) : 0;
    uint32_t nextEvent = 0;

    if (frames > 0)
    {
        // Events inside the block take effect at its start: nothing splits it.
        for (; nextEvent < numEvents; ++nextEvent)
        {
            const auto* e = in->get (in, nextEvent);

            if (e != nullptr && e->time >= frames)
                break;

            handleEvent (e, 0);
        }

        // Outputs first, each port's channels taking the next indices; then the
        // inputs, copied into the output channel of the same index unless the
        // host already gave both the same memory. An input beyond the outputs
        // keeps its index but is processed in a copy: the host's input memory
        // is never written.
        const auto maxChannels = static_cast<uint32_t> (channels32.size());
        uint32_t numOut = 0;
        bool missingChannel = false;

        for (uint32_t port = 0; port < p->audio_outputs_count && numOut < maxChannels; ++port)
        {
            const auto& b = p->audio_outputs[port];

            for (uint32_t c = 0; c < b.channel_count && numOut < maxChannels; ++c)
            {
                auto* data = b.data32 != nullptr ? b.data32[c] : nullptr;
                missingChannel = missingChannel || data == nullptr;
                channels32[numOut++] = data;
            }
        }

        uint32_t numIn = 0;
        uint32_t numCopies = 0;
        bool allInputsPlaced = true;

        for (uint32_t port = 0; port < p->audio_inputs_count && numIn < maxChannels && allInputsPlaced; ++port)
        {
            const auto& b = p->audio_inputs[port];

            for (uint32_t c = 0; c < b.channel_count && numIn < maxChannels; ++c, ++numIn)
            {
                auto* data = b.data32 != nullptr ? b.data32[c] : nullptr;
                missingChannel = missingChannel || data == nullptr;

                if (data == nullptr)
                    continue;

                if (numIn < numOut)
                {
                    if (channels32[numIn] != nullptr && data != channels32[numIn])
                        std::memcpy (channels32[numIn], data, frames * sizeof (float));
                }
                else if (numCopies < inputCopyChannels)
                {
                    auto* copy = inputCopies.get() + static_cast<size_t> (numCopies++) * maxFramesCount;
                    std::memcpy (copy, data, frames * sizeof (float));
                    channels32[numIn] = copy;
                }
                else
                {
                    // More input channels than the processor has: the rest are
                    // not handed to it.
                    allInputsPlaced = false;
                    break;
                }
            }
        }

        // A host that gives a channel without single-precision memory (only
        // double data, which this processor cannot take) gets an error rather
        // than writes through a null pointer.
        if (missingChannel)
        {
            noteHostFault (HostFault::missingChannelData);
            transport = nullptr;

            if (processorProperties != nullptr)
                processorProperties->transportInfo = nullptr;

            return CLAP_PROCESS_ERROR;
        }

        const auto numChannels = static_cast<int> (std::max (numOut, numIn));
        juce::AudioBuffer<float> buffer (channels32.data(), numChannels, static_cast<int> (frames));
        {
            const juce::ScopedLock callbackLock (processor->getCallbackLock());

            if (processor->isSuspended())
                buffer.clear();
            else
                processor->processBlock (buffer, midiBuffer);
        }

        // Asking the processor takes the patch's lock: only when there is MIDI.
        if (! midiBuffer.isEmpty() && p->out_events != nullptr && processor->producesMidi())
        {
            for (const auto m : midiBuffer)
            {
                if (m.numBytes != 3)
                    continue;

                clap_event_midi_t e {};
                e.header = { sizeof (clap_event_midi_t), static_cast<uint32_t> (std::max (0, m.samplePosition)),
                             CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0 };
                e.port_index = 0;
                std::memcpy (e.data, m.data, 3);
                p->out_events->try_push (p->out_events, &e.header);
            }
        }

        if (! midiBuffer.isEmpty())
            midiBuffer.clear();

        for (uint32_t port = 0; port < p->audio_outputs_count; ++port)
            p->audio_outputs[port].constant_mask = 0;
    }

    // What lies at or after the block's end lands at the start of the next one.
    for (; nextEvent < numEvents; ++nextEvent)
        handleEvent (in->get (in, nextEvent), frames);

    // After the host's own changes: the values the host is told are the ones
    // the parameters hold once its changes of this block are in, so a change
    // of the page's that the host's overtook is never told as the newer one.
    pushUIQueueToOutputEvents (p->out_events);

    transport = nullptr;

    if (processorProperties != nullptr)
        processorProperties->transportInfo = nullptr;

    return CLAP_PROCESS_CONTINUE;
}

bool ClapProcessorWrapper::isUsableEventList (const clap_input_events_t* in) noexcept
{
    if (in != nullptr && in->size != nullptr && in->get != nullptr)
        return true;

    noteHostFault (HostFault::missingEventList);
    return false;
}

void ClapProcessorWrapper::handleEvent (const clap_event_header_t* e, uint32_t offset) noexcept
{
    if (e == nullptr)
    {
        noteHostFault (HostFault::nullEvent);
        return;
    }

    if (e->space_id != CLAP_CORE_EVENT_SPACE_ID)
        return;

    const int position = e->time >= offset ? static_cast<int> (e->time - offset) : 0;

    // A core event is read only as far as its header says it reaches: one
    // shorter than its type's record is skipped.
    auto covers = [this, e] (size_t recordSize)
    {
        if (e->size >= recordSize)
            return true;

        noteHostFault (HostFault::shortEvent);
        return false;
    };

    switch (e->type)
    {
        case CLAP_EVENT_NOTE_ON:
        case CLAP_EVENT_NOTE_OFF:
        {
            if (! covers (sizeof (clap_event_note_t)))
                return;

            const auto& n = *reinterpret_cast<const clap_event_note_t*> (e);

            // A note event for "any" channel or key (-1) names no single MIDI
            // note; any other value outside the MIDI range is the host's fault.
            if (! isSingleNote (n))
            {
                if ((n.channel < -1 || n.channel >= 16) || (n.key < -1 || n.key >= 128))
                    noteHostFault (HostFault::noteOutOfRange);

                return;
            }

            if (! canTakeMidi (3))
                return;

            const auto velocity = static_cast<float> (n.velocity);
            midiBuffer.addEvent (e->type == CLAP_EVENT_NOTE_ON ? juce::MidiMessage::noteOn (n.channel + 1, n.key, velocity)
                                                               : juce::MidiMessage::noteOff (n.channel + 1, n.key, velocity),
                                 position);
            return;
        }

        case CLAP_EVENT_PARAM_VALUE:
            if (covers (sizeof (clap_event_param_value_t)))
                handleParameterChangeEvent (*reinterpret_cast<const clap_event_param_value_t*> (e));

            return;

        case CLAP_EVENT_MIDI:
        {
            if (! covers (sizeof (clap_event_midi_t)))
                return;

            const auto& m = *reinterpret_cast<const clap_event_midi_t*> (e);

            if (canTakeMidi (3))
                midiBuffer.addEvent (m.data, 3, position);

            return;
        }

        case CLAP_EVENT_MIDI_SYSEX:
        {
            if (! covers (sizeof (clap_event_midi_sysex_t)))
                return;

            const auto& s = *reinterpret_cast<const clap_event_midi_sysex_t*> (e);

            if (s.buffer == nullptr || s.size == 0 || s.size > static_cast<uint32_t> (std::numeric_limits<int>::max()))
            {
                noteHostFault (HostFault::badSysex);
                return;
            }

            if (canTakeMidi (s.size))
                midiBuffer.addEvent (s.buffer, static_cast<int> (s.size), position);

            return;
        }

        default:
            return;
    }
}

bool ClapProcessorWrapper::canTakeMidi (size_t messageBytes) noexcept
{
    // Without a note port there is nothing to give notes or MIDI to: a host
    // that sends them anyway (thousands in a block) costs what the checks of
    // each event cost, and nothing is inserted into the buffer.
    if (! takesNotes.load (std::memory_order_relaxed))
        return false;

    // Each message is stored after its sample position and its length.
    const auto used = static_cast<size_t> (midiBuffer.data.size());

    if (messageBytes <= midiBufferBytes && used + messageBytes + sizeof (int32_t) + sizeof (uint16_t) <= midiBufferBytes)
        return true;

    noteHostFault (HostFault::tooManyMidiEvents);
    return false;
}

//==============================================================================
const char* ClapProcessorWrapper::getHostFaultText (HostFault fault) noexcept
{
    switch (fault)
    {
        case HostFault::nullProcess:        return "Host called clap_plugin.process() with a null clap_process pointer; the call was refused";
        case HostFault::nullAudioBuffers:   return "Host called clap_plugin.process() with a null audio_inputs or audio_outputs array and a port count above 0; the call was refused";
        case HostFault::missingChannelData: return "Host called clap_plugin.process() with an audio channel that has no 32-bit sample buffer; the call was refused";
        case HostFault::tooManyFrames:      return "Host called clap_plugin.process() with a frames_count above the max_frames_count given to clap_plugin.activate(); the call was refused";
        case HostFault::missingEventList:   return "Host passed a null event list, or one without its functions; it was not read";
        case HostFault::nullEvent:          return "Host's clap_input_events.get() returned a null event; it was skipped";
        case HostFault::shortEvent:         return "Host passed an event whose header.size is smaller than its type's event record; it was skipped";
        case HostFault::unknownParameter:   return "Host passed a parameter value event with an unknown param_id; it was skipped";
        case HostFault::nonFiniteValue:     return "Host passed a parameter value event whose value is not a finite number; a NaN was skipped, an infinity taken as the end of the range";
        case HostFault::noteOutOfRange:     return "Host passed a note event whose channel or key is out of range; it was skipped";
        case HostFault::badSysex:           return "Host passed a MIDI sysex event with a null buffer or an invalid size; it was skipped";
        case HostFault::tooManyMidiEvents:  return "Host passed more note and MIDI events in one block than the plug-in keeps room for; the rest were dropped";
        case HostFault::count:              break;
    }

    return "";
}

void ClapProcessorWrapper::noteHostFault (HostFault fault) noexcept
{
    // Any thread, the audio thread among them: two atomic operations and the
    // host's thread-safe callback request, once per kind per instance.
    const auto bit = 1u << static_cast<uint32_t> (fault);

    if ((hostFaultsSeen.load (std::memory_order_relaxed) & bit) != 0)
        return;

    if ((hostFaultsSeen.fetch_or (bit) & bit) != 0)
        return;

    hostFaultsToReport.fetch_or (bit);
    hostProxy().requestCallback();
}

void ClapProcessorWrapper::reportHostFaults() noexcept
{
    const auto pending = hostFaultsToReport.exchange (0);

    if (pending == 0)
        return;

    try
    {
        for (uint32_t i = 0; i < static_cast<uint32_t> (HostFault::count); ++i)
            if ((pending & (1u << i)) != 0)
                hostProxy().log (CLAP_LOG_HOST_MISBEHAVING, getHostFaultText (static_cast<HostFault> (i)));
    }
    catch (...)
    {
    }
}
