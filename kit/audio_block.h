#pragma once

// Audio buffer views, MIDI message views and the block record that carries one
// slice of host audio and MIDI to a performer.
//
// Everything here is a non-owning view except ChannelArrayBuffer; views are
// cheap to copy and never allocate, so they can be built freely on the audio
// thread. Frame and channel counts are unsigned 32-bit.

#include <cstdint>
#include <functional>
#include <algorithm>
#include <span>
#include <type_traits>
#include <vector>

namespace kit::buffer
{

//==============================================================================
/// Frames stored one after another, each frame holding `numChannels` samples;
/// `stride` is the distance between two frames in samples (normally equal to
/// the channel count).
template <typename SampleType>
struct InterleavedView
{
    SampleType* data = nullptr;
    uint32_t stride = 0;
    uint32_t numChannels = 0;
    uint32_t numFrames = 0;

    uint32_t getNumChannels() const noexcept    { return numChannels; }
    uint32_t getNumFrames() const noexcept      { return numFrames; }

    SampleType& getSample (uint32_t channel, uint32_t frame) const noexcept
    {
        return data[static_cast<size_t> (frame) * stride + channel];
    }
};

//==============================================================================
/// Separate channels: an array of channel pointers, and a frame offset that
/// applies to every channel. Sub-ranges share the channel array and move the
/// offset, so slicing a host block never copies anything.
template <typename SampleType>
struct ChannelArrayView
{
    SampleType* const* channels = nullptr;
    uint32_t offset = 0;
    uint32_t numChannels = 0;
    uint32_t numFrames = 0;

    ChannelArrayView() = default;

    ChannelArrayView (SampleType* const* channelPointers, uint32_t frameOffset,
                      uint32_t channelCount, uint32_t frameCount) noexcept
        : channels (channelPointers), offset (frameOffset), numChannels (channelCount), numFrames (frameCount)
    {}

    /// A writable view can be read through a read-only one.
    template <typename Other>
        requires (std::is_same_v<const Other, SampleType> && ! std::is_same_v<Other, SampleType>)
    ChannelArrayView (const ChannelArrayView<Other>& other) noexcept
        : channels (other.channels), offset (other.offset), numChannels (other.numChannels), numFrames (other.numFrames)
    {}

    uint32_t getNumChannels() const noexcept    { return numChannels; }
    uint32_t getNumFrames() const noexcept      { return numFrames; }

    /// The first sample of the view in one channel (the caller checks the index).
    SampleType* getChannel (uint32_t channel) const noexcept   { return channels[channel] + offset; }

    SampleType& getSample (uint32_t channel, uint32_t frame) const noexcept
    {
        return channels[channel][offset + frame];
    }

    /// Frames [start, end) of this view, clipped to it.
    ChannelArrayView getFrameRange (uint32_t start, uint32_t end) const noexcept
    {
        if (end > numFrames)    end = numFrames;
        if (start > end)        start = end;
        return { channels, offset + start, numChannels, end - start };
    }
};

//==============================================================================
/// An owning buffer of separate channels, zero-filled, with a channel-pointer
/// array so that it can hand out ChannelArrayViews. Allocates only when made.
template <typename SampleType>
class ChannelArrayBuffer
{
public:
    ChannelArrayBuffer() = default;

    ChannelArrayBuffer (uint32_t numChannelsToUse, uint32_t numFramesToUse)
        : numChannels (numChannelsToUse), numFrames (numFramesToUse),
          storage (static_cast<size_t> (numChannelsToUse) * numFramesToUse),
          pointers (numChannelsToUse)
    {
        for (uint32_t i = 0; i < numChannels; ++i)
            pointers[i] = storage.data() + static_cast<size_t> (i) * numFrames;
    }

    ChannelArrayBuffer (const ChannelArrayBuffer& other)
        : ChannelArrayBuffer (other.numChannels, other.numFrames)
    {
        storage = other.storage;
    }

    ChannelArrayBuffer& operator= (const ChannelArrayBuffer& other)
    {
        if (this != &other)
            *this = ChannelArrayBuffer (other);

        return *this;
    }

    ChannelArrayBuffer (ChannelArrayBuffer&&) noexcept = default;
    ChannelArrayBuffer& operator= (ChannelArrayBuffer&&) noexcept = default;

    uint32_t getNumChannels() const noexcept    { return numChannels; }
    uint32_t getNumFrames() const noexcept      { return numFrames; }

