// tone_check.h
//
// Test helper: a sine made in the test and a frequency estimate of decoded 16-bit audio, for
// round trips through the encoders.
//
//   std::vector<double> tone = media_testing::Sine(440, 44100, 2, 3.0);
//   EXPECT_NEAR(media_testing::ToneFrequency(decoded, 44100, 2), 440, 1);
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace media_testing {

// Interleaved, every channel the same, amplitude 0.5.
inline std::vector<double> Sine(double hz, unsigned rate, unsigned channels, double seconds) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<double> out(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      out[i * channels + c] = 0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
  return out;
}

// From the rising zero crossings of channel 0 between 0.5 s and the end less 0.5 s; 0 when
// there are too few.
inline double ToneFrequency(const std::vector<int16_t>& pcm, unsigned rate, unsigned channels) {
  const size_t frames = pcm.size() / channels;
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = rate / 2; i + rate / 2 < frames; ++i) {
    const double a = pcm[(i - 1) * channels], b = pcm[i * channels];
    if (a < 0 && b >= 0) {
      const double t = double(i - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * double(rate) / (last - first);
}

}  // namespace media_testing
