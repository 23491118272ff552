// sample_convert_copy.h
//
// Conversion of PCM sample blocks between the six element types (unsigned 8-bit, signed
// 16/24/32-bit, float 32/64-bit), layouts (interleaved, planar) and channel counts, and zeroing.
// Every sample converts by one rule: integers by arithmetic shifts, integer to float by an exact
// power-of-two scale, float to integer scaled, truncated toward zero and saturated (NaN gives 0).
//
//   dsp::CopyConvertSamples(dst, 32, true, src, 16, false, frames, channels);   // run-time formats
//   dsp::CopyConvertInterleavedToPlanar(planes, interleaved, frames, channels); // typed pair
//
// Each family is one overloaded name in four shapes: typed pairs (D, S), a typed-destination
// form (source format at run time), a typed-source form (destination format at run time) and
// a run-time dispatcher. A flag family returns false, a frame family 0, for an unsupported
// format and then writes nothing. Sources and destinations never overlap. No state, no
// allocation: every function is reentrant.
#pragma once

#include <cstdint>

#include "dsp/sample_types.h"

namespace dsp {

// ---- Same-layout conversion: sample j of the source into sample j of the destination.

#define VELMAR_DSP_DECLARE_COPY_CONVERT_SAMPLES(D, S) \
  void CopyConvertSamples(D* dst, const S* src, std::uint64_t count);
VELMAR_DSP_EACH_PAIR(VELMAR_DSP_DECLARE_COPY_CONVERT_SAMPLES)
#undef VELMAR_DSP_DECLARE_COPY_CONVERT_SAMPLES

template <SampleType D>
bool CopyConvertSamples(D* dst, const void* src, std::uint64_t frames, unsigned channels,
                        unsigned srcBits, bool srcFloat);
template <SampleType S>
bool CopyConvertSamples(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                        std::uint64_t frames, unsigned channels);
bool CopyConvertSamples(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                        unsigned srcBits, bool srcFloat, std::uint64_t frames, unsigned channels);

// ---- Zeroing: all-zero bytes for every type (byte 0 for unsigned 8-bit, not the silence 128).
// Masked forms clear the channels whose bit is set (channels 32 and above never); offset forms
// clear frames offset .. offset + count - 1, cut at totalFrames. The run-time offset forms use
// bits / 8 as the element size and reject no format.

template <SampleType T>
void ZeroInterleavedSamples(T* data, std::uint64_t frames, unsigned channels, unsigned mask);
bool ZeroInterleavedSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                            unsigned channels, unsigned mask);
template <SampleType T>
void ZeroPlanarSamples(T* data, std::uint64_t frames, unsigned channels, unsigned mask);
bool ZeroPlanarSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                       unsigned channels, unsigned mask);
template <SampleType T>
void ZeroInterleavedSamplesWithOffset(T* data, std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t totalFrames, unsigned channels);
void ZeroInterleavedSamplesWithOffset(void* data, unsigned bits, bool isFloat,
                                      std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t totalFrames, unsigned channels);
template <SampleType T>
void ZeroPlanarSamplesWithOffset(T* data, std::uint64_t offset, std::uint64_t count,
                                 std::uint64_t totalFrames, unsigned channels);
void ZeroPlanarSamplesWithOffset(void* data, unsigned bits, bool isFloat, std::uint64_t offset,
                                 std::uint64_t count, std::uint64_t totalFrames,
                                 unsigned channels);

// ---- Channel masks: bit i selects channel i, read against a channel count n; bits at or above
// n never select, and no channel is selected for n = 0 or n above 32.

// Whether the mask selects all n channels (all 32 bits for 32 channels).
bool isChannelMaskFull(unsigned channels, unsigned mask);
// Number of selected channels; stores the one-bit value of the highest one (0 if none) through
// highestBit unless it is null.
unsigned MaskToNumChannels(unsigned channels, unsigned mask, unsigned* highestBit);

