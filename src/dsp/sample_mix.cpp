// Mixing with gains and down-mixing to mono.
#include <bit>
#include <cmath>
#include <cstddef>

#include "dsp/internal/sample_kernel.h"
#include "dsp/internal/vector_clones.h"
#include "dsp/sample_convert_copy.h"

namespace dsp {
namespace {

using kernel::DispatchSampleType;

// The signed integer value of an integer sample (unsigned 8-bit centred on 128), read directly
// so that the vectorised loops spend no shifts on it.
template <SampleType S>
inline std::int32_t RawValue(S x) {
  // Unsigned 8-bit samples are shifted to centre on zero, so 0, 128 and 255 become -128, 0 and
  // 127. A type not named here falls through to the 24-bit reader, so callers keep floating
  // sources out by testing isFloat first.
  if constexpr (std::is_same_v<S, short> || std::is_same_v<S, int>) return x;
  else if constexpr (std::is_same_v<S, unsigned char>) return static_cast<std::int32_t>(x) - 128;
  else return kernel::Sample24Value(x);
}

// 2^-(bits - 1) for integer samples, 1 for floating ones.
template <SampleType S>
inline constexpr double kFullScale =
    SampleTraits<S>::isFloat ? 1.0 : 1.0 / static_cast<double>(std::int64_t{1} << (SampleTraits<S>::bits - 1));

// The source term s x gS. Integers: x x gS x 2^-k left to right; a double source mixed into a
// float block is rounded to float first.
template <MixSampleType D, SampleType S>
inline double SourceTerm(S x, double gain) {
  // Rounding first makes a double source add the value it would have had as a float sample: 0.1
  // becomes about 0.10000000149 before the gain is applied. A product of the unrounded 0.1 could
  // end in a different last bit.
  if constexpr (std::is_same_v<S, double> && std::is_same_v<D, float>) {
    return static_cast<double>(static_cast<float>(x)) * gain;
  } else if constexpr (SampleTraits<S>::isFloat) {
    return static_cast<double>(x) * gain;
  } else {
    // The gain multiplies before the scale. A short of 16384 with gain 0.5 gives 8192 and then
    // 0.25; with gain 1.7e308 the first product is already infinite and the scale can't bring it
    // back.
    return static_cast<double>(RawValue(x)) * gain * kFullScale<S>;
  }
}

// d x gD + s x gS, the terms in the fixed order.
template <MixSampleType D, SampleType S>
struct ExactMix {
  double dstGain, srcGain;
  [[gnu::always_inline]] D operator()(D d, S x) const {
    // The sum is formed in double for float destinations too and rounded once, by the final cast.
    // A destination gain of 0 still multiplies, so an infinite or NaN sample in the block gives
    // NaN and isn't simply overwritten.
    return static_cast<D>(static_cast<double>(d) * dstGain + SourceTerm<D>(x, srcGain));
  }
};

// Scaling by a power of two is exact unless it leaves the normal range, so x x gS x 2^-k equals
// x x (gS x 2^-k) for these gains (zeros, infinities and NaN included): one multiply fewer.
template <SampleType S>
inline bool Foldable(double srcGain) {
  if constexpr (SampleTraits<S>::isFloat) return true;
  const double m = std::fabs(srcGain);
  // Integer samples are at most 2^31 in magnitude and k is at most 31, so for gains from 2^-900 to
  // 2^900 the non-zero products stay between about 2^-931 and 2^931, inside the normal doubles in
  // either order. Outside, the order shows: 1.7e308 x 2 overflows, but (1.7e308 x 2^-15) x 2
  // doesn't. NaN fails both range comparisons, hence the separate test.
  return m == 0 || !std::isfinite(m) || (m >= 0x1p-900 && m <= 0x1p900);
}

// ExactMix with 2^-k folded into the source gain, and no multiply by a destination gain of 1
// (d x 1 is d, NaN included): the same bits where Foldable holds.
template <MixSampleType D, SampleType S, bool kUnitDestination>
struct FoldedMix {
  double dstGain, folded;
  [[gnu::always_inline]] D operator()(D d, S x) const {
    const double kept = kUnitDestination ? static_cast<double>(d) : static_cast<double>(d) * dstGain;
    // For floating sources folded is the plain gain; SourceTerm is still needed for its rounding
    // of double to float.
    if constexpr (SampleTraits<S>::isFloat) return static_cast<D>(kept + SourceTerm<D>(x, folded));
    else return static_cast<D>(kept + static_cast<double>(RawValue(x)) * folded);
  }
};

// count is in samples, not frames. __restrict promises that the blocks don't overlap, so a block
// can't be mixed into itself.
template <MixSampleType D, SampleType S, class M>
VELMAR_DSP_LOOP void MixLoop(D* __restrict dst, const S* __restrict src, std::uint64_t count, M mix) {
  for (std::uint64_t i = 0; i < count; ++i) dst[i] = mix(dst[i], src[i]);
}

// Needs a selection with no bit at or above channels, and at most 32 channels; MixByMask sees to
// both. The source is packed, holding only the k selected channels, so it advances by k samples
// per frame while the destination advances by channels.
template <MixSampleType D, SampleType S, class M>
VELMAR_DSP_LOOP void MixByMaskLoop(D* __restrict dst, const S* __restrict src, std::uint64_t frames,
                                   unsigned channels, unsigned selection, M mix) {
  const unsigned k = std::popcount(selection);
  if (k == channels) {
    MixLoop(dst, src, frames * channels, mix);
  } else if (k == 1 && channels == 2) {  // mono into one side of stereo, the common case
    // The lowest set bit is the channel index: a selection of 2 starts at dst + 1 and touches
    // samples 1, 3, 5 and so on. The constant stride is what sets this branch apart from the next.
    D* __restrict d = dst + std::countr_zero(selection);
    for (std::uint64_t f = 0; f < frames; ++f) d[2 * f] = mix(d[2 * f], src[f]);
  } else if (k == 1) {
    D* __restrict d = dst + std::countr_zero(selection);
    for (std::uint64_t f = 0; f < frames; ++f) d[f * channels] = mix(d[f * channels], src[f]);
  } else {
    // The bits are tested once, before the frames. For 3 channels and a selection of 5, picked is
    // {0, 2}: frame 0 sends source samples 0 and 1 to destination samples 0 and 2, frame 1 sends 2
    // and 3 to 3 and 5.
    unsigned picked[32];
    unsigned n = 0;
    for (unsigned j = 0; j < channels; ++j)
      if (selection & (1u << j)) picked[n++] = j;
    for (std::uint64_t f = 0; f < frames; ++f, dst += channels, src += k)
      for (unsigned i = 0; i < k; ++i) dst[picked[i]] = mix(dst[picked[i]], src[i]);
  }
}

// Chooses once per block, so the loop carries no gain tests. A gain that can't be folded goes to
// ExactMix even when the destination gain is 1; a NaN destination gain fails the comparison and
// takes the multiplying form.
template <MixSampleType D, SampleType S>
VELMAR_DSP_LOOP void MixRun(D* dst, const S* src, std::uint64_t count, double dstGain, double srcGain) {
  // The cheapest mixer that gives the exact sum for these gains.
  if (!Foldable<S>(srcGain)) MixLoop(dst, src, count, ExactMix<D, S>{dstGain, srcGain});
  else if (dstGain == 1.0) MixLoop(dst, src, count, FoldedMix<D, S, true>{dstGain, srcGain * kFullScale<S>});
  else MixLoop(dst, src, count, FoldedMix<D, S, false>{dstGain, srcGain * kFullScale<S>});
}

template <MixSampleType D, SampleType S>
VELMAR_DSP_LOOP void MixByMask(D* dst, const S* src, std::uint64_t frames, unsigned channels, unsigned mask,
               double dstGain, double srcGain) {
  // A 32-bit mask can't name a 33rd channel, so wider blocks are left untouched. The form without
  // a mask has no such limit.
  if (channels == 0 || channels > 32) return;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case. Otherwise bits above the
  // channel count are dropped: a mask of 0xFF on stereo becomes 3.
  const unsigned selection = channels == 32 ? mask : mask & ((1u << channels) - 1);
  // Channels outside the selection keep their samples as they are; dstGain isn't applied to them
  // either.
  if (selection == 0) return;
  const double folded = srcGain * kFullScale<S>;
  if (!Foldable<S>(srcGain))
    MixByMaskLoop(dst, src, frames, channels, selection, ExactMix<D, S>{dstGain, srcGain});
  else if (dstGain == 1.0)
    MixByMaskLoop(dst, src, frames, channels, selection, FoldedMix<D, S, true>{dstGain, folded});
  else
    MixByMaskLoop(dst, src, frames, channels, selection, FoldedMix<D, S, false>{dstGain, folded});
}

// The raw value of a sample in the accumulator type of a down-mix.
template <MixSampleType D, SampleType S>
inline D RawAs(S x) {
  if constexpr (SampleTraits<S>::isFloat) {
    return static_cast<D>(x);
  } else {
    // A float accumulator rounds 32-bit samples here already, as it holds 24 significant bits:
    // 16777217 becomes 16777216.
    return static_cast<D>(RawValue(x));
  }
}

// Adds a frame's raw values in D, left to right from channel 0, and multiplies the total once by a
// factor that joins the full-scale conversion and the division by the channel count.
template <MixSampleType D, SampleType S>
VELMAR_DSP_LOOP void DownMix(D* __restrict dst, const S* __restrict src, std::uint64_t frames, unsigned channels) {
  if (channels == 0) return;
  if (channels == 1) {
    kernel::ConvertRun(dst, 1, src, 1, frames);
    return;
  }
  // Both operands are in D before the division. For 16-bit stereo the factor is 2^-15 / 2 = 2^-16:
  // samples 16384 and 8192 add up to 24576 and give 0.375, the mean of 0.5 and 0.25.
  const D factor = static_cast<D>(kFullScale<S>) / static_cast<D>(channels);
  if (channels == 2) {
    for (std::uint64_t f = 0; f < frames; ++f) dst[f] = (RawAs<D>(src[2 * f]) + RawAs<D>(src[2 * f + 1])) * factor;
    return;
  }
  for (std::uint64_t f = 0; f < frames; ++f, src += channels) {
    // Starting from the first sample instead of 0 keeps the sign of a frame of negative zeros, as
    // 0.0 + -0.0 is +0.0.
    D sum = RawAs<D>(src[0]);
    for (unsigned j = 1; j < channels; ++j) sum += RawAs<D>(src[j]);
    dst[f] = sum * factor;
  }
}

// Unlike DownMix this neither divides by the channel count nor limits the sum, so three planes at
// 0.5 give 1.5. The first plane overwrites what dst held.
template <MixSampleType D, SampleType S>
VELMAR_DSP_LOOP void ScatteredSum(D* __restrict dst, const S** src, std::uint64_t frames, unsigned channels) {
  if (channels == 0 || frames == 0 || src == nullptr) return;
  // The pointers are tested before the first write, so a null plane can't leave a partial sum in
  // dst. With no frames they aren't looked at.
  for (unsigned j = 0; j < channels; ++j)
    if (src[j] == nullptr) return;
  kernel::ConvertRun(dst, 1, src[0], 1, frames);
  // Runs plane by plane, each partial sum stored and rounded in D. Four planes add as ((p0 + p3) +
  // p2) + p1; another order could change the last bit. Stopping at 1 keeps the unsigned index from
  // wrapping and leaves out plane 0, already in dst.
  for (unsigned j = channels - 1; j >= 1; --j) {
    const S* __restrict plane = src[j];
    for (std::uint64_t i = 0; i < frames; ++i) dst[i] = dst[i] + kernel::ConvertSample<D, S>(plane[i]);
  }
}

// Calls f(SampleTag<D>{}) for a float or double destination format, else returns false.
template <class F>
bool DispatchMixDestination(unsigned bits, bool isFloat, F&& f) {
  if (!isFloat) return false;
  if (bits == 32) return f(kernel::SampleTag<float>{});
  if (bits == 64) return f(kernel::SampleTag<double>{});
  return false;
}

}  // namespace

// Each expansion defines four ordinary functions for one pair of formats, and the templates below
// end up in them. frames is widened to 64 bits before the multiply: 2^27 frames of 32 channels
// make 2^32 samples, one more than a 32-bit unsigned long can hold.
#define VELMAR_DSP_DEFINE_PAIRS(D, S)                                                           \
  VELMAR_DSP_CLONES void ConvertAddInterleavedChannels(D* dst, const S* src, unsigned long frames,                \
                                     unsigned channels, double dstGain, double srcGain) {       \
    MixRun(dst, src, std::uint64_t{frames} * channels, dstGain, srcGain);                       \
  }                                                                                             \
  VELMAR_DSP_CLONES void ConvertAddInterleavedChannelsByMask(D* dst, const S* src, unsigned long frames,          \
                                           unsigned channels, unsigned mask, double dstGain,    \
                                           double srcGain) {                                    \
    MixByMask(dst, src, frames, channels, mask, dstGain, srcGain);                              \
  }                                                                                             \
  VELMAR_DSP_CLONES void MixConvertSamples(D* dst, const S* src, unsigned long frames, unsigned channels) {       \
    DownMix(dst, src, frames, channels);                                                        \
  }                                                                                             \
  VELMAR_DSP_CLONES void ConvertMixScatteredChannels(D* dst, const S** src, unsigned long frames,                 \
                                   unsigned channels) {                                         \
    ScatteredSum(dst, src, frames, channels);                                                   \
  }
VELMAR_DSP_EACH_SOURCE(VELMAR_DSP_DEFINE_PAIRS, double)
VELMAR_DSP_EACH_SOURCE(VELMAR_DSP_DEFINE_PAIRS, float)
#undef VELMAR_DSP_DEFINE_PAIRS

// ---- Typed-destination forms: the source format at run time.

template <MixSampleType D>
bool ConvertAddInterleavedChannels(D* dst, const void* src, unsigned srcBits, bool srcFloat,
                                   unsigned long frames, unsigned channels, double dstGain,
                                   double srcGain) {
  // The format picks S, and the cast pointer then selects the overload for the pair. True reports
  // a supported format, not that samples were written: zero channels also return true.
  return DispatchSampleType(srcBits, srcFloat, false, [&](auto tag) {
    using S = typename decltype(tag)::type;
    ConvertAddInterleavedChannels(dst, static_cast<const S*>(src), frames, channels, dstGain, srcGain);
    return true;
  });
}

template <MixSampleType D>
bool ConvertAddInterleavedChannelsByMask(D* dst, const void* src, unsigned srcBits, bool srcFloat,
                                         unsigned long frames, unsigned channels, unsigned mask,
                                         double dstGain, double srcGain) {
  return DispatchSampleType(srcBits, srcFloat, false, [&](auto tag) {
    using S = typename decltype(tag)::type;
    ConvertAddInterleavedChannelsByMask(dst, static_cast<const S*>(src), frames, channels, mask, dstGain,
                                        srcGain);
    return true;
  });
}

template <MixSampleType D>
bool MixConvertSamples(D* dst, const void* src, unsigned long frames, unsigned channels,
                       unsigned srcBits, bool srcFloat) {
  return DispatchSampleType(srcBits, srcFloat, false, [&](auto tag) {
    using S = typename decltype(tag)::type;
    MixConvertSamples(dst, static_cast<const S*>(src), frames, channels);
    return true;
  });
}

template <MixSampleType D>
bool ConvertMixScatteredChannels(D* dst, const void** src, unsigned long frames,
                                 unsigned channels, unsigned srcBits, bool srcFloat) {
  return DispatchSampleType(srcBits, srcFloat, false, [&](auto tag) {
    using S = typename decltype(tag)::type;
    ConvertMixScatteredChannels(dst, reinterpret_cast<const S**>(src), frames, channels);
    return true;
  });
}

// ---- Typed-source forms: the destination format at run time.

template <SampleType S>
bool ConvertAddInterleavedChannels(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                                   unsigned long frames, unsigned channels, double dstGain,
                                   double srcGain) {
  return DispatchMixDestination(dstBits, dstFloat, [&](auto tag) {
    using D = typename decltype(tag)::type;
    ConvertAddInterleavedChannels(static_cast<D*>(dst), src, frames, channels, dstGain, srcGain);
    return true;
  });
}

template <SampleType S>
bool ConvertAddInterleavedChannelsByMask(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                                         unsigned long frames, unsigned channels, unsigned mask,
                                         double dstGain, double srcGain) {
  return DispatchMixDestination(dstBits, dstFloat, [&](auto tag) {
    using D = typename decltype(tag)::type;
    ConvertAddInterleavedChannelsByMask(static_cast<D*>(dst), src, frames, channels, mask, dstGain, srcGain);
    return true;
  });
}

template <SampleType S>
bool MixConvertSamples(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                       unsigned long frames, unsigned channels) {
  return DispatchMixDestination(dstBits, dstFloat, [&](auto tag) {
    using D = typename decltype(tag)::type;
    MixConvertSamples(static_cast<D*>(dst), src, frames, channels);
    return true;
  });
}

template <SampleType S>
bool ConvertMixScatteredChannels(void* dst, unsigned dstBits, bool dstFloat, const S** src,
                                 unsigned long frames, unsigned channels) {
  return DispatchMixDestination(dstBits, dstFloat, [&](auto tag) {
    using D = typename decltype(tag)::type;
    ConvertMixScatteredChannels(static_cast<D*>(dst), src, frames, channels);
    return true;
  });
}

// ---- Run-time dispatchers: the destination decides first, then its typed form the source.

bool ConvertAddInterleavedChannels(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                                   unsigned srcBits, bool srcFloat, unsigned long frames,
                                   unsigned channels, double dstGain, double srcGain) {
  // The tag fixes D, then the typed-destination form resolves the source. Its result is passed on,
  // so false can come from either stage.
  return DispatchMixDestination(dstBits, dstFloat, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return ConvertAddInterleavedChannels(static_cast<D*>(dst), src, srcBits, srcFloat, frames, channels,
                                         dstGain, srcGain);
  });
}

