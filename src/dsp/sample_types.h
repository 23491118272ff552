// sample_types.h
//
// The six PCM element types of the sample-processing library, the packed 24-bit sample,
// the run-time sample format (bits per sample, float flag) and the two block layouts.
//
//   dsp::SampleFormat f = dsp::ResolveSampleFormat(24, false);   // SampleFormat::Int24
//
// Plain values only: everything here is constexpr and thread-safe.
#pragma once

#include <cstdint>
#include <type_traits>

// Packed signed 24-bit sample, least significant byte first; an array is a run of 3-byte samples.
struct Sample24 {
  unsigned char bytes[3];
};
static_assert(sizeof(Sample24) == 3 && alignof(Sample24) == 1);

namespace dsp {

// Layout of one side of a run-time routed copy; other values are rejected by the copy.
enum AudioChannelPlacement : std::uint32_t { Planar = 0, Interleaved = 1 };

// The element types every typed form accepts, and nothing else.
template <class T>
concept SampleType = std::is_same_v<T, double> || std::is_same_v<T, float> ||
                     std::is_same_v<T, int> || std::is_same_v<T, Sample24> ||
                     std::is_same_v<T, short> || std::is_same_v<T, unsigned char>;

enum class SampleFormat { Unsupported, UInt8, Int16, Int24, Int32, Float32, Float64 };

// The one table from (bits per sample, float flag) to an element type.
constexpr SampleFormat ResolveSampleFormat(unsigned bits, bool isFloat) {
  if (isFloat) {
    if (bits == 32) return SampleFormat::Float32;
    if (bits == 64) return SampleFormat::Float64;
    return SampleFormat::Unsupported;
  }
  switch (bits) {
    case 8: return SampleFormat::UInt8;
    case 16: return SampleFormat::Int16;
    case 24: return SampleFormat::Int24;
    case 32: return SampleFormat::Int32;
    default: return SampleFormat::Unsupported;
  }
}

template <SampleType T>
struct SampleTraits;
template <>
struct SampleTraits<unsigned char> {
  static constexpr unsigned bits = 8;
  static constexpr bool isFloat = false;
  static constexpr SampleFormat format = SampleFormat::UInt8;
};
template <>
struct SampleTraits<short> {
  static constexpr unsigned bits = 16;
  static constexpr bool isFloat = false;
  static constexpr SampleFormat format = SampleFormat::Int16;
};
template <>
struct SampleTraits<Sample24> {
  static constexpr unsigned bits = 24;
  static constexpr bool isFloat = false;
  static constexpr SampleFormat format = SampleFormat::Int24;
};
template <>
struct SampleTraits<int> {
  static constexpr unsigned bits = 32;
  static constexpr bool isFloat = false;
  static constexpr SampleFormat format = SampleFormat::Int32;
};
template <>
struct SampleTraits<float> {
  static constexpr unsigned bits = 32;
  static constexpr bool isFloat = true;
  static constexpr SampleFormat format = SampleFormat::Float32;
};
template <>
struct SampleTraits<double> {
  static constexpr unsigned bits = 64;
  static constexpr bool isFloat = true;
  static constexpr SampleFormat format = SampleFormat::Float64;
};

}  // namespace dsp

// The element types as lists, for declaring and instantiating the typed forms of a family:
// VELMAR_DSP_EACH_TYPE(M) expands M(T) six times, VELMAR_DSP_EACH_PAIR(M) expands M(D, S) 36 times.
#define VELMAR_DSP_EACH_TYPE(M) M(double) M(float) M(int) M(Sample24) M(short) M(unsigned char)
#define VELMAR_DSP_EACH_SOURCE(M, D) \
  M(D, double) M(D, float) M(D, int) M(D, Sample24) M(D, short) M(D, unsigned char)
#define VELMAR_DSP_EACH_PAIR(M)                                                          \
  VELMAR_DSP_EACH_SOURCE(M, double) VELMAR_DSP_EACH_SOURCE(M, float)                     \
  VELMAR_DSP_EACH_SOURCE(M, int) VELMAR_DSP_EACH_SOURCE(M, Sample24)                     \
  VELMAR_DSP_EACH_SOURCE(M, short) VELMAR_DSP_EACH_SOURCE(M, unsigned char)
