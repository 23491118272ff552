// Same-layout conversion and zeroing.
#include "dsp/sample_convert_copy.h"

#include <algorithm>
#include <cstring>

#include "dsp/internal/sample_kernel.h"

namespace dsp {

using kernel::DispatchSampleType;

// The count is in samples, not frames, so a caller with several channels multiplies first. Both
// strides are 1, since the layout does not change.
#define VELMAR_DSP_DEFINE_COPY_CONVERT_SAMPLES(D, S)                    \
  void CopyConvertSamples(D* dst, const S* src, std::uint64_t count) { \
    kernel::ConvertRun(dst, 1, src, 1, count);                         \
  }
VELMAR_DSP_EACH_PAIR(VELMAR_DSP_DEFINE_COPY_CONVERT_SAMPLES)
#undef VELMAR_DSP_DEFINE_COPY_CONVERT_SAMPLES

template <SampleType D>
bool CopyConvertSamples(D* dst, const void* src, std::uint64_t frames, unsigned channels,
                        unsigned srcBits, bool srcFloat) {
  // The dispatcher calls the lambda with a tag that carries the element type for the format, and
  // its third argument, false, is the result when no type matches. The source type is therefore
  // known only inside the lambda, and an unsupported format writes nothing.
  return DispatchSampleType(srcBits, srcFloat, false, [&](auto tag) {
    using S = typename decltype(tag)::type;
    // Either layout is one contiguous run here, so 480 frames of 2 channels are 960 samples. The
    // product is computed in 64 bits because frames is.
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
  // The destination format is settled first, then the inner call settles the source format. Either
  // one can yield false, and both are resolved before a sample is converted.
  return DispatchSampleType(dstBits, dstFloat, false, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertSamples(static_cast<D*>(dst), src, frames, channels, srcBits, srcFloat);
  });
}

bool isChannelMaskFull(unsigned channels, unsigned mask) {
  if (channels == 0 || channels > 32) return false;
  // Handled apart because shifting a 32-bit value by 32 is undefined.
  if (channels == 32) return mask == 0xFFFFFFFFu;
  // For 3 channels this is 7: mask 0xF counts as full because bit 3 is ignored, while mask 5 lacks
  // channel 1.
  const unsigned all = (1u << channels) - 1;
  return (mask & all) == all;
}

unsigned MaskToNumChannels(unsigned channels, unsigned mask, unsigned* highestBit) {
  // Stored before the early returns, so the caller reads 0 whenever no channel is selected.
  if (highestBit) *highestBit = 0;
  if (channels > 32) return 0;
  // Drops bits that name no channel. With 32 channels each bit counts and the shift would be
  // undefined; with 0 channels the mask becomes 0.
  if (channels < 32) mask &= (1u << channels) - 1;
  if (mask == 0) return 0;
  // Starts at 1 because the loop stops with one bit left, the highest. Mask 11 with 4 channels
  // goes 11, 10, 8, which gives a count of 3 and a highest bit of 8.
  unsigned count = 1;
  for (; mask & (mask - 1); ++count) mask &= mask - 1;  // one step per selected channel
  if (highestBit) *highestBit = mask;
  return count;
}

namespace {

// Masked clearing with `byte` in every byte of a cleared sample.
template <SampleType T>
void FillMasked(const kernel::SampleGrid<T>& block, std::uint64_t frames, unsigned channels,
                unsigned mask, unsigned char byte) {
  if (frames == 0 || channels == 0 || mask == 0) return;
  // With all channels selected the block is cleared as one run. This relies on planes exactly
  // `frames` long with no gap between them, which is how the callers below build their grids.
  if (isChannelMaskFull(channels, mask)) {
    kernel::FillRun(block.base, 1, frames * channels, byte);
    return;
  }
  // The bound of 32 keeps the shift defined. A block of 40 channels never counts as full, so even
  // an all-ones mask clears just channels 0 to 31.
  for (unsigned i = 0; i < std::min(channels, 32u); ++i)
    if (mask & (1u << i)) kernel::FillRun(block.Channel(i), block.frameStep, frames, byte);
}

template <SampleType T>
void ZeroMasked(const kernel::SampleGrid<T>& block, std::uint64_t frames, unsigned channels,
                unsigned mask) {
  FillMasked(block, frames, channels, mask, 0);
}

// Offset clearing on raw bytes, so that the run-time zeroing forms need no format.
void FillInterleavedBytes(unsigned char* data, std::size_t sampleSize, std::uint64_t offset,
                          std::uint64_t count, std::uint64_t totalFrames, unsigned channels,
                          unsigned char byte = 0) {
  // Tested before the subtraction below, which would wrap around to a huge count for an offset
  // past the end.
  if (offset >= totalFrames) return;
  // With offset 6, count 10, 8 total frames, 2 channels and 2-byte samples, min(10, 2) * 2 * 2 = 8
  // bytes are filled from byte 24.
  const std::uint64_t bytes = std::min(count, totalFrames - offset) * channels * sampleSize;
  if (bytes != 0) std::memset(data + offset * channels * sampleSize, byte, bytes);
}

void FillPlanarBytes(unsigned char* data, std::size_t sampleSize, std::uint64_t offset,
                     std::uint64_t count, std::uint64_t totalFrames, unsigned channels,
                     unsigned char byte = 0) {
  if (offset >= totalFrames || channels == 0 || sampleSize == 0) return;
  const std::uint64_t n = std::min(count, totalFrames - offset);
  // When whole planes are filled they adjoin, so one call covers them. A partial window must leave
  // the other frames of each plane alone and needs the loop.
  if (offset == 0 && n == totalFrames) {
    std::memset(data, byte, totalFrames * channels * sampleSize);
    return;
  }
  // Plane i starts at i * totalFrames. With 8 total frames, offset 5 and count 10, n is 3 and the
  // second plane is filled at elements 13 to 15. The 64-bit index keeps the product from wrapping
  // at 32 bits.
  for (std::uint64_t i = 0; i < channels; ++i)
    std::memset(data + (i * totalFrames + offset) * sampleSize, byte, n * sampleSize);
}

// Runs `fill` with the element size and silence byte of a supported format; false otherwise.
template <class F>
bool WithSilence(unsigned bits, bool isFloat, F&& fill) {
  return DispatchSampleType(bits, isFloat, false, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The masked callers use the tag to form a typed grid; the offset callers need just the size
    // and the byte. What `fill` returns is ignored, so true means that the format was supported,
    // even if no frame was cleared.
    fill(tag, sizeof(T), kernel::SilenceByte<T>());
    return true;
  });
}

}  // namespace

bool SilenceInterleavedSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                               unsigned channels, unsigned mask) {
  return WithSilence(bits, isFloat, [&](auto tag, std::size_t, unsigned char byte) {
    using T = typename decltype(tag)::type;
    FillMasked(kernel::InterleavedGrid(static_cast<T*>(data), channels), frames, channels, mask, byte);
  });
}