bool ConvertAddInterleavedChannelsByMask(void* dst, unsigned dstBits, bool dstFloat,
                                         const void* src, unsigned srcBits, bool srcFloat,
                                         unsigned long frames, unsigned channels, unsigned mask,
                                         double dstGain, double srcGain) {
  return DispatchMixDestination(dstBits, dstFloat, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return ConvertAddInterleavedChannelsByMask(static_cast<D*>(dst), src, srcBits, srcFloat, frames, channels,
                                               mask, dstGain, srcGain);
  });
}

bool MixConvertSamples(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                       unsigned srcBits, bool srcFloat, unsigned long frames, unsigned channels) {
  return DispatchMixDestination(dstBits, dstFloat, [&](auto tag) {
    using D = typename decltype(tag)::type;
    // In this form the source format comes after the counts. Numbers and bool convert silently to
    // one another, so a wrong order would still compile.
    return MixConvertSamples(static_cast<D*>(dst), src, frames, channels, srcBits, srcFloat);
  });
}

bool ConvertMixScatteredChannels(void* dst, unsigned dstBits, bool dstFloat, const void** src,
                                 unsigned srcBits, bool srcFloat, unsigned long frames,
                                 unsigned channels) {
  return DispatchMixDestination(dstBits, dstFloat, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return ConvertMixScatteredChannels(static_cast<D*>(dst), src, frames, channels, srcBits, srcFloat);
  });
}

