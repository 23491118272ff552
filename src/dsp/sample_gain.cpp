// Gain and linear or logarithmic fades, in place.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "dsp/internal/sample_kernel.h"
#include "dsp/internal/vector_clones.h"
#include "dsp/sample_convert_copy.h"

namespace dsp {
namespace {

// Gains with a magnitude below these write silence: each a little below 2^-(bits - 1).
template <SampleType T> inline constexpr double kSilenceThreshold = 0;
template <> inline constexpr double kSilenceThreshold<double> = 1.387e-17;
template <> inline constexpr double kSilenceThreshold<float> = 5.96e-08;
template <> inline constexpr double kSilenceThreshold<int> = 4.656e-10;
template <> inline constexpr double kSilenceThreshold<Sample24> = 1.192e-07;
template <> inline constexpr double kSilenceThreshold<short> = 3.051e-05;
template <> inline constexpr double kSilenceThreshold<unsigned char> = 0.007812;

template <SampleType T>
inline bool BelowThreshold(double gain) {
  return std::fabs(gain) < kSilenceThreshold<T>;
}

// Truncated toward zero and held within [low, high]; NaN (a NaN gain, 0 x inf) gives 0.
template <class F>
inline std::int32_t Saturate(F v, F low, F high) {
  if (v > high) return static_cast<std::int32_t>(high);
  if (v < low) return static_cast<std::int32_t>(low);
  if (v != v) return 0;
  return static_cast<std::int32_t>(v);
}

// One scaled sample. 16- and 8-bit samples are scaled in float with the gain rounded to float,
// except in the linear fade's ramp (kRamp), which scales them in double.
template <bool kRamp, SampleType T>
inline T Scaled(T x, double gain) {
  if constexpr (std::is_same_v<T, double>) {
    return x * gain;
  } else if constexpr (std::is_same_v<T, float>) {
    return x * static_cast<float>(gain);
  } else if constexpr (std::is_same_v<T, int>) {
    return Saturate(static_cast<double>(x) * gain, -2147483648.0, 2147483647.0);
  } else if constexpr (std::is_same_v<T, Sample24>) {
    const double v = static_cast<double>(kernel::Sample24Value(x)) * gain;
    return kernel::MakeSample24(Saturate(v, -8388608.0, 8388607.0));
  } else {
    using F = std::conditional_t<kRamp, double, float>;
    constexpr int kOffset = std::is_same_v<T, unsigned char> ? 128 : 0;
    constexpr F kHigh = std::is_same_v<T, short> ? 32767 : 127;
    const F v = static_cast<F>(x - kOffset) * static_cast<F>(gain);
    return static_cast<T>(Saturate(v, -kHigh - 1, kHigh) + kOffset);
  }
}

// Bits of the channels the mask selects; channels from the 33rd on are never selected.
inline unsigned Selection(unsigned channels, unsigned mask) {
  return channels >= 32 ? mask : mask & ((1u << channels) - 1);
}

inline bool SelectsAll(unsigned channels, unsigned mask) {
  return channels <= 32 && Selection(channels, mask) == (channels == 32 ? ~0u : (1u << channels) - 1);
}

template <SampleType T>
VELMAR_DSP_LOOP void Silence(T* data, std::uint64_t count) {
  std::memset(data, std::is_same_v<T, unsigned char> ? 128 : 0, count * sizeof(T));
}

template <SampleType T>
VELMAR_DSP_LOOP void SilenceSelected(T* data, std::uint64_t frames, unsigned channels, unsigned mask) {
  if constexpr (std::is_same_v<T, unsigned char>) {
    const unsigned selection = Selection(channels, mask);
    for (std::uint64_t f = 0; f < frames; ++f, data += channels)
      for (unsigned j = 0; j < std::min(channels, 32u); ++j)
        if (selection & (1u << j)) data[j] = 128;
  } else {
    ZeroInterleavedSamples(data, frames, channels, mask);
  }
}

// Integer samples under a gain small enough that every product truncates into int32: clamping
// the truncated value gives the same bits as Scaled<false> (which clamps and then truncates), and
// an integer clamp vectorises where a float one does not. NaN gains never pass the bound.
template <SampleType T>
inline constexpr double kBoundedGain = 0;
template <> inline constexpr double kBoundedGain<short> = 65535;  // 32768 x 65535 < 2^31
template <> inline constexpr double kBoundedGain<unsigned char> = 8388608;
template <> inline constexpr double kBoundedGain<Sample24> = 128;

template <SampleType T>
VELMAR_DSP_LOOP void GainBounded(T* __restrict data, std::uint64_t count, double gain) {
  if constexpr (std::is_same_v<T, Sample24>) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::int32_t>(static_cast<double>(kernel::Sample24Value(data[i])) * gain);
      data[i] = kernel::MakeSample24(std::clamp(v, -8388608, 8388607));
    }
  } else {
    constexpr int kOffset = std::is_same_v<T, unsigned char> ? 128 : 0;
    constexpr int kHigh = std::is_same_v<T, short> ? 32767 : 127;
    const float g = static_cast<float>(gain);
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::int32_t>(static_cast<float>(data[i] - kOffset) * g);
      data[i] = static_cast<T>(std::clamp(v, -kHigh - 1, kHigh) + kOffset);
    }
  }
}