// ---- Interleaving and de-interleaving of whole blocks (planes exactly `frames` long).
// Note the dispatcher order: the source format comes last, after the counts.

template <SampleType D, SampleType S>
void CopyConvertInterleavedToPlanar(D* dst, const S* src, std::uint64_t frames, unsigned channels);
template <SampleType D>
bool CopyConvertInterleavedToPlanar(D* dst, const void* src, std::uint64_t frames,
                                    unsigned channels, unsigned srcBits, bool srcFloat);
template <SampleType S>
bool CopyConvertInterleavedToPlanar(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                                    std::uint64_t frames, unsigned channels);
bool CopyConvertInterleavedToPlanar(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, unsigned channels, unsigned srcBits,
                                    bool srcFloat);

template <SampleType D, SampleType S>
void CopyConvertPlanarToInterleaved(D* dst, const S* src, std::uint64_t frames, unsigned channels);
template <SampleType D>
bool CopyConvertPlanarToInterleaved(D* dst, const void* src, std::uint64_t frames,
                                    unsigned channels, unsigned srcBits, bool srcFloat);
template <SampleType S>
bool CopyConvertPlanarToInterleaved(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                                    std::uint64_t frames, unsigned channels);
bool CopyConvertPlanarToInterleaved(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, unsigned channels, unsigned srcBits,
                                    bool srcFloat);

// ---- Windows with frame offsets; planar planes are `*TotalFrames` long. Results are frames.

template <SampleType D, SampleType S>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(D* dst, std::uint64_t dstFrames,
                                                       const S* src, std::uint64_t srcOffset,
                                                       std::uint64_t srcTotalFrames,
                                                       unsigned channels);
template <SampleType D>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(D* dst, std::uint64_t dstFrames,
                                                       const void* src, unsigned srcBits,
                                                       bool srcFloat, std::uint64_t srcOffset,
                                                       std::uint64_t srcTotalFrames,
                                                       unsigned channels);
template <SampleType S>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                                       std::uint64_t dstFrames, const S* src,
                                                       std::uint64_t srcOffset,
                                                       std::uint64_t srcTotalFrames,
                                                       unsigned channels);
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                                       std::uint64_t dstFrames, const void* src,
                                                       unsigned srcBits, bool srcFloat,
                                                       std::uint64_t srcOffset,
                                                       std::uint64_t srcTotalFrames,
                                                       unsigned channels);

template <SampleType D, SampleType S>
std::uint64_t CopyConvertPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                          std::uint64_t dstTotalFrames, const S* src,
                                          std::uint64_t srcOffset, std::uint64_t srcTotalFrames,
                                          unsigned channels, std::uint64_t maxFrames);
template <SampleType D>
std::uint64_t CopyConvertPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                          std::uint64_t dstTotalFrames, const void* src,
                                          unsigned srcBits, bool srcFloat, std::uint64_t srcOffset,
                                          std::uint64_t srcTotalFrames, unsigned channels,
                                          std::uint64_t maxFrames);
template <SampleType S>
std::uint64_t CopyConvertPlanarWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                          std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                          const S* src, std::uint64_t srcOffset,
                                          std::uint64_t srcTotalFrames, unsigned channels,
                                          std::uint64_t maxFrames);
std::uint64_t CopyConvertPlanarWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                          std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                          const void* src, unsigned srcBits, bool srcFloat,
                                          std::uint64_t srcOffset, std::uint64_t srcTotalFrames,
                                          unsigned channels, std::uint64_t maxFrames);

template <SampleType D, SampleType S>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                                       std::uint64_t dstTotalFrames, const S* src,
                                                       std::uint64_t srcFrames, unsigned channels);
template <SampleType D>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                                       std::uint64_t dstTotalFrames,
                                                       const void* src, unsigned srcBits,
                                                       bool srcFloat, std::uint64_t srcFrames,
                                                       unsigned channels);
