/*
 * Opens audio streams through libsndfile and keeps them to Ogg Vorbis, MPEG, FLAC and WAV, taking
 * MPEG only when the first bytes start like MP3. StreamSource adapts a std::istream to
 * libsndfile's virtual I/O, with every position counted from where the stream stood at
 * construction. The constructor probes the start bytes before sf_open_virtual, and readStart
 * returns the stream to that start so libsndfile reads from offset 0. readAllFrames then decodes
 * everything in blocks and splits the interleaved samples into one buffer per channel.
 */
#include "patch/audio_file_decoder.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <optional>

namespace trel
{

namespace
{
// The fields two consecutive frames must share, and the byte length that locates the next header.
struct MPEGFrameHeader
{
    uint32_t version = 0, layer = 0, sampleRateIndex = 0;
    size_t length = 0;

    // Bit rate is left out of the comparison, so variable-bit-rate streams still match.
    bool continues (const MPEGFrameHeader& other) const noexcept
    {
        return version == other.version && layer == other.layer && sampleRateIndex == other.sampleRateIndex;
    }
};

/// The frame header at `offset`, when the four bytes there are one with a
/// known bit rate (free-format frames have no length to check), a valid
/// sample rate and no reserved field.
std::optional<MPEGFrameHeader> readMPEGFrameHeader (std::span<const uint8_t> bytes, size_t offset) noexcept
{
    if (offset + 4 > bytes.size())
        return {};

    auto b = bytes.subspan (offset, 4);

    // Frame sync is the first 11 bits all set.
    if (b[0] != 0xff || (b[1] & 0xe0) != 0xe0)
        return {};

    const uint32_t version = (b[1] >> 3) & 3u;     // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
    const uint32_t layer = (b[1] >> 1) & 3u;       // 0: reserved, 1: III, 2: II, 3: I
    const uint32_t bitRateIndex = b[2] >> 4;
    const uint32_t sampleRateIndex = (b[2] >> 2) & 3u;
    const uint32_t padding = (b[2] >> 1) & 1u;

    // Rejects the reserved version and layer, the free-format and invalid bit-rate indices, the
    // reserved sample rate, and the reserved emphasis value 2.
    if (version == 1 || layer == 0 || bitRateIndex == 0 || bitRateIndex == 15
         || sampleRateIndex == 3 || (b[3] & 3u) == 2)
        return {};

    static constexpr uint16_t bitRates[5][14] =
    {
        { 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },   // MPEG 1, layer I
        { 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },      // MPEG 1, layer II
        { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },       // MPEG 1, layer III
        { 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },      // MPEG 2 / 2.5, layer I
        { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },           // MPEG 2 / 2.5, layers II and III
    };

    static constexpr uint32_t sampleRates[4][3] =
    {
        { 11025, 12000, 8000 }, { 0, 0, 0 }, { 22050, 24000, 16000 }, { 44100, 48000, 32000 }
    };

    const bool mpeg1 = version == 3;
    const size_t table = mpeg1 ? (3 - layer) : (layer == 3 ? 3 : 4);
    // Index 0 was rejected above, so row entries start at index 1.
    const uint32_t bitRate = bitRates[table][bitRateIndex - 1] * 1000u;
    const uint32_t sampleRate = sampleRates[version][sampleRateIndex];

    MPEGFrameHeader header { version, layer, sampleRateIndex, 0 };

    if (layer == 3)
        header.length = (12u * bitRate / sampleRate + padding) * 4u;
    else if (layer == 1 && ! mpeg1)
        header.length = 72u * bitRate / sampleRate + padding;
    else
        header.length = 144u * bitRate / sampleRate + padding;

    return header;
}

// Needs "ID3", version bytes other than 0xff, and four size bytes with their top bits clear.
bool startsWithID3Tag (std::span<const uint8_t> b) noexcept
{
    return b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3'
            && b[3] != 0xff && b[4] != 0xff
            && (b[6] | b[7] | b[8] | b[9]) < 0x80;
}

/// Enough for a tag header or two frames of the largest kind.
constexpr size_t mp3ProbeSize = 4096;

// Ogg is accepted only with the Vorbis subformat; MPEG, FLAC, WAV and WAVEX are accepted with any
// subformat.
std::optional<AudioStreamDecoder::Format> acceptedFormat (int sndfileFormat)
{
    const int major = sndfileFormat & SF_FORMAT_TYPEMASK;
    const int minor = sndfileFormat & SF_FORMAT_SUBMASK;

    switch (major)
    {
        case SF_FORMAT_OGG:     if (minor == SF_FORMAT_VORBIS) return AudioStreamDecoder::Format::oggVorbis; break;
        case SF_FORMAT_MPEG:    return AudioStreamDecoder::Format::mp3;
        case SF_FORMAT_FLAC:    return AudioStreamDecoder::Format::flac;
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:   return AudioStreamDecoder::Format::wav;
        default:                break;
    }

    return {};
}
} // namespace

bool startsLikeMP3 (std::span<const uint8_t> firstBytes) noexcept
{
    if (startsWithID3Tag (firstBytes))
        return true;

    auto first = readMPEGFrameHeader (firstBytes, 0);

    if (! first)
        return false;

    // The second header is read where the first frame ends. If that lies past the probed bytes,
    // the check fails, so a file shorter than two frames counts as MP3 only through an ID3 tag.
    auto second = readMPEGFrameHeader (firstBytes, first->length);
    return second && second->continues (*first);
}

//==============================================================================
// libsndfile reads through these callbacks; positions are relative to where
// the stream stood when the decoder was made.
struct AudioStreamDecoder::StreamSource
{
    std::shared_ptr<std::istream> stream;
    std::istream::pos_type start = 0;
    sf_count_t length = 0;

