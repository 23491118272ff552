// sample_kernel.h
//
// The core every conversion family of the library stands on: the one per-sample rule
// (ConvertSample), one run kernel over (pointer, stride) pairs (ConvertRun, ZeroRun), the
// two-dimensional walk over channels and frames of a block (ConvertGrid, ZeroGrid,
// CopyChannels) and the one dispatch from a run-time format to an element type.
//
//   dsp::kernel::DispatchSampleType(bits, isFloat, false, [&](auto tag) {
//     using S = typename decltype(tag)::type;
//     dsp::kernel::ConvertRun(dst, 1, static_cast<const S*>(src), 1, count);
//     return true;
//   });
//
// Integers travel between types "left-aligned": the signed value shifted up to fill 32 bits,
// so widening and narrowing are one shift each and integer to float is one multiply.
// Pure functions, inline on purpose: each family instantiates them once per type pair.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dsp/sample_types.h"

namespace dsp::kernel {

template <class T>
struct SampleTag {
  using type = T;
};

template <SampleType T>
inline constexpr bool kIsFloat = SampleTraits<T>::isFloat;

// Calls f(SampleTag<T>{}) for the element type of format; unsupported formats give `unsupported`.
template <class R, class F>
inline R DispatchSampleType(SampleFormat format, R unsupported, F&& f) {
  switch (format) {
    case SampleFormat::UInt8: return f(SampleTag<unsigned char>{});
    case SampleFormat::Int16: return f(SampleTag<short>{});
    case SampleFormat::Int24: return f(SampleTag<Sample24>{});
    case SampleFormat::Int32: return f(SampleTag<int>{});
    case SampleFormat::Float32: return f(SampleTag<float>{});
    case SampleFormat::Float64: return f(SampleTag<double>{});
    case SampleFormat::Unsupported: break;
  }
  return unsupported;
}

template <class R, class F>
inline R DispatchSampleType(unsigned bits, bool isFloat, R unsupported, F&& f) {
  return DispatchSampleType(ResolveSampleFormat(bits, isFloat), unsupported, static_cast<F&&>(f));
}

// Signed value of an integer sample shifted up to bit 31 (unsigned 8-bit centred first).
// Shifts go through uint32 so that negative values shift without a sign question.
inline std::int32_t LoadAligned(unsigned char x) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(x) ^ 0x80u) << 24);
}
inline std::int32_t LoadAligned(short x) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << 16);
}
inline std::int32_t LoadAligned(Sample24 x) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x.bytes[0]) << 8 |
                                   static_cast<std::uint32_t>(x.bytes[1]) << 16 |
                                   static_cast<std::uint32_t>(x.bytes[2]) << 24);
}
inline std::int32_t LoadAligned(int x) { return x; }

inline Sample24 MakeSample24(std::int32_t value) {
  return Sample24{{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                   static_cast<unsigned char>(value >> 16)}};
}

// Signed sample value of 24-bit sample (sign-extended).
inline std::int32_t Sample24Value(Sample24 x) { return LoadAligned(x) >> 8; }

// Integer sample D from a left-aligned value: arithmetic shift down, dropping low bits.
template <SampleType D>
inline D FromAligned(std::int32_t a) {
  if constexpr (std::is_same_v<D, unsigned char>) {
    return static_cast<unsigned char>((a >> 24) + 128);
  } else if constexpr (std::is_same_v<D, short>) {
    return static_cast<short>(a >> 16);
  } else if constexpr (std::is_same_v<D, Sample24>) {
    return MakeSample24(a >> 8);
  } else {
    static_assert(std::is_same_v<D, int>);
    return a;
  }
}

// Integer sample D from its signed value, which is already within D's range.
template <SampleType D>
inline D FromSigned(std::int32_t v) {
  if constexpr (std::is_same_v<D, unsigned char>) {
    return static_cast<unsigned char>(v + 128);
  } else if constexpr (std::is_same_v<D, Sample24>) {
    return MakeSample24(v);
  } else {
    return static_cast<D>(v);
  }
}

