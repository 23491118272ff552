// Same-layout conversion and zeroing.
#include "dsp/sample_convert_copy.h"

#include <algorithm>
#include <cstring>

#include "dsp/internal/sample_kernel.h"

namespace dsp {

using kernel::DispatchSampleType;

#define VELMAR_DSP_DEFINE_COPY_CONVERT_SAMPLES(D, S)                    \
  void CopyConvertSamples(D* dst, const S* src, std::uint64_t count) { \
    kernel::ConvertRun(dst, 1, src, 1, count);                         \
  }
VELMAR_DSP_EACH_PAIR(VELMAR_DSP_DEFINE_COPY_CONVERT_SAMPLES)
#undef VELMAR_DSP_DEFINE_COPY_CONVERT_SAMPLES

template <SampleType D>
bool CopyConvertSamples(D* dst, const void* src, std::uint64_t frames, unsigned channels,
                        unsigned srcBits, bool srcFloat) {
  return DispatchSampleType(srcBits, srcFloat, false, [&](auto tag) {
    using S = typename decltype(tag)::type;
    kernel::ConvertRun(dst, 1, static_cast<const S*>(src), 1, frames * channels);
    return true;
  });
}

template <SampleType S>
bool CopyConvertSamples(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                        std::uint64_t frames, unsigned channels) {
  return DispatchSampleType(dstBits, dstFloat, false, [&](auto tag) {
    using D = typename decltype(tag)::type;
    kernel::ConvertRun(static_cast<D*>(dst), 1, src, 1, frames * channels);
    return true;
  });
}

bool CopyConvertSamples(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                        unsigned srcBits, bool srcFloat, std::uint64_t frames, unsigned channels) {
  return DispatchSampleType(dstBits, dstFloat, false, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertSamples(static_cast<D*>(dst), src, frames, channels, srcBits, srcFloat);
  });
}

namespace {

// Bits 0 .. channels - 1 all set; 33 channels and more can never be covered.
bool MaskCoversAll(unsigned mask, unsigned channels) {
  if (channels >= 32) return channels == 32 && mask == 0xFFFFFFFFu;
  const unsigned all = (1u << channels) - 1;
  return (mask & all) == all;
}

template <SampleType T>
void ZeroMasked(const kernel::SampleGrid<T>& block, std::uint64_t frames, unsigned channels,
                unsigned mask) {
  if (frames == 0 || channels == 0 || mask == 0) return;
  if (MaskCoversAll(mask, channels)) {
    kernel::ZeroRun(block.base, 1, frames * channels);
    return;
  }
  for (unsigned i = 0; i < std::min(channels, 32u); ++i)
    if (mask & (1u << i)) kernel::ZeroRun(block.Channel(i), block.frameStep, frames);
}

// Offset zeroing on raw bytes, so that the run-time forms need no format.
void ZeroInterleavedBytes(unsigned char* data, std::size_t sampleSize, std::uint64_t offset,
                          std::uint64_t count, std::uint64_t totalFrames, unsigned channels) {
  if (offset >= totalFrames) return;
  const std::uint64_t bytes = std::min(count, totalFrames - offset) * channels * sampleSize;
  if (bytes != 0) std::memset(data + offset * channels * sampleSize, 0, bytes);
}

void ZeroPlanarBytes(unsigned char* data, std::size_t sampleSize, std::uint64_t offset,
                     std::uint64_t count, std::uint64_t totalFrames, unsigned channels) {
  if (offset >= totalFrames || channels == 0 || sampleSize == 0) return;
  const std::uint64_t n = std::min(count, totalFrames - offset);
  if (offset == 0 && n == totalFrames) {
    std::memset(data, 0, totalFrames * channels * sampleSize);
    return;
  }
  for (std::uint64_t i = 0; i < channels; ++i)
    std::memset(data + (i * totalFrames + offset) * sampleSize, 0, n * sampleSize);
}

}  // namespace

template <SampleType T>
void ZeroInterleavedSamples(T* data, std::uint64_t frames, unsigned channels, unsigned mask) {
  ZeroMasked(kernel::InterleavedGrid(data, channels), frames, channels, mask);
}

bool ZeroInterleavedSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                            unsigned channels, unsigned mask) {
  return DispatchSampleType(bits, isFloat, false, [&](auto tag) {
    using T = typename decltype(tag)::type;
    ZeroInterleavedSamples(static_cast<T*>(data), frames, channels, mask);
    return true;
  });
}

template <SampleType T>
void ZeroPlanarSamples(T* data, std::uint64_t frames, unsigned channels, unsigned mask) {
  ZeroMasked(kernel::PlanarGrid(data, 0, frames), frames, channels, mask);
}

bool ZeroPlanarSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                       unsigned channels, unsigned mask) {
  return DispatchSampleType(bits, isFloat, false, [&](auto tag) {
    using T = typename decltype(tag)::type;
    ZeroPlanarSamples(static_cast<T*>(data), frames, channels, mask);
    return true;
  });
}

template <SampleType T>
void ZeroInterleavedSamplesWithOffset(T* data, std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t totalFrames, unsigned channels) {
  ZeroInterleavedBytes(reinterpret_cast<unsigned char*>(data), sizeof(T), offset, count,
                       totalFrames, channels);
}

void ZeroInterleavedSamplesWithOffset(void* data, unsigned bits, bool /*isFloat*/,
                                      std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t totalFrames, unsigned channels) {
  ZeroInterleavedBytes(static_cast<unsigned char*>(data), bits / 8, offset, count, totalFrames,
                       channels);
}

template <SampleType T>
void ZeroPlanarSamplesWithOffset(T* data, std::uint64_t offset, std::uint64_t count,
                                 std::uint64_t totalFrames, unsigned channels) {
  ZeroPlanarBytes(reinterpret_cast<unsigned char*>(data), sizeof(T), offset, count, totalFrames,
                  channels);
}

void ZeroPlanarSamplesWithOffset(void* data, unsigned bits, bool /*isFloat*/, std::uint64_t offset,
                                 std::uint64_t count, std::uint64_t totalFrames,
                                 unsigned channels) {
  ZeroPlanarBytes(static_cast<unsigned char*>(data), bits / 8, offset, count, totalFrames,
                  channels);
}

#define VELMAR_DSP_INSTANTIATE(T)                                                               \
  template bool CopyConvertSamples<T>(T*, const void*, std::uint64_t, unsigned, unsigned, bool); \
  template bool CopyConvertSamples<T>(void*, unsigned, bool, const T*, std::uint64_t, unsigned); \
  template void ZeroInterleavedSamples<T>(T*, std::uint64_t, unsigned, unsigned);               \
  template void ZeroPlanarSamples<T>(T*, std::uint64_t, unsigned, unsigned);                    \
  template void ZeroInterleavedSamplesWithOffset<T>(T*, std::uint64_t, std::uint64_t,           \
                                                    std::uint64_t, unsigned);                   \
  template void ZeroPlanarSamplesWithOffset<T>(T*, std::uint64_t, std::uint64_t, std::uint64_t, \
                                               unsigned);
VELMAR_DSP_EACH_TYPE(VELMAR_DSP_INSTANTIATE)
#undef VELMAR_DSP_INSTANTIATE

}  // namespace dsp
