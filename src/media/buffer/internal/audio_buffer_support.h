// audio_buffer_support.h
//
// What the audio buffer's source files share: the sample formats and mixing targets taken from
// the sample library's one table, overflow-checked counts, layouts and the masked-copy families.
#pragma once

#include <cstdint>

#include "dsp/sample_convert_copy.h"
#include "media/buffer/audio_buffer.h"

namespace media::buffer_support {

// A format the sample library converts; checked before a buffer grows, so a transfer the
// library would refuse changes nothing.
inline bool IsSupportedSampleFormat(unsigned bits, bool isFloat) {
  return dsp::ResolveSampleFormat(bits, isFloat) != dsp::SampleFormat::Unsupported;
}

// The library mixes into float samples only.
inline bool IsMixTarget(unsigned bits, bool isFloat) {
  const dsp::SampleFormat f = dsp::ResolveSampleFormat(bits, isFloat);
  return f == dsp::SampleFormat::Float32 || f == dsp::SampleFormat::Float64;
}

// a x b, false when it does not fit 64 bits.
inline bool Mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// offset + count of two non-negative counts, false when it does not fit 63 bits.
inline bool AddCounts(int64_t a, int64_t b, uint64_t& out) {
  int64_t sum;
  if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &sum)) return false;
  out = static_cast<uint64_t>(sum);
  return true;
}

inline dsp::AudioChannelPlacement Placement(bool planar) {
  return planar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
}

// The four block-to-block copies of one masked family, by (source planar, destination planar).
using MaskCopy = bool (*)(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                          std::uint64_t frames, unsigned channels, unsigned mask,
                          unsigned srcBits, bool srcFloat);
struct MaskCopies {
  MaskCopy planarToPlanar, planarToInterleaved, interleavedToPlanar, interleavedToInterleaved;
  MaskCopy Pick(bool srcPlanar, bool dstPlanar) const {
    if (srcPlanar) return dstPlanar ? planarToPlanar : planarToInterleaved;
    return dstPlanar ? interleavedToPlanar : interleavedToInterleaved;
  }
};
inline constexpr MaskCopies kSelect{dsp::CopyConvertPlanarChannelsSelByMask,
                                    dsp::CopyConvertPlanarChannelsToInterleavedSelByMask,
                                    dsp::CopyConvertInterleavedChannelsToPlanarSelByMask,
                                    dsp::CopyConvertInterleavedChannelsSelByMask};
inline constexpr MaskCopies kInsert{dsp::CopyConvertPlanarChannelsInsByMask,
                                    dsp::CopyConvertPlanarChannelsToInterleavedInsByMask,
                                    dsp::CopyConvertInterleavedChannelsToPlanarInsByMask,
                                    dsp::CopyConvertInterleavedChannelsInsByMask};

inline bool IsUsable(const AudioBuffer::FormatPtr& format) {
  return format && format->IsValidAudioFormat();
}

inline bool IsUsablePcm(const AudioBuffer::FormatPtr& format) {
  return IsUsable(format) && format->IsPcmAudioFormat();
}

}  // namespace media::buffer_support
