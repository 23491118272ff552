// sample_convert_copy.h
//
// Conversion of PCM sample blocks between the six element types (unsigned 8-bit, signed
// 16/24/32-bit, float 32/64-bit), layouts (interleaved, planar) and channel counts, zeroing, and
// channel routing: gathers and scatters between one buffer per channel and a block, and the
// channels a 32-bit mask selects copied out of or into a multichannel block.
// Every sample converts by one rule: integers by arithmetic shifts, integer to float by an exact
// power-of-two scale, float to integer scaled, truncated toward zero and saturated (NaN gives 0).
//
//   dsp::CopyConvertSamples(dst, 32, true, src, 16, false, frames, channels);   // run-time formats
//   dsp::CopyConvertInterleavedToPlanar(planes, interleaved, frames, channels); // typed pair
//   dsp::ConvertGatherChannelsToInterleave(block, 32, true, 0, channelPointers, 16, false, 0,
//                                          frames, channels);                  // run-time formats
//
// Each family is one overloaded name in four shapes: typed pairs (D, S), a typed-destination
// form (source format at run time), a typed-source form (destination format at run time) and
// a run-time dispatcher. A flag family returns false, a frame family 0, for an unsupported
// format and then writes nothing. Sources and destinations never overlap. No state, no
// allocation: every function is reentrant.
#pragma once

#include <cstdint>
#include <type_traits>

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

// ---- Silence: the zeroing above with silent samples, which differ only for unsigned 8-bit
// (every byte 128). Run-time formats only; false, writing nothing, for an unsupported one.

bool SilenceInterleavedSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                               unsigned channels, unsigned mask);
bool SilencePlanarSamples(void* data, unsigned bits, bool isFloat, std::uint64_t frames,
                          unsigned channels, unsigned mask);
bool SilenceInterleavedSamplesWithOffset(void* data, unsigned bits, bool isFloat,
                                         std::uint64_t offset, std::uint64_t count,
                                         std::uint64_t totalFrames, unsigned channels);