    ChannelArrayView<SampleType> getView() noexcept
    {
        return { pointers.data(), 0, numChannels, numFrames };
    }

    ChannelArrayView<const SampleType> getView() const noexcept
    {
        return { reinterpret_cast<const SampleType* const*> (pointers.data()), 0, numChannels, numFrames };
    }

    SampleType* getChannel (uint32_t channel) noexcept               { return pointers[channel]; }
    const SampleType* getChannel (uint32_t channel) const noexcept   { return pointers[channel]; }

    SampleType& getSample (uint32_t channel, uint32_t frame) noexcept              { return pointers[channel][frame]; }
    const SampleType& getSample (uint32_t channel, uint32_t frame) const noexcept  { return pointers[channel][frame]; }

    void clear() noexcept   { std::fill (storage.begin(), storage.end(), SampleType()); }

private:
    uint32_t numChannels = 0, numFrames = 0;
    std::vector<SampleType> storage;
    std::vector<SampleType*> pointers;
};

} // namespace kit::buffer

namespace kit::midi
{

//==============================================================================
/// A view of the bytes of one MIDI message.
struct Message
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;

    uint32_t size() const noexcept   { return length; }
    bool empty() const noexcept      { return length == 0; }
    uint8_t operator[] (uint32_t index) const noexcept   { return data[index]; }
};

/// The length of a short MIDI message (1 to 3 bytes) derived from its first
/// byte, with the byte's top bit ignored: channel messages by their status
/// nibble, system messages by their status byte.
constexpr uint32_t getShortMessageLength (uint8_t firstByte) noexcept
{
    const auto b = static_cast<uint8_t> (firstByte | 0x80u);

    if (b < 0xc0)   return 3;   // note off/on, poly pressure, controller
    if (b < 0xe0)   return 2;   // program change, channel pressure
    if (b < 0xf0)   return 3;   // pitch bend
    if (b == 0xf1 || b == 0xf3)  return 2;
    if (b == 0xf2)  return 3;
    return 1;
}

/// A MIDI message of up to three bytes packed into one integer: first byte in
/// bits 16-23, second in bits 8-15, third in bits 0-7, missing bytes 0.
constexpr int32_t packShortMessage (const uint8_t* bytes, uint32_t length) noexcept
{
    uint32_t packed = 0;

    if (length > 0)  packed |= static_cast<uint32_t> (bytes[0]) << 16;
    if (length > 1)  packed |= static_cast<uint32_t> (bytes[1]) << 8;
    if (length > 2)  packed |= static_cast<uint32_t> (bytes[2]);

    return static_cast<int32_t> (packed);
}

/// The three bytes of a packed short message, and its length by its first byte.
struct ShortMessage
{
    uint8_t bytes[3] = {};
    uint32_t length = 0;

    ShortMessage() = default;

    /// From a packed integer (its top byte is ignored).
    explicit ShortMessage (uint32_t packed) noexcept
        : bytes { static_cast<uint8_t> ((packed >> 16) & 0xff),
                  static_cast<uint8_t> ((packed >> 8) & 0xff),
                  static_cast<uint8_t> (packed & 0xff) },
          length (getShortMessageLength (bytes[0]))
    {}

    /// From the first three bytes of a message view (missing bytes 0).
    explicit ShortMessage (Message m) noexcept
        : ShortMessage (static_cast<uint32_t> (packShortMessage (m.data, m.length < 3 ? m.length : 3)))
    {}

    Message getView() const noexcept   { return { bytes, length }; }
};

} // namespace kit::midi

namespace kit::audio
{

//==============================================================================
/// The record types for handing a slice of host audio and MIDI to a performer.
struct AudioMIDIBlockDispatcher
{
    using MIDIMessage = kit::midi::Message;

    /// Receives each outgoing MIDI message with its frame, counted from the start
    /// of the block it was given with. The message view is valid only during the call.
    using MIDIOutputHandler = std::function<void (uint32_t frame, kit::midi::Message)>;

    /// One block: input and output views of the same frame count (which may share
    /// their channel pointers), the MIDI messages that arrive at its start and the
    /// handler for MIDI it produces (possibly empty).
    struct Block
    {
        kit::buffer::ChannelArrayView<const float> audioInput;
        kit::buffer::ChannelArrayView<float> audioOutput;
        std::span<const MIDIMessage> midiMessages;
        const MIDIOutputHandler& onMidiOutputMessage;

        uint32_t getNumFrames() const noexcept   { return audioOutput.numFrames; }
    };
};

} // namespace kit::audio