template <SampleType S>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                                       std::uint64_t dstOffset,
                                                       std::uint64_t dstTotalFrames, const S* src,
                                                       std::uint64_t srcFrames, unsigned channels);
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                                       std::uint64_t dstOffset,
                                                       std::uint64_t dstTotalFrames,
                                                       const void* src, unsigned srcBits,
                                                       bool srcFloat, std::uint64_t srcFrames,
                                                       unsigned channels);

// ---- Copies between different channel counts: the first min(dstChannels, srcChannels)
// channels are converted, extra destination channels of the copied frames become zero bytes,
// extra source channels are not read. Interleaved sides start at their first frame.

template <SampleType D, SampleType S>
std::uint64_t CopyConvertInterleavedAudio(D* dst, std::uint64_t dstFrames, unsigned dstChannels,
                                          const S* src, std::uint64_t srcFrames,
                                          unsigned srcChannels);
template <SampleType D>
std::uint64_t CopyConvertInterleavedAudio(D* dst, std::uint64_t dstFrames, unsigned dstChannels,
                                          const void* src, unsigned srcBits, bool srcFloat,
                                          std::uint64_t srcFrames, unsigned srcChannels);
template <SampleType S>
std::uint64_t CopyConvertInterleavedAudio(void* dst, unsigned dstBits, bool dstFloat,
                                          std::uint64_t dstFrames, unsigned dstChannels,
                                          const S* src, std::uint64_t srcFrames,
                                          unsigned srcChannels);
std::uint64_t CopyConvertInterleavedAudio(void* dst, unsigned dstBits, bool dstFloat,
                                          std::uint64_t dstFrames, unsigned dstChannels,
                                          const void* src, unsigned srcBits, bool srcFloat,
                                          std::uint64_t srcFrames, unsigned srcChannels);

template <SampleType D, SampleType S>
std::uint64_t CopyConvertPlanarToInterleavedAudio(D* dst, std::uint64_t dstFrames,
                                                  unsigned dstChannels, const S* src,
                                                  std::uint64_t srcOffset,
                                                  std::uint64_t srcTotalFrames,
                                                  unsigned srcChannels);
template <SampleType D>
std::uint64_t CopyConvertPlanarToInterleavedAudio(D* dst, std::uint64_t dstFrames,
                                                  unsigned dstChannels, const void* src,
                                                  unsigned srcBits, bool srcFloat,
                                                  std::uint64_t srcOffset,
                                                  std::uint64_t srcTotalFrames,
                                                  unsigned srcChannels);
template <SampleType S>
std::uint64_t CopyConvertPlanarToInterleavedAudio(void* dst, unsigned dstBits, bool dstFloat,
                                                  std::uint64_t dstFrames, unsigned dstChannels,
                                                  const S* src, std::uint64_t srcOffset,
                                                  std::uint64_t srcTotalFrames,
                                                  unsigned srcChannels);
std::uint64_t CopyConvertPlanarToInterleavedAudio(void* dst, unsigned dstBits, bool dstFloat,
                                                  std::uint64_t dstFrames, unsigned dstChannels,
                                                  const void* src, unsigned srcBits,
                                                  bool srcFloat, std::uint64_t srcOffset,
                                                  std::uint64_t srcTotalFrames,
                                                  unsigned srcChannels);

template <SampleType D, SampleType S>
std::uint64_t CopyConvertPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                     unsigned dstChannels, const S* src, std::uint64_t srcOffset,
                                     std::uint64_t srcTotalFrames, unsigned srcChannels,
                                     std::uint64_t maxFrames);
template <SampleType D>
std::uint64_t CopyConvertPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                     unsigned dstChannels, const void* src, unsigned srcBits,
                                     bool srcFloat, std::uint64_t srcOffset,
                                     std::uint64_t srcTotalFrames, unsigned srcChannels,
                                     std::uint64_t maxFrames);
