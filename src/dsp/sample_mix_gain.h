// sample_mix_gain.h (reached through sample_convert_copy.h)
//
// Mixing and gain on interleaved PCM blocks:
//   - ConvertAddInterleavedChannels[ByMask]: dst = dst x gD + converted src x gS into float or
//     double blocks, into all channels or into the channels a 32-bit mask selects;
//   - MixConvertSamples: down-mix of an interleaved block to its mono average;
//     ConvertMixScatteredChannels: the sum of one-pointer-per-channel planes;
//   - ApplyGain, ApplyLinGainFade, ApplyLogGainFade [InterleavedByMask]: in-place gain and
//     fades, silence below a per-type threshold, integer results saturated (NaN gives silence).
//
//   dsp::ConvertAddInterleavedChannelsByMask(stereo, mono, frames, 2, 1u, 1.0, 0.707);
//   dsp::MixConvertSamples(mono, 32, true, block, 16, false, frames, channels);
//   dsp::ApplyLinGainFade(block, 16, false, frames, channels, 1.0, 0.0);
//
// Every sum is evaluated in one fixed order (no fused multiply-add), so results are the same
// to the last bit on every build. The bool forms return false, writing nothing, for an
// unsupported format. No state, no allocation: every function is reentrant.
#pragma once

#include <type_traits>

#include "dsp/sample_types.h"