bool SilencePlanarSamplesWithOffset(void* data, unsigned bits, bool isFloat, std::uint64_t offset,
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

// ---- Channel routing: channels between one pointer per channel and a block (gathers into and
// scatters out of interleaved or planar blocks), and the channels a mask selects between a full
// block of `channels` channels and a compact block of the k selected ones. Compact position j is
// the j-th selected channel in ascending order. Whole-block gathers and scatters skip a null
// pointer array (interleaved, planar scatter) and null channel pointers; masked forms test no
// pointer and read exactly k of them. Offsets count frames; a planar block with an offset has
// planes offset + frames long, and the call covers frames offset .. offset + frames - 1 of each.
// Typed pairs (D, S) are plain overloads, except the planar gather and scatter, whose pairs are
// templates over D and a const S (ConvertGatherChannelsToPlanar<double, const float>).

// A const-qualified sample type: the source argument of the template typed pairs.
template <class T>
concept ConstSampleType = std::is_const_v<T> && SampleType<std::remove_const_t<T>>;

// Pointer shapes of a side: a block, or an array of one pointer per channel.
#define VELMAR_DSP_BLOCK(T) T*
#define VELMAR_DSP_CBLOCK(T) const T*
#define VELMAR_DSP_ARRAY(T) T**
#define VELMAR_DSP_CARRAY(T) const T**

// Whole-block families with frame offsets on both sides.
#define VELMAR_DSP_OFFSET_PAIR(NAME, DSTP, SRCP, D, S)                                           \
  void NAME(DSTP(D) dst, std::uint64_t dstOffset, SRCP(S) src, std::uint64_t srcOffset,         \
            std::uint64_t frames, unsigned channels);
#define VELMAR_DSP_OFFSET_SHAPES(NAME, DSTP, SRCP)                                               \
  template <SampleType D>                                                                        \
  bool NAME(DSTP(D) dst, std::uint64_t dstOffset, SRCP(void) src, unsigned srcBits,              \
            bool srcFloat, std::uint64_t srcOffset, std::uint64_t frames, unsigned channels);    \
  template <SampleType S>                                                                        \
  bool NAME(DSTP(void) dst, unsigned dstBits, bool dstFloat, std::uint64_t dstOffset,            \
            SRCP(S) src, std::uint64_t srcOffset, std::uint64_t frames, unsigned channels);      \
  bool NAME(DSTP(void) dst, unsigned dstBits, bool dstFloat, std::uint64_t dstOffset,            \
            SRCP(void) src, unsigned srcBits, bool srcFloat, std::uint64_t srcOffset,            \
            std::uint64_t frames, unsigned channels);

// Masked families; the pair and typed-source form are alike in all of them.
#define VELMAR_DSP_MASK_PAIR(NAME, DSTP, SRCP, D, S) \
  void NAME(DSTP(D) dst, SRCP(S) src, std::uint64_t frames, unsigned channels, unsigned mask);
#define VELMAR_DSP_MASK_SOURCE_FORM(NAME, DSTP, SRCP)                                            \
  template <SampleType S>                                                                        \
  bool NAME(DSTP(void) dst, unsigned dstBits, bool dstFloat, SRCP(S) src, std::uint64_t frames, \
            unsigned channels, unsigned mask);
// Gathers and scatters by mask: the source format stands before the mask (typed-destination
// form) or beside the source (run-time entry).
#define VELMAR_DSP_MASK_SHAPES_BESIDE(NAME, DSTP, SRCP)                                          \
  template <SampleType D>                                                                        \
  bool NAME(DSTP(D) dst, SRCP(void) src, std::uint64_t frames, unsigned channels,               \
            unsigned srcBits, bool srcFloat, unsigned mask);                                     \
  VELMAR_DSP_MASK_SOURCE_FORM(NAME, DSTP, SRCP)                                                  \
  bool NAME(DSTP(void) dst, unsigned dstBits, bool dstFloat, SRCP(void) src, unsigned srcBits,  \
            bool srcFloat, std::uint64_t frames, unsigned channels, unsigned mask);
// Block-to-block copies by mask: the source format comes last, after the mask.
#define VELMAR_DSP_MASK_SHAPES_LAST(NAME)                                                        \
  template <SampleType D>                                                                        \
  bool NAME(D* dst, const void* src, std::uint64_t frames, unsigned channels, unsigned mask,    \
            unsigned srcBits, bool srcFloat);                                                    \
  VELMAR_DSP_MASK_SOURCE_FORM(NAME, VELMAR_DSP_BLOCK, VELMAR_DSP_CBLOCK)                         \
  bool NAME(void* dst, unsigned dstBits, bool dstFloat, const void* src, std::uint64_t frames,  \
            unsigned channels, unsigned mask, unsigned srcBits, bool srcFloat);

// The families whose typed pairs are plain overloads, as (name, pair macro, dst, src) lists.
#define VELMAR_DSP_EACH_PLAIN_ROUTE(M)                                                            \
  M(ConvertGatherChannelsToInterleave, VELMAR_DSP_OFFSET_PAIR, VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY) \
  M(ConvertScatterInterleavedChannels, VELMAR_DSP_OFFSET_PAIR, VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK) \
  M(ConvertGatherChannelsToInterleaveIns, VELMAR_DSP_MASK_PAIR, VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY) \
  M(ConvertScatterInterleavedChannelsSel, VELMAR_DSP_MASK_PAIR, VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK) \
  M(CopyConvertInterleavedChannelsSelByMask, VELMAR_DSP_MASK_PAIR, VELMAR_DSP_BLOCK, VELMAR_DSP_CBLOCK) \
  M(CopyConvertInterleavedChannelsInsByMask, VELMAR_DSP_MASK_PAIR, VELMAR_DSP_BLOCK, VELMAR_DSP_CBLOCK) \
  M(CopyConvertInterleavedChannelsToPlanarSelByMask, VELMAR_DSP_MASK_PAIR, VELMAR_DSP_BLOCK,      \
    VELMAR_DSP_CBLOCK)                                                                            \
  M(CopyConvertInterleavedChannelsToPlanarInsByMask, VELMAR_DSP_MASK_PAIR, VELMAR_DSP_BLOCK,      \
    VELMAR_DSP_CBLOCK)                                                                            \
  M(CopyConvertPlanarChannelsToInterleavedSelByMask, VELMAR_DSP_MASK_PAIR, VELMAR_DSP_BLOCK,      \
    VELMAR_DSP_CBLOCK)                                                                            \
  M(CopyConvertPlanarChannelsToInterleavedInsByMask, VELMAR_DSP_MASK_PAIR, VELMAR_DSP_BLOCK,      \
    VELMAR_DSP_CBLOCK)

// Typed pairs of the plain-overload families: 36 each.
#define VELMAR_DSP_DECLARE_PLAIN_PAIRS(NAME, PAIR, DSTP, SRCP)        \
  VELMAR_DSP_DECLARE_PLAIN_PAIRS_OF(NAME, PAIR, DSTP, SRCP, double)    \
  VELMAR_DSP_DECLARE_PLAIN_PAIRS_OF(NAME, PAIR, DSTP, SRCP, float)     \
  VELMAR_DSP_DECLARE_PLAIN_PAIRS_OF(NAME, PAIR, DSTP, SRCP, int)       \
  VELMAR_DSP_DECLARE_PLAIN_PAIRS_OF(NAME, PAIR, DSTP, SRCP, Sample24)  \
  VELMAR_DSP_DECLARE_PLAIN_PAIRS_OF(NAME, PAIR, DSTP, SRCP, short)     \
  VELMAR_DSP_DECLARE_PLAIN_PAIRS_OF(NAME, PAIR, DSTP, SRCP, unsigned char)
#define VELMAR_DSP_DECLARE_PLAIN_PAIRS_OF(NAME, PAIR, DSTP, SRCP, D)                       \
  PAIR(NAME, DSTP, SRCP, D, double) PAIR(NAME, DSTP, SRCP, D, float)                       \
  PAIR(NAME, DSTP, SRCP, D, int) PAIR(NAME, DSTP, SRCP, D, Sample24)                       \
  PAIR(NAME, DSTP, SRCP, D, short) PAIR(NAME, DSTP, SRCP, D, unsigned char)
VELMAR_DSP_EACH_PLAIN_ROUTE(VELMAR_DSP_DECLARE_PLAIN_PAIRS)

// -- Gather into interleaved blocks: channel i of the region at frame dstOffset from src[i],
// read from its element srcOffset; no channel limit. The inserting gather fills the selected
// channels from src[0 .. k-1]; a full mask is the whole-block gather.
VELMAR_DSP_OFFSET_SHAPES(ConvertGatherChannelsToInterleave, VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY)
VELMAR_DSP_MASK_SHAPES_BESIDE(ConvertGatherChannelsToInterleaveIns, VELMAR_DSP_BLOCK,
                              VELMAR_DSP_CARRAY)

// -- Gather into planar blocks. The whole-block gather tests only the channel pointers.
template <SampleType D, ConstSampleType S>
void ConvertGatherChannelsToPlanar(D* dst, std::uint64_t dstOffset, S** src,
                                   std::uint64_t srcOffset, std::uint64_t frames,
                                   unsigned channels);
VELMAR_DSP_OFFSET_SHAPES(ConvertGatherChannelsToPlanar, VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY)
template <SampleType D, ConstSampleType S>
void ConvertGatherChannelsToPlanarIns(D* dst, S** src, std::uint64_t frames, unsigned channels,
                                      unsigned mask);
VELMAR_DSP_MASK_SHAPES_BESIDE(ConvertGatherChannelsToPlanarIns, VELMAR_DSP_BLOCK,
                              VELMAR_DSP_CARRAY)

// -- Scatter from planar blocks: plane i into dst[i] from its element dstOffset on.
template <SampleType D, ConstSampleType S>
void ConvertScatterPlanarChannels(D** dst, std::uint64_t dstOffset, S* src,
                                  std::uint64_t srcOffset, std::uint64_t frames,
                                  unsigned channels);
VELMAR_DSP_OFFSET_SHAPES(ConvertScatterPlanarChannels, VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK)
template <SampleType D, ConstSampleType S>
void ConvertScatterPlanarChannelsSel(D** dst, S* src, std::uint64_t frames, unsigned channels,
                                     unsigned mask);
VELMAR_DSP_MASK_SHAPES_BESIDE(ConvertScatterPlanarChannelsSel, VELMAR_DSP_ARRAY,
                              VELMAR_DSP_CBLOCK)

// -- Scatter from interleaved blocks: channel i of frames srcOffset.. into dst[i] from dstOffset.
VELMAR_DSP_OFFSET_SHAPES(ConvertScatterInterleavedChannels, VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK)
VELMAR_DSP_MASK_SHAPES_BESIDE(ConvertScatterInterleavedChannelsSel, VELMAR_DSP_ARRAY,
                              VELMAR_DSP_CBLOCK)

// -- Selection (full source into compact destination) and insertion (compact source into the
// selected channels of a full destination) between blocks, for every pairing of layouts.
VELMAR_DSP_MASK_SHAPES_LAST(CopyConvertInterleavedChannelsSelByMask)
VELMAR_DSP_MASK_SHAPES_LAST(CopyConvertInterleavedChannelsInsByMask)
VELMAR_DSP_MASK_SHAPES_LAST(CopyConvertInterleavedChannelsToPlanarSelByMask)
VELMAR_DSP_MASK_SHAPES_LAST(CopyConvertInterleavedChannelsToPlanarInsByMask)
VELMAR_DSP_MASK_SHAPES_LAST(CopyConvertPlanarChannelsToInterleavedSelByMask)
VELMAR_DSP_MASK_SHAPES_LAST(CopyConvertPlanarChannelsToInterleavedInsByMask)
// Planar to planar has no typed pairs. A degenerate call (0 frames, mask 0, 0 or more than 32
// channels, no bit below `channels`) is true before the other format is looked at; a full mask
// is one CopyConvertSamples run over the whole block.
VELMAR_DSP_MASK_SHAPES_LAST(CopyConvertPlanarChannelsSelByMask)
VELMAR_DSP_MASK_SHAPES_LAST(CopyConvertPlanarChannelsInsByMask)

}  // namespace dsp

#include "dsp/sample_mix_gain.h"  // mixing, down-mixing, gain and fades
