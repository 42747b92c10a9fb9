#include "patch/audio_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

// An AVX2 and a default version of the hot sums, chosen once at load time. The
// choice runs as an ifunc resolver during relocation, before a sanitizer's
// runtime is set up (ThreadSanitizer crashes there), so sanitizer builds keep
// the default version only; both versions give the same bits.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
 #define RESAMPLER_VECTOR_CLONES
#else
 #define RESAMPLER_VECTOR_CLONES __attribute__ ((target_clones ("avx2", "default")))
#endif

namespace trel::resampling
{

namespace
{
constexpr int numTaps = 2 * kernelHalfWidth + 1;

/// Output positions handled together: their kernel weights are computed once
/// and applied to every channel.
constexpr size_t outputsPerBlock = 2048;

/// Filtered samples accumulated together; the accumulators stay in L1.
constexpr size_t filterChunk = 256;

/// The low-pass that runs first when the length shrinks: r = M / N in single
/// precision, W = trunc (10 / r), taps k(t r) for t = -W .. W.
struct LowPass
{
    float ratio = 1.0f;
    int64_t halfWidth = 0;
    std::vector<float> taps;

    LowPass (size_t inputLength, size_t outputLength)
        : ratio (static_cast<float> (outputLength) / static_cast<float> (inputLength)),
          halfWidth (static_cast<int64_t> (10.0f / ratio))
    {
        taps.reserve (static_cast<size_t> (2 * halfWidth + 1));

        for (int64_t t = -halfWidth; t <= halfWidth; ++t)
            taps.push_back (windowedSinc (static_cast<float> (t) * ratio));
    }

    /// Filters input samples first .. last (inclusive, inside the input) into
    /// out[0 .. last - first]. Each result is r times its taps summed in order
    /// t = -W .. W, exactly as a plain per-sample loop would sum them; the loops
    /// run over samples innermost so that the sums use vector lanes.
    void apply (const std::vector<float>& input, int64_t first, int64_t last,
                std::vector<float>& padScratch, float* out) const
    {
        const auto count = static_cast<size_t> (last - first + 1);
        const auto* source = window (input, first - halfWidth, static_cast<size_t> (count + 2 * halfWidth), padScratch);
        float sums[filterChunk];

        for (size_t start = 0; start < count; start += filterChunk)
        {
            const auto length = std::min (filterChunk, count - start);
            std::fill (sums, sums + length, 0.0f);
            accumulate (source + start, length, sums);

            for (size_t n = 0; n < length; ++n)
                out[start + n] = ratio * sums[n];
        }
    }

    /// The same for the 21 samples first .. first + 20, some of which may lie
    /// outside the input (their results are not used).
    void applyToTaps (const std::vector<float>& input, int64_t first,
                      std::vector<float>& padScratch, float* out) const
    {
        const auto* source = window (input, first - halfWidth, paddedTaps + static_cast<size_t> (2 * halfWidth), padScratch);
        float sums[paddedTaps];
        accumulateTaps (source, sums);

        for (int n = 0; n < numTaps; ++n)
            out[n] = ratio * sums[n];
    }

private:
    static constexpr size_t paddedTaps = 24;

    /// `length` input samples from index `from` on, zero outside the input.
    static const float* window (const std::vector<float>& input, int64_t from, size_t length,
                                std::vector<float>& padScratch)
    {
        const auto inputLength = static_cast<int64_t> (input.size());
        const auto to = from + static_cast<int64_t> (length) - 1;

        if (from >= 0 && to < inputLength)
            return input.data() + from;

        padScratch.assign (length, 0.0f);
        const auto copyFrom = std::max<int64_t> (from, 0), copyTo = std::min (to, inputLength - 1);

        if (copyFrom <= copyTo)
            std::copy (input.begin() + copyFrom, input.begin() + copyTo + 1, padScratch.begin() + (copyFrom - from));

        return padScratch.data();
    }

    RESAMPLER_VECTOR_CLONES
    void accumulate (const float* source, size_t length, float* sums) const
    {
        const auto numFilterTaps = taps.size();

        for (size_t t = 0; t < numFilterTaps; ++t)
        {
            const float k = taps[t];
            const float* s = source + t;

            for (size_t n = 0; n < length; ++n)
                sums[n] += k * s[n];
        }
    }

    // A fixed lane count lets the sums live in registers.
    RESAMPLER_VECTOR_CLONES
    void accumulateTaps (const float* source, float* sums) const
    {
        float local[paddedTaps] = {};
        const auto numFilterTaps = taps.size();

        for (size_t t = 0; t < numFilterTaps; ++t)
        {
            const float k = taps[t];
            const float* s = source + t;

            for (size_t n = 0; n < paddedTaps; ++n)
                local[n] += k * s[n];
        }

        std::copy (local, local + paddedTaps, sums);
    }
};

/// Kernel values by the exact bits of their argument. Output positions repeat
/// their fractions (exactly for simple ratios, to the last float bit for most
/// others), so most of the 21 weights per output are found here instead of
/// being computed again; a value found is the one the kernel gives.
class KernelMemo
{
public:
    KernelMemo() : keys (size, emptyKey), values (size) {}

