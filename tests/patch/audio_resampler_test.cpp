// The resampler: its kernel, its output against a plain per-sample evaluation
// of the same sums (bit for bit), and what it does to simple signals.

#include "patch/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{
using trel::resampling::resampleChannels;
using trel::resampling::windowedSinc;

// Checks trel::resampling against resampleOneByOne, a slow reference that evaluates every low-pass
// and interpolation sum straight from windowedSinc. The main test demands that the library's
// output equal the reference bit for bit across upward, downward and degenerate length pairs.
// bitsOf compares floats by their bit patterns, so any rounding difference, even 0.0 against -0.0,
// counts as a mismatch. The other tests feed in impulses, constants, sines and a high tone and
// check the output against known values. randomSignal gives reproducible input from a fixed seed.
uint32_t bitsOf (float f)
{
    uint32_t b;
    std::memcpy (&b, &f, 4);
    return b;
}

/// Every sum evaluated on its own, straight from the definition: the low-pass
/// (when shrinking) over the whole input, then 21 taps per output position.
std::vector<float> resampleOneByOne (const std::vector<float>& input, size_t outputLength)
{
    const auto n = static_cast<int64_t> (input.size());
    // Reads outside the signal give zero, so the signal acts as if zero-padded on both sides. This
    // is why the constant-signal test skips the edges.
    auto at = [n] (const std::vector<float>& s, int64_t i) { return i < 0 || i >= n ? 0.0f : s[static_cast<size_t> (i)]; };
    auto source = input;

    // The low-pass runs only when shrinking. For an equal or larger length the interpolation reads
    // the input unchanged.
    if (outputLength < input.size())
    {
        const float r = static_cast<float> (outputLength) / static_cast<float> (input.size());
        // For example, 3000 to 140 gives r of about 0.0467 and w = 214, so each low-pass sum has
        // 429 taps. For 480 to 441, r is 0.91875 and w = 10.
        const auto w = static_cast<int64_t> (10.0f / r);

        for (int64_t i = 0; i < n; ++i)
        {
            float sum = 0.0f;

            for (int64_t t = -w; t <= w; ++t)
                sum += windowedSinc (static_cast<float> (t) * r) * at (input, i + t);

            // Multiplying by r keeps a constant's level, since the kernel sampled at spacing r
            // sums to about 1/r.
            source[static_cast<size_t> (i)] = r * sum;
        }
    }

    std::vector<float> out (outputLength);
    // p advances by repeated addition rather than being computed as j * step. The bit-for-bit test
    // compares against exactly this sequence of positions.
    const double step = static_cast<double> (input.size()) / static_cast<double> (outputLength);
    double p = 0.0;

    for (size_t j = 0; j < outputLength; ++j)
    {
        const auto i = static_cast<int64_t> (p);
        const double f = p - static_cast<double> (i);
        float sum = 0.0f;

        for (int t = -10; t <= 10; ++t)
        {
            // When f > 0, tap t reads sample i+1+t at distance t+(1-f). For p = 2.25 (i = 2, f =
            // 0.25), tap -1 reads sample 2 at x = -0.25. When f is 0, taps land on the kernel's
            // integer zeros, so only sample i has weight 1.
            const float x = f > 0 ? static_cast<float> (t + (1.0 - f)) : static_cast<float> (t);
            sum += windowedSinc (x) * at (source, i + t + (f > 0 ? 1 : 0));
        }

        // The interpolation sum is not scaled, unlike the low-pass.
        out[j] = sum;
        p += step;
    }

    return out;
}

std::vector<float> randomSignal (size_t length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    std::vector<float> s (length);

    for (auto& v : s)
        v = value (random);

    return s;
}
} // namespace

TEST (Resampler, KernelFollowsItsDefinition)
{
    EXPECT_EQ (windowedSinc (0.0f), 1.0f);

    for (float outside : { 10.001f, -10.001f, 11.0f, -50.0f, 1.0e6f })
        EXPECT_EQ (windowedSinc (outside), 0.0f) << outside;

    // 0.0625 is exact in float, so x hits 0 and ±10 exactly. Each value is checked against the
    // sinc times a raised-cosine window computed in double, and against its mirror bit for bit.
    for (float x = -10.0f; x <= 10.0f; x += 0.0625f)
    {
        if (x == 0.0f)
            continue;

        const double px = M_PI * x;
        const double expected = std::sin (px) / px * (0.5 + 0.5 * std::cos (px / 10.0));
        EXPECT_NEAR (windowedSinc (x), expected, 2.0e-6) << x;
        EXPECT_EQ (bitsOf (windowedSinc (x)), bitsOf (windowedSinc (-x))) << x;
    }

    // The window closes at +-10 and the sinc crosses zero at the integers.
    EXPECT_NEAR (windowedSinc (10.0f), 0.0f, 1.0e-7);
    EXPECT_NEAR (windowedSinc (3.0f), 0.0f, 1.0e-7);
}