// Float x scaled to the N-bit integer range of D: truncated toward zero, saturated, NaN gives 0.
// Clamping happens before the float-to-int conversion, which is undefined out of range (and
// gives 0x80000000 on x86). Scaling by a power of two is exact, so a float source is scaled in
// float unless the bounds of a 32-bit destination are not floats.
template <SampleType D, class F>
inline std::int32_t FloatToSigned(F x) {
  constexpr unsigned kBits = SampleTraits<D>::bits;
  if constexpr (kBits == 32 && std::is_same_v<F, float>) {
    return FloatToSigned<D>(static_cast<double>(x));
  } else {
    constexpr F kScale = static_cast<F>(std::int64_t{1} << (kBits - 1));
    constexpr F kHigh = static_cast<F>((std::int64_t{1} << (kBits - 1)) - 1);
    constexpr F kLow = -kScale;
    // NaN first, then the bounds: each step is one vector compare-and-select (and, min, max).
    F y = x * kScale;
    y = y == y ? y : F(0);
    y = kHigh < y ? kHigh : y;
    y = kLow > y ? kLow : y;
    return static_cast<std::int32_t>(y);
  }
}

// The per-sample conversion rule for every (destination, source) pair.
template <SampleType D, SampleType S>
inline D ConvertSample(S x) {
  if constexpr (std::is_same_v<D, S>) {
    return x;
  } else if constexpr (kIsFloat<D> && kIsFloat<S>) {
    return static_cast<D>(x);
  } else if constexpr (kIsFloat<D>) {
    // Rounding the aligned integer once, then an exact power-of-two scale.
    return static_cast<D>(LoadAligned(x)) * static_cast<D>(0x1p-31);
  } else if constexpr (kIsFloat<S>) {
    return FromSigned<D>(FloatToSigned<D>(x));
  } else {
    return FromAligned<D>(LoadAligned(x));
  }
}

// Strides are in elements; a stride known at compile time lets the compiler vectorise.
template <std::size_t kDstStride, std::size_t kSrcStride, SampleType D, SampleType S>
inline void ConvertLoop(D* __restrict dst, std::size_t dstStride, const S* __restrict src,
                        std::size_t srcStride, std::uint64_t count) {
  const std::size_t ds = kDstStride ? kDstStride : dstStride;
  const std::size_t ss = kSrcStride ? kSrcStride : srcStride;
  for (std::uint64_t k = 0; k < count; ++k) dst[k * ds] = ConvertSample<D, S>(src[k * ss]);
}

// The loops of fixed strides 1/1, 1/2 and 2/1 (contiguous, stereo de-interleave and
// interleave), compiled once per pair in sample_kernel.cpp, where x86-64 also gets an AVX2
// clone chosen at load time.
template <std::size_t kDstStride, std::size_t kSrcStride, SampleType D, SampleType S>
void ConvertFixedStride(D* dst, const S* src, std::uint64_t count);

// The loops with one contiguous side and any stride on the other (0: given at run time).
template <std::size_t kDstStride, std::size_t kSrcStride, SampleType D, SampleType S>
void ConvertOneStrided(D* dst, std::size_t dstStride, const S* src, std::size_t srcStride,
                       std::uint64_t count);

// Converts count samples, src[k * srcStride] into dst[k * dstStride], in order.
template <SampleType D, SampleType S>
inline void ConvertRun(D* dst, std::size_t dstStride, const S* src, std::size_t srcStride,
                       std::uint64_t count) {
  if (count == 0) return;
  if (dstStride == 1 && srcStride == 1) {
    if constexpr (std::is_same_v<D, S>) {
      std::memcpy(dst, src, count * sizeof(D));
    } else {
      ConvertFixedStride<1, 1>(dst, src, count);
    }
  } else if (dstStride == 1 && srcStride == 2) {
    ConvertFixedStride<1, 2>(dst, src, count);
  } else if (dstStride == 2 && srcStride == 1) {
    ConvertFixedStride<2, 1>(dst, src, count);
  } else if (srcStride == 1) {
    // One contiguous side lets the conversion itself run on vectors (channel gathers).
    ConvertOneStrided<0, 1>(dst, dstStride, src, 1, count);
  } else if (dstStride == 1) {
    ConvertOneStrided<1, 0>(dst, 1, src, srcStride, count);
  } else {
    ConvertLoop<0, 0>(dst, dstStride, src, srcStride, count);
  }
}