template <SampleType T>
VELMAR_DSP_LOOP void Gain(T* __restrict data, std::uint64_t count, double gain) {
  if constexpr (kBoundedGain<T> > 0) {
    // 16- and 8-bit samples scale by the gain rounded to float, so the bound is taken on that.
    const double scaled = SampleTraits<T>::bits > 16 ? gain : static_cast<double>(static_cast<float>(gain));
    if (std::fabs(scaled) < kBoundedGain<T>) {
      GainBounded(data, count, gain);
      return;
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) data[i] = Scaled<false>(data[i], gain);
}

enum class Step { None, Add, Multiply };

// The gain of the next frame, always one serial operation (g + step or g x factor), so every
// frame's gain is the same in any build and any vector width.
template <Step kStep>
inline double NextGain(double gain, double delta) {
  if constexpr (kStep == Step::Add) return gain + delta;
  else if constexpr (kStep == Step::Multiply) return gain * delta;
  else return gain;
}

// Within one binade every double is a multiple of its ulp u, so g + step rounds to g + D, with D
// the multiple of u nearest to step (when that is no tie): the bit patterns of a linear fade's
// gains then move by the constant D / u, and adding that up gives the same gains as the serial
// additions. Holds while the gains stay clear of the binade's ends; false when it may not.
inline bool BitProgression(double gain, double step, std::uint64_t count, std::int64_t& bitStep) {
  const auto bits = std::bit_cast<std::int64_t>(gain);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  if (exponent == 0 || exponent == 0x7FF) return false;
  const double q = std::ldexp(step, 1075 - exponent);  // step / u, exact where it matters
  if (!(std::fabs(q) < 0x1p51)) return false;
  const double d = std::nearbyint(q);
  if (std::fabs(q - d) == 0.5) return false;
  const std::int64_t k = static_cast<std::int64_t>(d) * (gain < 0 ? -1 : 1);
  const std::int64_t mantissa = bits & ((std::int64_t{1} << 52) - 1);
  constexpr std::int64_t kTop = (std::int64_t{1} << 52) - 2;
  const std::int64_t first = mantissa + k, last = mantissa + k * static_cast<std::int64_t>(count);
  if (first < 1 || first > kTop || last < 1 || last > kTop) return false;
  bitStep = k;
  return true;
}

// Writes the gains of count frames and returns the gain of the frame after them.
template <Step kStep>
inline double FillGains(double* __restrict gains, std::uint64_t count, double gain, double delta) {
  std::int64_t k = 0;
  if (kStep == Step::Add && BitProgression(gain, delta, count, k)) {
    const auto bits = std::bit_cast<std::int64_t>(gain);
    for (std::uint64_t i = 0; i < count; ++i)
      gains[i] = std::bit_cast<double>(bits + k * static_cast<std::int64_t>(i));
    return std::bit_cast<double>(bits + k * static_cast<std::int64_t>(count));
  }
  for (std::uint64_t i = 0; i < count; ++i, gain = NextGain<kStep>(gain, delta)) gains[i] = gain;
  return gain;
}

// Frames in blocks: the block's gains first (a serial chain, or its bit progression), then the
// samples with no dependency between frames, so the scaling vectorises.
template <bool kRamp, Step kStep, SampleType T>
VELMAR_DSP_LOOP void RampAll(T* data, std::uint64_t frames, unsigned channels, double gain, double delta) {
  constexpr std::uint64_t kBlock = 256;
  alignas(64) double gains[kBlock];
  for (std::uint64_t f = 0; f < frames; f += kBlock) {
    const std::uint64_t n = std::min(kBlock, frames - f);
    gain = FillGains<kStep>(gains, n, gain, delta);
    T* __restrict block = data + f * channels;
    if (channels == 1) {
      for (std::uint64_t i = 0; i < n; ++i) block[i] = Scaled<kRamp>(block[i], gains[i]);
    } else if (channels == 2) {
      for (std::uint64_t i = 0; i < n; ++i) {
        block[2 * i] = Scaled<kRamp>(block[2 * i], gains[i]);
        block[2 * i + 1] = Scaled<kRamp>(block[2 * i + 1], gains[i]);
      }
    } else {
      for (std::uint64_t i = 0; i < n; ++i, block += channels)
        for (unsigned j = 0; j < channels; ++j) block[j] = Scaled<kRamp>(block[j], gains[i]);
    }
  }
}

// Frame by frame: the frame's channels with the frame's gain, then the next gain.
template <bool kRamp, Step kStep, SampleType T>
VELMAR_DSP_LOOP void Ramp(T* data, std::uint64_t frames, unsigned channels, unsigned selection, bool all,
                          double gain, double delta) {
  if (all) {
    RampAll<kRamp, kStep>(data, frames, channels, gain, delta);
    return;
  }
  const unsigned scanned = std::min(channels, 32u);
  for (std::uint64_t f = 0; f < frames; ++f, data += channels, gain = NextGain<kStep>(gain, delta))
    for (unsigned j = 0; j < scanned; ++j)
      if (selection & (1u << j)) data[j] = Scaled<kRamp>(data[j], gain);
}

template <SampleType T>
VELMAR_DSP_LOOP void GainTyped(T* data, std::uint64_t frames, unsigned channels, double gain) {
  if (frames == 0 || channels == 0) return;
  if (BelowThreshold<T>(gain)) {
    Silence(data, frames * channels);
    return;
  }
  Gain(data, frames * channels, gain);
}

template <SampleType T>
VELMAR_DSP_LOOP void GainByMask(T* data, std::uint64_t frames, unsigned channels, unsigned mask, double gain) {
  if (frames == 0 || mask == 0 || channels == 0) return;
  if (BelowThreshold<T>(gain)) {
    SilenceSelected(data, frames, channels, mask);
    return;
  }
  if (SelectsAll(channels, mask)) {
    Gain(data, frames * channels, gain);
    return;
  }
  Ramp<false, Step::None>(data, frames, channels, Selection(channels, mask), false, gain, 0.0);
}

template <SampleType T>
VELMAR_DSP_LOOP void LinFade(T* data, std::uint64_t frames, unsigned channels, unsigned mask, bool byMask, double g0,
             double g1) {
  if (frames == 0 || channels == 0 || (byMask && mask == 0)) return;
  if (BelowThreshold<T>(g0 - g1)) {
    byMask ? GainByMask(data, frames, channels, mask, g0) : GainTyped(data, frames, channels, g0);
    return;
  }
  const double step = (g1 - g0) / static_cast<double>(frames);
  const bool all = !byMask || SelectsAll(channels, mask);
  Ramp<true, Step::Add>(data, frames, channels, Selection(channels, mask), all, g0, step);
}

template <SampleType T>
VELMAR_DSP_LOOP void LogFade(T* data, std::uint64_t frames, unsigned channels, unsigned mask, bool byMask, double g0,
             double g1) {
  if (frames == 0 || channels == 0 || (byMask && mask == 0)) return;
  if (!(g0 > kSilenceThreshold<T>) || !(g1 > kSilenceThreshold<T>)) return;
  if (BelowThreshold<T>(g0 - g1)) {
    byMask ? GainByMask(data, frames, channels, mask, g0) : GainTyped(data, frames, channels, g0);
    return;
  }
  const double factor = std::exp(std::log(g1 / g0) / static_cast<double>(frames));
  const bool all = !byMask || SelectsAll(channels, mask);
  Ramp<false, Step::Multiply>(data, frames, channels, Selection(channels, mask), all, g0, factor);
}

}  // namespace