namespace dsp {

// Mix and down-mix destinations.
template <class T>
concept MixSampleType = std::is_same_v<T, double> || std::is_same_v<T, float>;

// ---- Mixing: every touched destination sample becomes d x gD + s x gS.

#define VELMAR_DSP_DECLARE_ADD(D, S)                                                          \
  void ConvertAddInterleavedChannels(D* dst, const S* src, unsigned long frames,              \
                                     unsigned channels, double dstGain, double srcGain);      \
  void ConvertAddInterleavedChannelsByMask(D* dst, const S* src, unsigned long frames,        \
                                           unsigned channels, unsigned mask, double dstGain,  \
                                           double srcGain);
VELMAR_DSP_EACH_SOURCE(VELMAR_DSP_DECLARE_ADD, double)
VELMAR_DSP_EACH_SOURCE(VELMAR_DSP_DECLARE_ADD, float)
#undef VELMAR_DSP_DECLARE_ADD

template <MixSampleType D>
bool ConvertAddInterleavedChannels(D* dst, const void* src, unsigned srcBits, bool srcFloat,
                                   unsigned long frames, unsigned channels, double dstGain,
                                   double srcGain);
template <SampleType S>
bool ConvertAddInterleavedChannels(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                                   unsigned long frames, unsigned channels, double dstGain,
                                   double srcGain);
bool ConvertAddInterleavedChannels(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                                   unsigned srcBits, bool srcFloat, unsigned long frames,
                                   unsigned channels, double dstGain, double srcGain);

// channels is the destination's (at most 32); the source has one channel per selected bit.
template <MixSampleType D>
bool ConvertAddInterleavedChannelsByMask(D* dst, const void* src, unsigned srcBits, bool srcFloat,
                                         unsigned long frames, unsigned channels, unsigned mask,
                                         double dstGain, double srcGain);
template <SampleType S>
bool ConvertAddInterleavedChannelsByMask(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                                         unsigned long frames, unsigned channels, unsigned mask,
                                         double dstGain, double srcGain);
bool ConvertAddInterleavedChannelsByMask(void* dst, unsigned dstBits, bool dstFloat,
                                         const void* src, unsigned srcBits, bool srcFloat,
                                         unsigned long frames, unsigned channels, unsigned mask,
                                         double dstGain, double srcGain);

// ---- Down-mixing to mono. MixConvertSamples: (sum of the frame's raw values in the
// destination type) x (scale / channels). ConvertMixScatteredChannels: the plain sum, last
// channel first; a null channel pointer makes it write nothing.

#define VELMAR_DSP_DECLARE_DOWNMIX(D, S)                                                       \
  void MixConvertSamples(D* dst, const S* src, unsigned long frames, unsigned channels);     \
  void ConvertMixScatteredChannels(D* dst, const S** src, unsigned long frames,               \
                                   unsigned channels);
VELMAR_DSP_EACH_SOURCE(VELMAR_DSP_DECLARE_DOWNMIX, double)
VELMAR_DSP_EACH_SOURCE(VELMAR_DSP_DECLARE_DOWNMIX, float)
#undef VELMAR_DSP_DECLARE_DOWNMIX

template <MixSampleType D>
bool MixConvertSamples(D* dst, const void* src, unsigned long frames, unsigned channels,
                       unsigned srcBits, bool srcFloat);
template <SampleType S>
bool MixConvertSamples(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                       unsigned long frames, unsigned channels);
bool MixConvertSamples(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                       unsigned srcBits, bool srcFloat, unsigned long frames, unsigned channels);

template <MixSampleType D>
bool ConvertMixScatteredChannels(D* dst, const void** src, unsigned long frames,
                                 unsigned channels, unsigned srcBits, bool srcFloat);
template <SampleType S>
bool ConvertMixScatteredChannels(void* dst, unsigned dstBits, bool dstFloat, const S** src,
                                 unsigned long frames, unsigned channels);
bool ConvertMixScatteredChannels(void* dst, unsigned dstBits, bool dstFloat, const void** src,
                                 unsigned srcBits, bool srcFloat, unsigned long frames,
                                 unsigned channels);

// ---- Gain and fades, in place. A linear fade steps the gain by (end - start) / frames per
// frame, a logarithmic one multiplies it by a constant factor; the end gain itself is applied
// to no frame. Log fades with a gain not above the silence threshold change nothing.

#define VELMAR_DSP_DECLARE_GAIN(T)                                                             \
  void ApplyGain(T* data, unsigned long frames, unsigned channels, double gain);               \
  void ApplyGainInterleavedByMask(T* data, unsigned long frames, unsigned channels,            \
                                  unsigned mask, double gain);                                 \
  void ApplyLinGainFade(T* data, unsigned long frames, unsigned channels, double startGain,     \
                        double endGain);                                                       \
  void ApplyLinGainFadeInterleavedByMask(T* data, unsigned long frames, unsigned channels,     \
                                         unsigned mask, double startGain, double endGain);     \
  void ApplyLogGainFade(T* data, unsigned long frames, unsigned channels, double startGain,     \
                        double endGain);                                                       \
  void ApplyLogGainFadeInterleavedByMask(T* data, unsigned long frames, unsigned channels,     \
                                         unsigned mask, double startGain, double endGain);
VELMAR_DSP_EACH_TYPE(VELMAR_DSP_DECLARE_GAIN)
#undef VELMAR_DSP_DECLARE_GAIN

bool ApplyGain(void* data, unsigned bits, bool isFloat, unsigned long frames, unsigned channels,
               double gain);
bool ApplyGainInterleavedByMask(void* data, unsigned bits, bool isFloat, unsigned long frames,
                                unsigned channels, unsigned mask, double gain);
bool ApplyLinGainFade(void* data, unsigned bits, bool isFloat, unsigned long frames,
                      unsigned channels, double startGain, double endGain);
bool ApplyLinGainFadeInterleavedByMask(void* data, unsigned bits, bool isFloat,
                                       unsigned long frames, unsigned channels, unsigned mask,
                                       double startGain, double endGain);
bool ApplyLogGainFade(void* data, unsigned bits, bool isFloat, unsigned long frames,
                      unsigned channels, double startGain, double endGain);
bool ApplyLogGainFadeInterleavedByMask(void* data, unsigned bits, bool isFloat,
                                       unsigned long frames, unsigned channels, unsigned mask,
                                       double startGain, double endGain);

}  // namespace dsp