// Writes count samples whose every byte is `byte`: 0 zeroes every type; 0x80 is the silence of
// unsigned 8-bit samples.
template <SampleType T>
inline void FillRun(T* dst, std::size_t stride, std::uint64_t count, unsigned char byte) {
  if (count == 0) return;
  if (stride == 1) {
    std::memset(dst, byte, count * sizeof(T));
    return;
  }
  T value;
  std::memset(&value, byte, sizeof(T));
  for (std::uint64_t k = 0; k < count; ++k) dst[k * stride] = value;
}

// Writes all-zero bytes into count samples (byte 0 also for unsigned 8-bit, not 128).
template <SampleType T>
inline void ZeroRun(T* dst, std::size_t stride, std::uint64_t count) {
  FillRun(dst, stride, count, 0);
}

// The byte of which a silent sample of T is made.
template <SampleType T>
constexpr unsigned char SilenceByte() {
  return std::is_same_v<T, unsigned char> ? 0x80 : 0;
}

// One side of a block copy: channel i of frame k is base[i * channelStep + k * frameStep].
template <class T>
struct SampleGrid {
  T* base;
  std::size_t channelStep;
  std::size_t frameStep;

  T* Channel(std::uint64_t i) const { return base + i * channelStep; }
  SampleGrid FromChannel(std::uint64_t i) const { return {Channel(i), channelStep, frameStep}; }
};

// Interleaved block of `channels` channels starting at its first frame.
template <class T>
inline SampleGrid<T> InterleavedGrid(T* block, unsigned channels) {
  return {block, 1, channels};
}

// Planar buffer of planes `planeLength` long, seen from frame `offset` on.
template <class T>
inline SampleGrid<T> PlanarGrid(T* buffer, std::uint64_t offset, std::uint64_t planeLength) {
  return {buffer + offset, static_cast<std::size_t>(planeLength), 1};
}

// Whether frames x channels of the grid are one contiguous run, and in which order.
enum class RunOrder { Scattered, PlaneMajor, FrameMajor };

template <class T>
inline RunOrder OrderOf(const SampleGrid<T>& g, std::uint64_t frames, unsigned channels) {
  if (g.frameStep == 1 && (channels == 1 || g.channelStep == frames)) return RunOrder::PlaneMajor;
  if (g.channelStep == 1 && (frames == 1 || g.frameStep == channels)) return RunOrder::FrameMajor;
  return RunOrder::Scattered;
}

// Converts `channels` channels of `frames` frames; one run when both sides lie alike.
template <SampleType D, SampleType S>
inline void ConvertGrid(const SampleGrid<D>& dst, const SampleGrid<const S>& src,
                        std::uint64_t frames, unsigned channels) {
  if (frames == 0 || channels == 0) return;
  const RunOrder order = OrderOf(dst, frames, channels);
  if (channels > 1 && order != RunOrder::Scattered && order == OrderOf(src, frames, channels)) {
    ConvertRun(dst.base, 1, src.base, 1, frames * channels);
    return;
  }
  for (unsigned i = 0; i < channels; ++i)
    ConvertRun(dst.Channel(i), dst.frameStep, src.Channel(i), src.frameStep, frames);
}

template <SampleType T>
inline void ZeroGrid(const SampleGrid<T>& dst, std::uint64_t frames, unsigned channels) {
  if (frames == 0 || channels == 0) return;
  if (OrderOf(dst, frames, channels) != RunOrder::Scattered) {
    ZeroRun(dst.base, 1, frames * channels);
    return;
  }
  for (unsigned i = 0; i < channels; ++i) ZeroRun(dst.Channel(i), dst.frameStep, frames);
}

// The channel policy of every copy between channel counts: the shared channels are converted,
// extra destination channels of the copied frames become zero, extra source channels are not
// read. Returns frames.
template <SampleType D, SampleType S>
inline std::uint64_t CopyChannels(const SampleGrid<D>& dst, unsigned dstChannels,
                                  const SampleGrid<const S>& src, unsigned srcChannels,
                                  std::uint64_t frames) {
  ConvertGrid(dst, src, frames, std::min(dstChannels, srcChannels));
  if (dstChannels > srcChannels) ZeroGrid(dst.FromChannel(srcChannels), frames, dstChannels - srcChannels);
  return frames;
}

}  // namespace dsp::kernel