bool SilencePlanarSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                          unsigned channels, unsigned mask) {
  return WithSilence(bits, isFloat, [&](auto tag, std::size_t, unsigned char byte) {
    using T = typename decltype(tag)::type;
    // Offset 0 and a plane length of `frames` keep the planes adjoining, as the full-mask path in
    // FillMasked requires.
    FillMasked(kernel::PlanarGrid(static_cast<T*>(data), 0, frames), frames, channels, mask, byte);
  });
}

bool SilenceInterleavedSamplesWithOffset(void* data, unsigned bits, bool isFloat,
                                         std::uint64_t offset, std::uint64_t count,
                                         std::uint64_t totalFrames, unsigned channels) {
  return WithSilence(bits, isFloat, [&](auto, std::size_t size, unsigned char byte) {
    FillInterleavedBytes(static_cast<unsigned char*>(data), size, offset, count, totalFrames,
                         channels, byte);
  });
}

bool SilencePlanarSamplesWithOffset(void* data, unsigned bits, bool isFloat, std::uint64_t offset,
                                    std::uint64_t count, std::uint64_t totalFrames,
                                    unsigned channels) {
  return WithSilence(bits, isFloat, [&](auto, std::size_t size, unsigned char byte) {
    FillPlanarBytes(static_cast<unsigned char*>(data), size, offset, count, totalFrames, channels,
                    byte);
  });
}

template <SampleType T>
void ZeroInterleavedSamples(T* data, std::uint64_t frames, unsigned channels, unsigned mask) {
  ZeroMasked(kernel::InterleavedGrid(data, channels), frames, channels, mask);
}

bool ZeroInterleavedSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                            unsigned channels, unsigned mask) {
  return DispatchSampleType(bits, isFloat, false, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The cast to T* selects the typed template above, so both forms clear through the same path.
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
  FillInterleavedBytes(reinterpret_cast<unsigned char*>(data), sizeof(T), offset, count,
                       totalFrames, channels);
}

void ZeroInterleavedSamplesWithOffset(void* data, unsigned bits, bool /*isFloat*/,
                                      std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t totalFrames, unsigned channels) {
  // Zero bytes mean zero in each format, so the width alone is enough and isFloat goes unused: 24
  // bits gives 3 bytes per sample. Fewer than 8 bits gives size 0, and nothing is written.
  FillInterleavedBytes(static_cast<unsigned char*>(data), bits / 8, offset, count, totalFrames,
                       channels);
}

template <SampleType T>
void ZeroPlanarSamplesWithOffset(T* data, std::uint64_t offset, std::uint64_t count,
                                 std::uint64_t totalFrames, unsigned channels) {
  FillPlanarBytes(reinterpret_cast<unsigned char*>(data), sizeof(T), offset, count, totalFrames,
                  channels);
}

void ZeroPlanarSamplesWithOffset(void* data, unsigned bits, bool /*isFloat*/, std::uint64_t offset,
                                 std::uint64_t count, std::uint64_t totalFrames,
                                 unsigned channels) {
  // A size of 0 is caught in FillPlanarBytes, so a width below 8 bits writes nothing here either.
  FillPlanarBytes(static_cast<unsigned char*>(data), bits / 8, offset, count, totalFrames,
                  channels);
}

// The templates are defined in this source file, so users of the header can link only to the
// instantiations listed here. A new template form needs its own line in this macro.
#define VELMAR_DSP_INSTANTIATE(T)                                                               \
  template bool CopyConvertSamples<T>(T*, const void*, std::uint64_t, unsigned, unsigned, bool); \
  template bool CopyConvertSamples<T>(void*, unsigned, bool, const T*, std::uint64_t, unsigned); \
  template void ZeroInterleavedSamples<T>(T*, std::uint64_t, unsigned, unsigned);               \
  template void ZeroPlanarSamples<T>(T*, std::uint64_t, unsigned, unsigned);                    \
  template void ZeroInterleavedSamplesWithOffset<T>(T*, std::uint64_t, std::uint64_t,           \
                                                    std::uint64_t, unsigned);                   \
  template void ZeroPlanarSamplesWithOffset<T>(T*, std::uint64_t, std::uint64_t, std::uint64_t, \
                                               unsigned);
// Has to follow the definitions above, because an explicit instantiation needs the template body
// to be visible.
VELMAR_DSP_EACH_TYPE(VELMAR_DSP_INSTANTIATE)
#undef VELMAR_DSP_INSTANTIATE

}  // namespace dsp
