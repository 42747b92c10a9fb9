#pragma once

// Decoding of the audio files a patch names (Ogg Vorbis, MP3, FLAC, WAV) from
// the streams its manifest opens. The decoding itself is libsndfile's; this
// layer feeds it the stream, keeps to those four formats and refuses to take
// a file for MP3 unless it starts like one.

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <vector>

namespace trel
{

/// True when the bytes at the start of a file begin with an ID3v2 tag or with
/// two consecutive, consistent MPEG audio frame headers. MPEG frame sync is
/// only 11 bits, so a single match proves nothing: without this, a WAV or FLAC
/// file (or any data) can be taken for MP3.
bool startsLikeMP3 (std::span<const uint8_t> firstBytes) noexcept;

/// An audio stream opened by the first decoder that accepts it.
class AudioStreamDecoder
{
public:
    enum class Format { oggVorbis, mp3, flac, wav };

    /// Tries the decoders on the stream from its current position; isOpen()
    /// tells whether one accepted it. Never throws for bad data.
    explicit AudioStreamDecoder (std::shared_ptr<std::istream>);
    ~AudioStreamDecoder();

    AudioStreamDecoder (const AudioStreamDecoder&) = delete;
    AudioStreamDecoder& operator= (const AudioStreamDecoder&) = delete;

    bool isOpen() const noexcept                { return file != nullptr; }
    Format getFormat() const noexcept           { return format; }
    double getSampleRate() const noexcept       { return sampleRate; }
    uint64_t getNumFrames() const noexcept      { return numFrames; }
    uint32_t getNumChannels() const noexcept    { return numChannels; }

    /// Reads every frame as float32, one buffer per channel. False when the
    /// decoder delivers fewer frames than it announced.
    bool readAllFrames (std::vector<std::vector<float>>& channels);

private:
    struct StreamSource;

    std::unique_ptr<StreamSource> source;
    void* file = nullptr;
    Format format = Format::wav;
    double sampleRate = 0;
    uint64_t numFrames = 0;
    uint32_t numChannels = 0;
};

} // namespace trel
