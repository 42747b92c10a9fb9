#pragma once

// Windowed-sinc resampling of audio channels to a new length, as used when a
// patch asks for an audio file at another sample rate.
//
// The kernel is a sinc windowed by a raised cosine ten samples wide on each
// side, evaluated in single precision. Output sample j sits at input position
// j * N / M (accumulated in double precision) and is the single-precision sum
// of 21 kernel-weighted input samples around it. When the length shrinks, the
// input is first low-passed with the kernel stretched by N / M. Samples
// outside the input count as zero.
//
// Cost: the kernel is evaluated once per filter tap (the low-pass taps do not
// depend on the sample) and once per output position for all channels
// together; the rest is multiply-adds. When the output positions are more than
// 21 input samples apart, only the filtered samples that the interpolation
// reads are computed.

#include <cstddef>
#include <span>
#include <vector>

namespace trel::resampling
{

/// Half the width of the interpolation kernel, in samples.
constexpr int kernelHalfWidth = 10;

/// k(0) = 1; k(x) = 0 outside -10 .. 10; otherwise
/// sin(pi x) / (pi x) * (0.5 + 0.5 cos(pi x / 10)), all in single precision.
float windowedSinc (float x) noexcept;

/// Resamples every channel (all of the same length N) to `outputLength`
/// samples. Returns one buffer per input channel.
std::vector<std::vector<float>> resampleChannels (std::span<const std::vector<float>> channels,
                                                  size_t outputLength);

} // namespace trel::resampling
