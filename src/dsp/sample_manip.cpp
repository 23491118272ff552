#include "dsp/sample_manip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dsp/internal/sample_kernel.h"

namespace dsp {
namespace {

// Decibels given for silence: a non-positive amplitude, or a channel whose peak is 0.
constexpr double min_Db_value = -6140.0;

template <SampleType T>
T LoadSample(const void* p) {
  T x;
  std::memcpy(&x, p, sizeof(T));
  return x;
}

template <class R, class F>
R WithSample(const void* sample, unsigned bits, bool isFloat, F&& f) {
  return kernel::DispatchSampleType(bits, isFloat, R{0}, [&](auto tag) -> R {
    using T = typename decltype(tag)::type;
    return f(LoadSample<T>(sample));
  });
}

template <SampleType T>
constexpr double kPeakScale =
    kernel::kIsFloat<T> ? 1.0 : 1.0 / static_cast<double>(std::uint64_t{1} << (SampleTraits<T>::bits - 1));

inline std::int32_t SignedValue(unsigned char x) { return x - 128; }
inline std::int32_t SignedValue(short x) { return x; }
inline std::int32_t SignedValue(Sample24 x) { return kernel::Sample24Value(x); }
inline std::int32_t SignedValue(int x) { return x; }

// Largest magnitude among count samples, on the type's own scale, starting from 0.
// Floats: a NaN never compares larger, so it leaves the peak alone. Integers: the extremes are
// kept apart (plain min/max loops vectorise) and turned into a magnitude at the end.
template <SampleType T, std::size_t kStride>
double ChannelPeak(const T* samples, std::size_t stride, std::uint64_t count) {
  const std::size_t step = kStride ? kStride : stride;
  if constexpr (kernel::kIsFloat<T>) {
    T peak = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const T m = std::fabs(samples[k * step]);
      peak = m > peak ? m : peak;
    }
    return static_cast<double>(peak);
  } else {
    std::int32_t low = 0, high = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::int32_t v = SignedValue(samples[k * step]);
      low = v < low ? v : low;
      high = v > high ? v : high;
    }
    // The 24-bit peak counts a negative x as -x - 1 (its complement), the others as |x|.
    const std::int64_t negative = std::is_same_v<T, Sample24> ? -std::int64_t{low} - 1 : -std::int64_t{low};
    return static_cast<double>(std::max<std::int64_t>(high, negative));
  }
}

template <SampleType T>
void SearchPeaks(std::vector<double>& peaks, const T* block, std::uint64_t frames,
                 unsigned channels) {
  for (unsigned i = 0; i < channels; ++i) {
    const double peak = channels == 1 ? ChannelPeak<T, 1>(block, 1, frames)
                                    : ChannelPeak<T, 0>(block + i, channels, frames);
    peaks[i] = peak == 0 ? min_Db_value : 20.0 * std::log10(peak * kPeakScale<T>);
  }
}

}  // namespace

short GetSampleAsShort(const void* sample, unsigned bits, bool isFloat) {
  return WithSample<short>(sample, bits, isFloat, [](auto x) -> short {
    using T = decltype(x);
    if constexpr (kernel::kIsFloat<T>) {
      // Scale 32767 as always, but saturated: a wrapped 16-bit value would flip the sign.
      double y = static_cast<double>(x) * 32767.0;
      y = y > 32767.0 ? 32767.0 : y;
      y = y < -32768.0 ? -32768.0 : y;
      return y == y ? static_cast<short>(y) : 0;
    } else {
      return kernel::ConvertSample<short>(x);
    }
  });
}

float GetSampleAsFloat(const void* sample, unsigned bits, bool isFloat) {
  return WithSample<float>(sample, bits, isFloat, [](auto x) { return kernel::ConvertSample<float>(x); });
}

double GetSampleAsDouble(const void* sample, unsigned bits, bool isFloat) {
  return WithSample<double>(sample, bits, isFloat, [](auto x) { return kernel::ConvertSample<double>(x); });
}

double ValueToDb(double value) { return value <= 0 ? min_Db_value : 20.0 * std::log10(value); }

float ValueToDb(float value) {
  return value <= 0 ? -740.0f : static_cast<float>(20.0 * std::log10(static_cast<double>(value)));
}

double DbToValue(double db) { return std::pow(10.0, 0.05 * db); }

float DbToValue(float db) {
  const float exponent = db * 0.05f;
  return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

bool PlainPeakSearch(std::vector<double>& peaks, const void* block, unsigned frames,
                     unsigned channels, unsigned bits, bool isFloat) {
  peaks.resize(channels, min_Db_value);
  return kernel::DispatchSampleType(bits, isFloat, false, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Sizes and indices in 64 bits: frames x channels x size may exceed 4 GiB.
    SearchPeaks(peaks, static_cast<const T*>(block), std::uint64_t{frames}, channels);
    return true;
  });
}

}  // namespace dsp