#define VELMAR_DSP_DEFINE_GAIN(T)                                                               \
  VELMAR_DSP_CLONES void ApplyGain(T* data, unsigned long frames, unsigned channels, double gain) {               \
    GainTyped(data, frames, channels, gain);                                                    \
  }                                                                                             \
  VELMAR_DSP_CLONES void ApplyGainInterleavedByMask(T* data, unsigned long frames, unsigned channels,             \
                                  unsigned mask, double gain) {                                 \
    GainByMask(data, frames, channels, mask, gain);                                             \
  }                                                                                             \
  VELMAR_DSP_CLONES void ApplyLinGainFade(T* data, unsigned long frames, unsigned channels, double startGain,     \
                        double endGain) {                                                       \
    LinFade(data, frames, channels, 0, false, startGain, endGain);                              \
  }                                                                                             \
  VELMAR_DSP_CLONES void ApplyLinGainFadeInterleavedByMask(T* data, unsigned long frames, unsigned channels,      \
                                         unsigned mask, double startGain, double endGain) {     \
    LinFade(data, frames, channels, mask, true, startGain, endGain);                            \
  }                                                                                             \
  VELMAR_DSP_CLONES void ApplyLogGainFade(T* data, unsigned long frames, unsigned channels, double startGain,     \
                        double endGain) {                                                       \
    LogFade(data, frames, channels, 0, false, startGain, endGain);                              \
  }                                                                                             \
  VELMAR_DSP_CLONES void ApplyLogGainFadeInterleavedByMask(T* data, unsigned long frames, unsigned channels,      \
                                         unsigned mask, double startGain, double endGain) {     \
    LogFade(data, frames, channels, mask, true, startGain, endGain);                            \
  }