// The templates are defined here while the header only declares them, so callers elsewhere can
// link only to what is instantiated. A type left out would compile at the call and fail at the
// link.
#define VELMAR_DSP_INSTANTIATE_DESTINATION(D)                                                         \
  template bool ConvertAddInterleavedChannels<D>(D*, const void*, unsigned, bool, unsigned long,      \
                                                 unsigned, double, double);                           \
  template bool ConvertAddInterleavedChannelsByMask<D>(D*, const void*, unsigned, bool, unsigned long, \
                                                       unsigned, unsigned, double, double);           \
  template bool MixConvertSamples<D>(D*, const void*, unsigned long, unsigned, unsigned, bool);       \
  template bool ConvertMixScatteredChannels<D>(D*, const void**, unsigned long, unsigned, unsigned, bool);
VELMAR_DSP_INSTANTIATE_DESTINATION(double)
VELMAR_DSP_INSTANTIATE_DESTINATION(float)
#undef VELMAR_DSP_INSTANTIATE_DESTINATION

#define VELMAR_DSP_INSTANTIATE_SOURCE(S)                                                              \
  template bool ConvertAddInterleavedChannels<S>(void*, unsigned, bool, const S*, unsigned long,      \
                                                 unsigned, double, double);                           \
  template bool ConvertAddInterleavedChannelsByMask<S>(void*, unsigned, bool, const S*, unsigned long, \
                                                       unsigned, unsigned, double, double);           \
  template bool MixConvertSamples<S>(void*, unsigned, bool, const S*, unsigned long, unsigned);       \
  template bool ConvertMixScatteredChannels<S>(void*, unsigned, bool, const S**, unsigned long, unsigned);
VELMAR_DSP_EACH_TYPE(VELMAR_DSP_INSTANTIATE_SOURCE)
#undef VELMAR_DSP_INSTANTIATE_SOURCE

}  // namespace dsp