    float operator() (float x)
    {
        uint32_t bits;
        std::memcpy (&bits, &x, sizeof (bits));
        const auto slot = static_cast<size_t> ((bits * 2654435761u) >> (32 - sizeBits));

        if (keys[slot] != bits)
        {
            keys[slot] = bits;
            values[slot] = windowedSinc (x);
        }

        return values[slot];
    }

private:
    static constexpr uint32_t sizeBits = 14, size = 1u << sizeBits;
    // A NaN pattern: positions are never NaN, so no argument has these bits.
    static constexpr uint32_t emptyKey = 0xffffffffu;
    std::vector<uint32_t> keys;
    std::vector<float> values;
};

/// The 21 weighted taps of one output sample: input indices firstTap ..
/// firstTap + 20, summed in that order.
float interpolate (const float* weights, int64_t firstTap, const float* samples,
                   int64_t samplesStart, int64_t samplesEnd) noexcept
{
    float sum = 0.0f;

    // Taps outside the samples are zero; leaving them out gives the same sum.
    for (int t = 0; t < numTaps; ++t)
    {
        const auto index = firstTap + t;

        if (index >= samplesStart && index < samplesEnd)
            sum += weights[t] * samples[index - samplesStart];
    }

    return sum;
}
} // namespace

float windowedSinc (float x) noexcept
{
    if (x == 0.0f)
        return 1.0f;

    if (x < -10.0f || x > 10.0f)
        return 0.0f;

    constexpr float pi = 3.14159265358979323846f;
    const float px = pi * x;
    return std::sin (px) / px * (0.5f + 0.5f * std::cos (0.1f * px));
}

std::vector<std::vector<float>> resampleChannels (std::span<const std::vector<float>> channels,
                                                  size_t outputLength)
{
    std::vector<std::vector<float>> result (channels.size());

    if (outputLength == 0 || channels.empty())
        return result;

    for (auto& out : result)
        out.resize (outputLength);

    const size_t inputLength = channels.front().size();
    const auto inputEnd = static_cast<int64_t> (inputLength);

    if (inputLength == 0)
        return result;   // every tap lies outside the input: all zero

    const double step = static_cast<double> (inputLength) / static_cast<double> (outputLength);
    const bool reducing = outputLength < inputLength;
    std::optional<LowPass> lowPass;

    if (reducing)
        lowPass.emplace (inputLength, outputLength);

    // When consecutive outputs read overlapping stretches of the filtered
    // signal, every filtered sample is needed and the block's whole stretch is
    // filtered in one pass; otherwise only each output's own 21 samples are.
    const bool filterWholeStretch = step <= static_cast<double> (numTaps);

    KernelMemo kernel;
    std::vector<int64_t> firstTaps (outputsPerBlock);
    std::vector<float> weights (outputsPerBlock * numTaps);
    std::vector<float> filtered, padScratch;
    double position = 0.0;

    for (size_t blockStart = 0; blockStart < outputLength; blockStart += outputsPerBlock)
    {
        const size_t blockLength = std::min (outputsPerBlock, outputLength - blockStart);

        for (size_t j = 0; j < blockLength; ++j)
        {
            const auto whole = static_cast<int64_t> (position);
            const double fraction = position - static_cast<double> (whole);
            const bool between = fraction > 0.0;
            firstTaps[j] = whole + (between ? 1 : 0) - kernelHalfWidth;

            for (int t = -kernelHalfWidth; t <= kernelHalfWidth; ++t)
            {
                const float x = between ? static_cast<float> (static_cast<double> (t) + (1.0 - fraction))
                                        : static_cast<float> (t);
                weights[j * numTaps + static_cast<size_t> (t + kernelHalfWidth)] = kernel (x);
            }

            position += step;
        }

        for (size_t c = 0; c < channels.size(); ++c)
        {
            const auto& input = channels[c];
            float* out = result[c].data() + blockStart;

            if (! reducing)
            {
                for (size_t j = 0; j < blockLength; ++j)
                    out[j] = interpolate (&weights[j * numTaps], firstTaps[j], input.data(), 0, inputEnd);
            }
            else if (filterWholeStretch)
            {
                const auto first = std::max<int64_t> (firstTaps[0], 0);
                const auto last = std::min<int64_t> (firstTaps[blockLength - 1] + numTaps - 1, inputEnd - 1);

                if (first <= last)
                {
                    filtered.resize (static_cast<size_t> (last - first + 1));
                    lowPass->apply (input, first, last, padScratch, filtered.data());
                }

                for (size_t j = 0; j < blockLength; ++j)
                    out[j] = interpolate (&weights[j * numTaps], firstTaps[j], filtered.data(), first, last + 1);
            }
            else
            {
                float local[numTaps];

                for (size_t j = 0; j < blockLength; ++j)
                {
                    // Filtered values of positions outside the input are not
                    // samples: those taps count as zero like any other.
                    lowPass->applyToTaps (input, firstTaps[j], padScratch, local);
                    const auto start = std::max<int64_t> (firstTaps[j], 0);
                    out[j] = interpolate (&weights[j * numTaps], firstTaps[j], local + (start - firstTaps[j]),
                                          start, std::min<int64_t> (firstTaps[j] + numTaps, inputEnd));
                }
            }
        }
    }

    return result;
}

} // namespace trel::resampling
