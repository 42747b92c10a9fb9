#pragma once

// The value form of a short MIDI message as the program's MIDI endpoints carry
// it: an object of class "Message" with one int32 member "message" holding the
// packed message (first byte in bits 16-23, second in 8-15, third in 0-7; see
// kit::midi::packShortMessage). SerialisedShortMIDIMessage keeps that object in
// its binary form so the audio thread can echo incoming MIDI to the views by
// patching one integer, without building a value.

#include "kit/audio_block.h"
#include "kit/value.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trel::MIDIEvents
{

/// The object type "Message" { int32 "message" }.
kit::value::Type createShortMIDIMessageType();

/// A "Message" object holding the packed message.
kit::value::Value createShortMIDIMessage (int32_t packedMessage);

/// The number of bytes that the binary form of a value of this type spends
/// on the type itself, i.e. the offset at which its packed data begins.
/// Counts as the serialiser writes, without writing anything.
size_t getSerialisedTypeSize (const kit::value::Type&);

class SerialisedShortMIDIMessage
{
public:
    /// Serialises a "Message" object holding 0x900000 and locates its integer.
    SerialisedShortMIDIMessage();

    /// Stores a packed short message in the serialised integer (little-endian).
    /// Allocation-free: safe on the audio thread.
    void setMessage (int32_t packedMessage) noexcept;
    void setMessage (kit::midi::Message message) noexcept
    {
        setMessage (kit::midi::packShortMessage (message.data, message.length < 3 ? message.length : 3));
    }

    int32_t getMessage() const noexcept;

    /// The whole binary form of the object (23 bytes), ready to be copied.
    std::span<const uint8_t> getSerialisedData() const noexcept   { return { bytes.data(), bytes.size() }; }
    const uint8_t* data() const noexcept                           { return bytes.data(); }
    size_t size() const noexcept                                   { return bytes.size(); }

private:
    std::vector<uint8_t> bytes;
    size_t messageOffset = 0;
};

} // namespace trel::MIDIEvents