VELMAR_DSP_EACH_TYPE(VELMAR_DSP_DEFINE_GAIN)
#undef VELMAR_DSP_DEFINE_GAIN

// Dispatchers: the format picks the typed overload, which gets the other arguments unchanged.
#define VELMAR_DSP_DEFINE_GAIN_DISPATCH(NAME, PARAMS, ARGS)                                     \
  bool NAME(void* data, unsigned bits, bool isFloat, unsigned long frames,                      \
            unsigned channels PARAMS) {                                                         \
    return kernel::DispatchSampleType(bits, isFloat, false, [&](auto tag) {                     \
      using T = typename decltype(tag)::type;                                                   \
      NAME(static_cast<T*>(data), frames, channels ARGS);                                       \
      return true;                                                                              \
    });                                                                                         \
  }
#define VELMAR_COMMA ,
VELMAR_DSP_DEFINE_GAIN_DISPATCH(ApplyGain, VELMAR_COMMA double gain, VELMAR_COMMA gain)
VELMAR_DSP_DEFINE_GAIN_DISPATCH(ApplyGainInterleavedByMask, VELMAR_COMMA unsigned mask VELMAR_COMMA double gain,
                                VELMAR_COMMA mask VELMAR_COMMA gain)
VELMAR_DSP_DEFINE_GAIN_DISPATCH(ApplyLinGainFade, VELMAR_COMMA double g0 VELMAR_COMMA double g1,
                                VELMAR_COMMA g0 VELMAR_COMMA g1)
VELMAR_DSP_DEFINE_GAIN_DISPATCH(ApplyLinGainFadeInterleavedByMask,
                                VELMAR_COMMA unsigned mask VELMAR_COMMA double g0 VELMAR_COMMA double g1,
                                VELMAR_COMMA mask VELMAR_COMMA g0 VELMAR_COMMA g1)
VELMAR_DSP_DEFINE_GAIN_DISPATCH(ApplyLogGainFade, VELMAR_COMMA double g0 VELMAR_COMMA double g1,
                                VELMAR_COMMA g0 VELMAR_COMMA g1)
VELMAR_DSP_DEFINE_GAIN_DISPATCH(ApplyLogGainFadeInterleavedByMask,
                                VELMAR_COMMA unsigned mask VELMAR_COMMA double g0 VELMAR_COMMA double g1,
                                VELMAR_COMMA mask VELMAR_COMMA g0 VELMAR_COMMA g1)
#undef VELMAR_COMMA
#undef VELMAR_DSP_DEFINE_GAIN_DISPATCH

}  // namespace dsp
