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
    transport = p->transport;

    if (processorProperties != nullptr)
        processorProperties->transportInfo = transport;

    pushUIQueueToOutputEvents (p->out_events);

    const auto frames = p->frames_count;
    const auto* in = p->in_events;
    const uint32_t numEvents = in != nullptr ? in->size (in) : 0;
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
        // host already gave both the same memory, or placed after the outputs.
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

        for (uint32_t port = 0; port < p->audio_inputs_count && numIn < maxChannels; ++port)
        {
            const auto& b = p->audio_inputs[port];

            for (uint32_t c = 0; c < b.channel_count && numIn < maxChannels; ++c, ++numIn)
            {
                auto* data = b.data32 != nullptr ? b.data32[c] : nullptr;

                if (numIn < numOut)
                {
                    if (data != nullptr && channels32[numIn] != nullptr && data != channels32[numIn])
                        std::memcpy (channels32[numIn], data, frames * sizeof (float));
                }
                else
                {
                    missingChannel = missingChannel || data == nullptr;
                    channels32[numIn] = data;
                }
            }
        }

        // A host that gives a channel without single-precision memory (only
        // double data, which this processor cannot take) gets an error rather
        // than writes through a null pointer.
        if (missingChannel)
        {
            transport = nullptr;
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

    transport = nullptr;

    if (processorProperties != nullptr)
        processorProperties->transportInfo = nullptr;

    return CLAP_PROCESS_CONTINUE;
}

void ClapProcessorWrapper::handleEvent (const clap_event_header_t* e, uint32_t offset) noexcept
{
    if (e == nullptr || e->space_id != CLAP_CORE_EVENT_SPACE_ID)
        return;

    const int position = e->time >= offset ? static_cast<int> (e->time - offset) : 0;

    switch (e->type)
    {
        case CLAP_EVENT_NOTE_ON:
        case CLAP_EVENT_NOTE_OFF:
        {
            const auto& n = *reinterpret_cast<const clap_event_note_t*> (e);

            // A note event for "any" channel or key names no single MIDI note.
            if (! isSingleNote (n))
                return;

            const auto velocity = static_cast<float> (n.velocity);
            midiBuffer.addEvent (e->type == CLAP_EVENT_NOTE_ON ? juce::MidiMessage::noteOn (n.channel + 1, n.key, velocity)
                                                               : juce::MidiMessage::noteOff (n.channel + 1, n.key, velocity),
                                 position);
            return;
        }

        case CLAP_EVENT_PARAM_VALUE:
            handleParameterChangeEvent (*reinterpret_cast<const clap_event_param_value_t*> (e));
            return;

        case CLAP_EVENT_MIDI:
        {
            const auto& m = *reinterpret_cast<const clap_event_midi_t*> (e);
            midiBuffer.addEvent (m.data, 3, position);
            return;
        }

        case CLAP_EVENT_MIDI_SYSEX:
        {
            const auto& s = *reinterpret_cast<const clap_event_midi_sysex_t*> (e);

            if (s.buffer == nullptr || s.size == 0 || s.size > static_cast<uint32_t> (std::numeric_limits<int>::max()))
                return;

            midiBuffer.addEvent (s.buffer, static_cast<int> (s.size), position);
            return;
        }

        default:
            return;
    }
}
