#pragma once

// Audio files made by the tests: our own WAV writer (16-bit, 24-bit and float
// samples, any channel count) and, for the compressed formats, files encoded
// with libsndfile (FLAC, Ogg Vorbis, and MP3 through its LAME encoder).

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace testaudio
{
namespace fs = std::filesystem;

/// Channel-major sample data: channels[c][frame].
using Channels = std::vector<std::vector<float>>;

enum class WavSamples { int16, int24, float32 };

inline void appendLE (std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char> ((value >> (8 * i)) & 0xff);
}

/// A canonical RIFF/WAVE file. Integer samples are rounded from the floats
/// (value * 2^(bits-1)), so values on that grid read back exactly.
inline std::string makeWav (const Channels& channels, uint32_t sampleRate, WavSamples kind)
{
    const auto numChannels = static_cast<uint32_t> (channels.size());
    const uint64_t numFrames = channels.empty() ? 0 : channels.front().size();
    const uint32_t bytesPerSample = kind == WavSamples::int16 ? 2 : kind == WavSamples::int24 ? 3 : 4;
    const uint64_t dataSize = numFrames * numChannels * bytesPerSample;

    std::string out;
    out.reserve (static_cast<size_t> (44 + dataSize));
    out += "RIFF";
    appendLE (out, 36 + dataSize, 4);
    out += "WAVEfmt ";
    appendLE (out, 16, 4);
    appendLE (out, kind == WavSamples::float32 ? 3 : 1, 2);
    appendLE (out, numChannels, 2);
    appendLE (out, sampleRate, 4);
    appendLE (out, uint64_t (sampleRate) * numChannels * bytesPerSample, 4);
    appendLE (out, numChannels * bytesPerSample, 2);
    appendLE (out, bytesPerSample * 8, 2);
    out += "data";
    appendLE (out, dataSize, 4);

    for (uint64_t frame = 0; frame < numFrames; ++frame)
    {
        for (uint32_t c = 0; c < numChannels; ++c)
        {
            const float v = channels[c][frame];

            if (kind == WavSamples::float32)
            {
                uint32_t bits;
                std::memcpy (&bits, &v, 4);
                appendLE (out, bits, 4);
            }
            else
            {
                const double scale = kind == WavSamples::int16 ? 32768.0 : 8388608.0;
                const auto i = static_cast<int64_t> (std::lround (v * scale));
                appendLE (out, static_cast<uint64_t> (i), static_cast<int> (bytesPerSample));
            }
        }
    }

    return out;
}

/// A file encoded by libsndfile: format is e.g. SF_FORMAT_FLAC | SF_FORMAT_PCM_16.
inline void writeWithSndfile (const fs::path& path, const Channels& channels, int sampleRate, int format)
{
    SF_INFO info {};
    info.samplerate = sampleRate;
    info.channels = static_cast<int> (channels.size());
    info.format = format;

    auto* file = sf_open (path.c_str(), SFM_WRITE, &info);

    if (file == nullptr)
        throw std::runtime_error (std::string ("cannot write ") + path.string() + ": " + sf_strerror (nullptr));

    const size_t numFrames = channels.front().size();
    std::vector<float> interleaved (numFrames * channels.size());

    for (size_t f = 0; f < numFrames; ++f)
        for (size_t c = 0; c < channels.size(); ++c)
            interleaved[f * channels.size() + c] = channels[c][f];

    auto written = sf_writef_float (file, interleaved.data(), static_cast<sf_count_t> (numFrames));
    sf_close (file);

    if (written != static_cast<sf_count_t> (numFrames))
        throw std::runtime_error ("short write to " + path.string());
}

/// Sample values on the 16-bit grid, so that every format carrying 16 bits
/// (or more) reads them back exactly.
inline Channels makeRampChannels (uint32_t numChannels, size_t numFrames)
{
    Channels channels (numChannels, std::vector<float> (numFrames));

    for (uint32_t c = 0; c < numChannels; ++c)
        for (size_t f = 0; f < numFrames; ++f)
            channels[c][f] = static_cast<float> (static_cast<int> ((f * 37 + c * 1001) % 2000) - 1000) / 32768.0f;

    return channels;
}

inline Channels makeSineChannels (uint32_t numChannels, size_t numFrames, double frequency, double sampleRate,
                                  float amplitude)
{
    Channels channels (numChannels, std::vector<float> (numFrames));

    for (uint32_t c = 0; c < numChannels; ++c)
        for (size_t f = 0; f < numFrames; ++f)
            channels[c][f] = amplitude * static_cast<float> (std::sin (2.0 * M_PI * frequency * (double) f / sampleRate + c));

    return channels;
}

inline void writeFile (const fs::path& path, const std::string& content)
{
    fs::create_directories (path.parent_path());
    std::ofstream out (path, std::ios::binary);
    out.write (content.data(), static_cast<std::streamsize> (content.size()));
}

inline std::string readFile (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/// A fresh folder below the system's temporary folder, removed on destruction.
struct TemporaryFolder
{
    fs::path path;

    explicit TemporaryFolder (const std::string& prefix)
    {
        std::random_device seed;
        path = fs::temp_directory_path() / (prefix + "-" + std::to_string (::getpid()) + "-" + std::to_string (seed()));
        fs::create_directories (path);
    }

    ~TemporaryFolder()
    {
        std::error_code ignored;
        fs::remove_all (path, ignored);
    }

    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;
};

} // namespace testaudio