template <SampleType S>
std::uint64_t CopyConvertPlanarAudio(void* dst, unsigned dstBits, bool dstFloat,
                                     std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                     unsigned dstChannels, const S* src, std::uint64_t srcOffset,
                                     std::uint64_t srcTotalFrames, unsigned srcChannels,
                                     std::uint64_t maxFrames);
std::uint64_t CopyConvertPlanarAudio(void* dst, unsigned dstBits, bool dstFloat,
                                     std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                     unsigned dstChannels, const void* src, unsigned srcBits,
                                     bool srcFloat, std::uint64_t srcOffset,
                                     std::uint64_t srcTotalFrames, unsigned srcChannels,
                                     std::uint64_t maxFrames);

template <SampleType D, SampleType S>
std::uint64_t CopyConvertInterleavedToPlanarAudio(D* dst, std::uint64_t dstOffset,
                                                  std::uint64_t dstTotalFrames,
                                                  unsigned dstChannels, const S* src,
                                                  std::uint64_t srcFrames, unsigned srcChannels);
template <SampleType D>
std::uint64_t CopyConvertInterleavedToPlanarAudio(D* dst, std::uint64_t dstOffset,
                                                  std::uint64_t dstTotalFrames,
                                                  unsigned dstChannels, const void* src,
                                                  unsigned srcBits, bool srcFloat,
                                                  std::uint64_t srcFrames, unsigned srcChannels);
template <SampleType S>
std::uint64_t CopyConvertInterleavedToPlanarAudio(void* dst, unsigned dstBits, bool dstFloat,
                                                  std::uint64_t dstOffset,
                                                  std::uint64_t dstTotalFrames,
                                                  unsigned dstChannels, const S* src,
                                                  std::uint64_t srcFrames, unsigned srcChannels);
std::uint64_t CopyConvertInterleavedToPlanarAudio(void* dst, unsigned dstBits, bool dstFloat,
                                                  std::uint64_t dstOffset,
                                                  std::uint64_t dstTotalFrames,
                                                  unsigned dstChannels, const void* src,
                                                  unsigned srcBits, bool srcFloat,
                                                  std::uint64_t srcFrames, unsigned srcChannels);

// ---- Layout-routed copy between two whole buffers; each side is described by its offset,
// total frames, channels and placement. Copies min(frames left on either side, maxFrames).

template <SampleType D, SampleType S>
std::uint64_t CopyConvertAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                               unsigned dstChannels, AudioChannelPlacement dstPlacement,
                               const S* src, std::uint64_t srcOffset,
                               std::uint64_t srcTotalFrames, unsigned srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t maxFrames);
template <SampleType D>
std::uint64_t CopyConvertAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                               unsigned dstChannels, AudioChannelPlacement dstPlacement,
                               const void* src, unsigned srcBits, bool srcFloat,
                               std::uint64_t srcOffset, std::uint64_t srcTotalFrames,
                               unsigned srcChannels, AudioChannelPlacement srcPlacement,
                               std::uint64_t maxFrames);
template <SampleType S>
std::uint64_t CopyConvertAudio(void* dst, unsigned dstBits, bool dstFloat,
                               std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                               unsigned dstChannels, AudioChannelPlacement dstPlacement,
                               const S* src, std::uint64_t srcOffset,
                               std::uint64_t srcTotalFrames, unsigned srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t maxFrames);
std::uint64_t CopyConvertAudio(void* dst, unsigned dstBits, bool dstFloat,
                               std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                               unsigned dstChannels, AudioChannelPlacement dstPlacement,
                               const void* src, unsigned srcBits, bool srcFloat,
                               std::uint64_t srcOffset, std::uint64_t srcTotalFrames,
                               unsigned srcChannels, AudioChannelPlacement srcPlacement,
                               std::uint64_t maxFrames);

}  // namespace dsp

#include "dsp/sample_mix_gain.h"  // mixing, down-mixing, gain and fades