TEST (Resampler, EqualsThePerSampleSumsBitForBit)
{
    struct Case { size_t in, out; const char* what; };

    // For example, "down by 3" gives w = 30, or 61 low-pass taps. "95, 1" gives w = 950, so nearly
    // every tap reads zero padding. "40, 40" skips the low-pass, and with step 1 every f is 0.
    const Case cases[] =
    {
        { 300, 900, "up by 3" },
        { 3000, 6271, "up across several blocks" },
        { 480, 441, "48 to 44.1 kHz" },
        { 5000, 4411, "down across several blocks" },
        { 3000, 1000, "down by 3" },
        { 3000, 140, "down by more than 21: sparse filtering" },
        { 6400, 100, "down by 64" },
        { 95, 1, "one output, filter wider than the input" },
        { 1, 64, "one input sample" },
        { 40, 40, "same length" },
    };

    // The seed advances per channel, so the two channels differ and every case gets new data.
    unsigned seed = 1;

    for (auto& c : cases)
    {
        const auto a = randomSignal (c.in, seed++);
        const auto b = randomSignal (c.in, seed++);
        const std::vector<std::vector<float>> channels { a, b };

        // Both channels are resampled in one call, then each is checked separately against the
        // reference.
        auto result = resampleChannels (channels, c.out);
        ASSERT_EQ (result.size(), 2u) << c.what;

        for (size_t ch = 0; ch < 2; ++ch)
        {
            auto expected = resampleOneByOne (channels[ch], c.out);
            ASSERT_EQ (result[ch].size(), c.out) << c.what;

            size_t mismatches = 0;

            for (size_t j = 0; j < c.out; ++j)
                mismatches += bitsOf (result[ch][j]) != bitsOf (expected[j]);

            EXPECT_EQ (mismatches, 0u) << c.what << ", channel " << ch;
        }
    }
}

TEST (Resampler, ImpulseDoubledInLengthTracesTheKernel)
{
    std::vector<float> impulse (64, 0.0f);
    impulse[32] = 1.0f;

    // Doubling the length gives step 0.5, so output j sits at input position j/2. Output 64 is
    // exactly on the impulse at 32, where f is 0 and the weight is windowedSinc(0) = 1.
    auto out = resampleChannels (std::vector<std::vector<float>> { impulse }, 128)[0];

    EXPECT_EQ (out[64], 1.0f);                                  // exactly on the impulse
    EXPECT_NEAR (out[65], windowedSinc (0.5f), 1.0e-7);         // half a sample after it
    EXPECT_NEAR (out[63], windowedSinc (0.5f), 1.0e-7);
    EXPECT_NEAR (out[65], 0.6327f, 1.0e-4);

    for (size_t j = 0; j < out.size(); j += 2)
        if (j != 64)
            EXPECT_NEAR (out[j], 0.0f, 1.0e-6) << j;            // other input positions

    // Further than ten input samples from the impulse nothing arrives.
    for (size_t j = 0; j < out.size(); ++j)
        if (j < 44 || j > 84)
            EXPECT_EQ (out[j], 0.0f) << j;
}

TEST (Resampler, ConstantSignalKeepsItsLevelAwayFromTheEdges)
{
    const std::vector<std::vector<float>> dc { std::vector<float> (4000, 0.5f) };

    for (size_t outputLength : { 8000u, 3675u, 2000u, 100u })
    {
        auto out = resampleChannels (dc, outputLength)[0];
        ASSERT_EQ (out.size(), outputLength);

        // The skipped margin matches the filter's reach when shrinking. At 100 outputs, step is 40
        // and w is 400, so 10 outputs cover the 400 zero-padded input samples.
        const size_t margin = outputLength / 10;

        for (size_t j = margin; j < outputLength - margin; ++j)
            ASSERT_NEAR (out[j], 0.5f, 0.01f) << outputLength << " at " << j;
    }
}

TEST (Resampler, SineFrom48To44kHzKeepsItsAmplitudeAndFrequency)
{
    const size_t inputLength = 48000, outputLength = 44100;
    const double frequency = 1000.0;
    std::vector<float> sine (inputLength);

    for (size_t i = 0; i < inputLength; ++i)
        sine[i] = 0.5f * static_cast<float> (std::sin (2.0 * M_PI * frequency * (double) i / 48000.0));

    auto out = resampleChannels (std::vector<std::vector<float>> { sine }, outputLength)[0];

    float peak = 0.0f, worstError = 0.0f;

    // Skips 1000 outputs at each end, where the zero padding disturbs the level.
    for (size_t j = 1000; j < outputLength - 1000; ++j)
    {
        peak = std::max (peak, std::abs (out[j]));
        const auto ideal = 0.5f * static_cast<float> (std::sin (2.0 * M_PI * frequency * (double) j / 44100.0));
        worstError = std::max (worstError, std::abs (out[j] - ideal));
    }

    EXPECT_NEAR (peak, 0.5f, 0.005f);
    EXPECT_LT (worstError, 0.005f);
}

TEST (Resampler, HighFrequenciesAreRemovedWhenShrinking)
{
    // A tone at 0.4 of the input rate lies above the new Nyquist frequency when
    // the length halves: it must not fold back as a loud alias.
    std::vector<float> tone (8000);

    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float> (std::sin (2.0 * M_PI * 0.4 * (double) i));

    // Halving the length gives r = 0.5. The tone would sit at 0.8 of the output rate and fold back
    // to 0.2, so it must be removed rather than passed through.
    auto out = resampleChannels (std::vector<std::vector<float>> { tone }, 4000)[0];
    float peak = 0.0f;

    for (size_t j = 200; j < 3800; ++j)
        peak = std::max (peak, std::abs (out[j]));

    EXPECT_LT (peak, 0.05f);
}

TEST (Resampler, EmptyInputsAndOutputs)
{
    const std::vector<std::vector<float>> one { std::vector<float> (10, 1.0f) };

    // Zero output length gives an empty channel, while no channels at all gives an empty result.
    EXPECT_TRUE (resampleChannels (one, 0)[0].empty());
    EXPECT_TRUE (resampleChannels (std::vector<std::vector<float>>(), 10).empty());

    // An empty input channel yields zeros of the requested length, as the reference would, since
    // every read falls outside the signal.
    auto fromNothing = resampleChannels (std::vector<std::vector<float>> { std::vector<float>() }, 3)[0];
    EXPECT_EQ (fromNothing, std::vector<float> (3, 0.0f));
}