    explicit StreamSource (std::shared_ptr<std::istream> s) : stream (std::move (s))
    {
        // A negative position means the stream cannot report one; nulling it makes isValid false.
        start = stream->tellg();

        if (start < 0)
        {
            stream = nullptr;
            return;
        }

        stream->seekg (0, std::ios::end);
        auto end = stream->tellg();
        // Length runs from the start position to the end, or is 0 if the end lies before it.
        length = end >= start ? static_cast<sf_count_t> (end - start) : 0;
        // Clears any state flags the seek to the end left, so the seek back can succeed.
        stream->clear();
        stream->seekg (start);
    }

    bool isValid() const noexcept   { return stream != nullptr && ! stream->fail(); }

    std::vector<uint8_t> readStart (size_t maxBytes)
    {
        std::vector<uint8_t> bytes (std::min<size_t> (maxBytes, static_cast<size_t> (length)));
        stream->clear();
        stream->seekg (start);
        stream->read (reinterpret_cast<char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
        // A short read sets fail and eof, so the vector is trimmed to gcount and the flags are
        // cleared before seeking back.
        bytes.resize (static_cast<size_t> (std::max<std::streamsize> (stream->gcount(), 0)));
        stream->clear();
        stream->seekg (start);
        return bytes;
    }

    static StreamSource& get (void* user)   { return *static_cast<StreamSource*> (user); }

    static sf_count_t getLength (void* user)
    {
        return get (user).length;
    }

    static sf_count_t seek (sf_count_t offset, int whence, void* user)
    {
        auto& s = get (user);
        s.stream->clear();

        sf_count_t target = offset;

        // SEEK_CUR is measured from the current position relative to start, and SEEK_END from the
        // stream length. Targets outside 0 .. length return -1 without moving the stream.
        if (whence == SEEK_CUR)
            target += static_cast<sf_count_t> (s.stream->tellg() - s.start);
        else if (whence == SEEK_END)
            target += s.length;

        if (target < 0 || target > s.length)
            return -1;

        s.stream->seekg (s.start + static_cast<std::streamoff> (target));
        return s.stream->fail() ? -1 : target;
    }

    static sf_count_t read (void* destination, sf_count_t count, void* user)
    {
        auto& s = get (user);
        s.stream->clear();
        s.stream->read (static_cast<char*> (destination), static_cast<std::streamsize> (count));
        auto done = s.stream->gcount();
        // Clearing after a short read at the end keeps later seeks and tells working.
        s.stream->clear();
        return static_cast<sf_count_t> (done);
    }

    // The stream is only ever opened for reading, so nothing is written.
    static sf_count_t write (const void*, sf_count_t, void*)
    {
        return 0;
    }

    static sf_count_t tell (void* user)
    {
        auto& s = get (user);
        s.stream->clear();
        auto position = s.stream->tellg();
        return position < 0 ? -1 : static_cast<sf_count_t> (position - s.start);
    }
};

AudioStreamDecoder::AudioStreamDecoder (std::shared_ptr<std::istream> stream)
{
    // Every early return leaves file null, so isOpen reports false.
    if (stream == nullptr || stream->fail())
        return;

    source = std::make_unique<StreamSource> (std::move (stream));

    if (! source->isValid() || source->length <= 0)
        return;

    // libsndfile recognises the container from its header. The four formats a
    // patch may use are taken as they come; MP3 only when the file starts like
    // one (libsndfile's own MPEG detection is looser than that).
    const bool mayBeMP3 = startsLikeMP3 (source->readStart (mp3ProbeSize));

    // libsndfile calls back with source.get() as its user pointer. The destructor calls sf_close
    // before the members are destroyed, so source outlives the handle.
    SF_VIRTUAL_IO io { &StreamSource::getLength, &StreamSource::seek, &StreamSource::read,
                       &StreamSource::write, &StreamSource::tell };
    SF_INFO info {};
    auto* opened = sf_open_virtual (&io, SFM_READ, &info, source.get());

    if (opened == nullptr)
        return;

    auto accepted = acceptedFormat (info.format);

    // A rejected open is closed here so the handle does not leak.
    if (! accepted || (*accepted == Format::mp3 && ! mayBeMP3)
         || info.channels <= 0 || info.frames < 0)
    {
        sf_close (opened);
        return;
    }

    file = opened;
    format = *accepted;
    sampleRate = static_cast<double> (info.samplerate);
    numFrames = static_cast<uint64_t> (info.frames);
    numChannels = static_cast<uint32_t> (info.channels);
}

AudioStreamDecoder::~AudioStreamDecoder()
{
    if (file != nullptr)
        sf_close (static_cast<SNDFILE*> (file));
}

// Each buffer is sized and zero-filled to the announced frame count before decoding. On failure
// the frames already read stay in place and the rest remain zero.
bool AudioStreamDecoder::readAllFrames (std::vector<std::vector<float>>& channels)
{
    if (file == nullptr)
        return false;

    auto* sf = static_cast<SNDFILE*> (file);
    channels.assign (numChannels, {});

    for (auto& c : channels)
        c.resize (numFrames);

    constexpr uint64_t framesPerRead = 4096;
    std::vector<float> interleaved (framesPerRead * numChannels);
    uint64_t done = 0;

    while (done < numFrames)
    {
        const auto wanted = std::min (framesPerRead, numFrames - done);
        // A result of 0 or less, from the end or an error, before numFrames ends the read with
        // false.
        const auto got = sf_readf_float (sf, interleaved.data(), static_cast<sf_count_t> (wanted));

        if (got <= 0)
            return false;

        // Interleaved sample (frame, channel) sits at frame × numChannels + channel. With two
        // channels, frame 3 of channel 1 is element 7.
        for (uint64_t frame = 0; frame < static_cast<uint64_t> (got); ++frame)
            for (uint32_t c = 0; c < numChannels; ++c)
                channels[c][done + frame] = interleaved[frame * numChannels + c];

        done += static_cast<uint64_t> (got);
    }

    return true;
}

} // namespace trel
