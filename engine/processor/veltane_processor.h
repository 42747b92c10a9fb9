#pragma once

// The tape processor: drive into tanh saturation, output gain, a 4096-frame delay line read
// at a wow/flutter-modulated position with linear interpolation, LCG hiss, and a one-pole
// low-pass tone control. All signal arithmetic is single precision with separate multiplies
// and adds in a fixed order (the build uses -ffp-contract=off), so the output is reproducible
// bit for bit on a given platform maths library.

#include <cstdint>
#include <string_view>

namespace performer
{

class Veltane
{
public:
    using EndpointHandle = uint32_t;

    static constexpr EndpointHandle handle_audioIn      = 1;
    static constexpr EndpointHandle handle_drive        = 2;
    static constexpr EndpointHandle handle_outGain      = 3;
    static constexpr EndpointHandle handle_wowRate      = 4;
    static constexpr EndpointHandle handle_wowDepth     = 5;
    static constexpr EndpointHandle handle_flutterRate  = 6;
    static constexpr EndpointHandle handle_flutterDepth = 7;
    static constexpr EndpointHandle handle_noise        = 8;
    static constexpr EndpointHandle handle_tone         = 9;
    static constexpr EndpointHandle handle_audioOut     = 10;

    static constexpr uint32_t maxFramesPerBlock = 512;
    static constexpr uint32_t eventBufferSize = 32;
    static constexpr uint32_t delayLineSize = 4096;
    static constexpr int32_t delayLineMask = 4095;
    static constexpr uint32_t numChannels = 2;

    /// The highest sample rate initialise() accepts.
    static constexpr double maxFrequency = 192000.0;

    /// The program description, in the engine's JSON description format.
    static const std::string_view programDescriptionText;

    /// The fixed handle of an endpoint name (exact, case-sensitive), or 0.
    static EndpointHandle getEndpointHandleForName (std::string_view name) noexcept;

    /// Puts every field back to its initial state for this session and sample rate. The stream
    /// buffers are left as they are. Throws std::runtime_error ("frequency out of range") above
    /// 192 kHz, changing nothing.
    void initialise (int32_t sessionID, double frequency);

    /// Copies `numFrames` interleaved stereo frames into the input buffer and zeroes the frames
    /// from there up to `blockSize`. Counts above the buffer size are cut to it. Other handles:
    /// nothing.
    void setInputFrames (EndpointHandle, const float* frames, uint32_t numFrames, uint32_t blockSize) noexcept;

    /// Applies one float32 event. Unknown handles are ignored.
    void addEvent (EndpointHandle, float value) noexcept;

    /// Copies `numFrames` frames of the output buffer to `dest` and clears them. Only the output
    /// stream has frames; any other handle throws "Unknown stream endpointHandle:<n>". Frames
    /// asked for beyond the buffer size are written as silence.
    void copyOutputFrames (EndpointHandle, float* dest, uint32_t numFrames);

    /// There are no output values: always throws "Unknown value endpointHandle:<n>".
    [[noreturn]] static void copyOutputValue (EndpointHandle, void* dest);

    /// There are no output events: always throws "Unknown event endpointHandle:<n>".
    [[noreturn]] static uint32_t getNumOutputEvents (EndpointHandle);

    /// Renders `numFrames` frames (at most maxFramesPerBlock) from the input buffer into the
    /// output buffer. Allocates nothing.
    void advance (uint32_t numFrames) noexcept;

    //==============================================================================
    // State, in its fixed order.
    int32_t sessionID = 0;
    double frequency = 0;
    int32_t frameInBlock = 0;
    float driveGain = 0;
    float outputGain = 0;
    float delayLine[delayLineSize][numChannels] = {};
    int32_t writeIndex = 0;
    float wowPhase = 0;
    float flutterPhase = 0;
    float wowRate = 0;
    float wowDepth = 0;
    float flutterRate = 0;
    float flutterDepth = 0;
    float noise = 0;
    uint32_t noiseState = 0;
    float tone = 0;
    float toneState[numChannels] = {};
    float audioIn[maxFramesPerBlock][numChannels] = {};
    float audioOut[maxFramesPerBlock][numChannels] = {};

    // Scratch of one advance() call, meaningless between calls: the saturated and scaled
    // input frames, and the delay in frames that wow and flutter give each frame.
    float blockSaturated[maxFramesPerBlock][numChannels] = {};
    float blockDelay[maxFramesPerBlock] = {};

    /// Brings a read position into [0, 4096). For ordinary positions this is the plain
    /// add/subtract loop; absurd or non-finite positions (from unclamped event values) cannot
    /// make it spin: they are reduced with fmodf, and NaN or infinity reads from 0.
    static float wrapReadPosition (float readPos) noexcept;
};

} // namespace performer
