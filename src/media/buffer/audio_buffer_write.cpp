// The audio buffer's writers: samples from caller memory or another buffer into the buffer.
#include "media/buffer/audio_buffer.h"

#include <algorithm>
#include <cstring>

#include "dsp/sample_convert_copy.h"
#include "dsp/sample_mix_gain.h"
#include "media/buffer/internal/audio_buffer_support.h"

namespace media {

using namespace buffer_support;

// Turns the request in info (offset, requested, zeroFill, monoOnly) into a pointer to the first
// destination frame, and fills in the buffer's format and the number of frames that may be written
// there. _WriteInterleaved calls it, so the interleaved Put and Mix methods share its checks. A
// null return means there is nothing to write, and info.frames is then 0. When the memory cannot
// grow, the request is not refused but cut down to the frames that fit.
unsigned char* AudioBuffer::_PrepareCopyConvertToBuf(CopyConvertInfo& info) {
  info.frames = SampleCounter(0);
  const Layout l = _Layout();  // frame bytes 0 unless valid PCM
  if (l.frameBytes == 0 || info.requested <= 0 || info.offset < 0 || !_EnsureMemory())
    return nullptr;
  // Planar channels lie in separate blocks, so with two or more of them a single pointer and a run
  // of whole frames cannot describe the target. One planar channel has the same byte order as one
  // interleaved channel and passes.
  if (l.channels > 1 && (info.monoOnly || l.isPlanar)) return nullptr;
  uint64_t end, needBytes;
  // The frame sum and the byte product are both checked before the size changes. A wrapped product
  // would look like a small size and leave less memory than the transfer fills.
  if (!AddCounts(info.offset, info.requested, end) || !Mul(end, l.frameBytes, needBytes))
    return nullptr;
  uint64_t held = _FramesHeld(l);
  uint64_t n = info.requested;
  // A write inside the held frames leaves the size alone. With 10 frames held, offset 8 and 5
  // requested, end is 13 and the data has to grow by 3 frames.
  if (held < end) {
    // Read before SetDataSize replaces it, because it marks where the new bytes begin.
    const uint64_t oldBytes = _memory->GetDataSize();
    if (_memory->SetDataSize(needBytes)) {
      // Zeroing starts at the old end of the data and not at offset, so it also covers a gap
      // between the two. Mixing reads the destination, and zero bytes there add nothing to the
      // sum.
      if (info.zeroFill)
        std::memset(_memory->GetMemoryPtr() + oldBytes, 0, needBytes - oldBytes);
      held = end;
    } else {
      // The old data stays in place, so only the frames below held can still be written. With 2
      // frames held, offset 1 and 100 requested, n becomes 1. For an offset at or past held, the
      // max makes n 0 where a plain unsigned subtraction would wrap.
      n = std::max<uint64_t>(held, info.offset) - uint64_t(info.offset);
    }
  }
  info.framesHeld = SampleCounter(static_cast<int64_t>(held));
  info.frames = SampleCounter(static_cast<int64_t>(n));
  info.channels = l.channels;
  info.bits = l.bits;
  info.isFloat = l.isFloat;
  info.isPlanar = l.isPlanar;
  if (n == 0) return nullptr;
  // frameBytes spans all channels of a frame, so in 16-bit stereo, with 4 bytes a frame, offset 3
  // lies at byte 12.
  return _memory->GetMemoryPtr() + uint64_t(info.offset) * l.frameBytes;
}

// The common path of the interleaved writers: check the formats, prepare the destination, then let
// call do the transfer. info is taken by value, so filling it in does not reach the caller's copy.
// bits and isFloat describe the source; the buffer's own format reaches call through info. The
// result is the number of frames written, or 0 when a check, the preparation or the transfer
// fails.
template <class Call>
SampleCounter AudioBuffer::_WriteInterleaved(CopyConvertInfo info, unsigned bits, bool isFloat,
                                             bool mix, Call call) {
  // Formats first: a transfer the library would refuse must not grow the buffer.
  if (!IsSupportedSampleFormat(bits, isFloat)) return SampleCounter(0);
  // Mixing writes a sum back in the buffer's own format, so that format has to pass a further test
  // which a plain put does not need.
  if (mix) {
    const Layout l = _Layout();
    if (!IsMixTarget(l.bits, l.isFloat)) return SampleCounter(0);
  }
  unsigned char* dst = _PrepareCopyConvertToBuf(info);
  if (dst == nullptr) return SampleCounter(0);
  // The call has to use info.frames and not the count first asked for, since the preparation may
  // have lowered it.
  return call(dst, info) ? info.frames : SampleCounter(0);
}

// Overwrites frames from offset on, growing the data when they reach past its end. The source must
// have as many interleaved channels as the buffer, because the copy takes its channel count from
// the buffer. zeroFill stays off: the written frames are replaced whole, and frames in a gap
// before offset are not given a value.
SampleCounter AudioBuffer::PutAudioSamplesToBufferInterleaved(const void* src, unsigned bits,
                                                              bool isFloat, SampleCounter offset,
                                                              SampleCounter count) {
  return _WriteInterleaved({.offset = offset, .requested = count}, bits, isFloat, false,
                           [&](void* dst, const CopyConvertInfo& i) {
                             return dsp::CopyConvertSamples(dst, i.bits, i.isFloat, src, bits,
                                                            isFloat, i.frames, i.channels);
                           });
}

// Scales what the buffer holds by dstGain and adds the source scaled by srcGain. zeroFill is
// needed because the sum reads the destination: frames added by growth then count as silence, and
// the source comes through scaled by srcGain alone.
SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleaved(const void* src, unsigned bits,
                                                              bool isFloat, SampleCounter offset,
                                                              SampleCounter count, double dstGain,
                                                              double srcGain) {
  return _WriteInterleaved({.offset = offset, .requested = count, .zeroFill = true}, bits,
                           isFloat, true, [&](void* dst, const CopyConvertInfo& i) {
                             return dsp::ConvertAddInterleavedChannels(
                                 dst, i.bits, i.isFloat, src, bits, isFloat, i.frames, i.channels,
                                 dstGain, srcGain);
                           });
}

// Mixes into the buffer channels whose bits are set in mask. The source holds one interleaved
// channel for each selected one, not one for each buffer channel, and the caller has to see to
// that; MixAudioSamplesByMaskFromBufferPartInterleaved checks it before calling.
SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleavedByMask(
    const void* src, unsigned bits, bool isFloat, unsigned mask, SampleCounter offset,
    SampleCounter count, double dstGain, double srcGain) {
  // One bit stands for one channel and the mask has 32 bits, so channels beyond that could not be
  // addressed.
  if (GetNumChannels() > 32) return SampleCounter(0);
  return _WriteInterleaved({.offset = offset, .requested = count, .zeroFill = true}, bits,
                           isFloat, true, [&](void* dst, const CopyConvertInfo& i) {
                             return dsp::ConvertAddInterleavedChannelsByMask(
                                 dst, i.bits, i.isFloat, src, bits, isFloat, i.frames, i.channels,
                                 mask, dstGain, srcGain);
                           });
}

// Mixes interleaved source channels into a one-channel buffer. monoOnly makes the preparation
// refuse a buffer with more channels, so i.channels is 1 in the call and the source's own count is
// passed instead.
SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void* src, unsigned channels,
                                                         unsigned bits, bool isFloat,
                                                         SampleCounter offset,
                                                         SampleCounter count) {
  // Tested before _WriteInterleaved, so that a source without channels cannot grow the buffer.
  if (channels == 0) return SampleCounter(0);
  return _WriteInterleaved(
      {.offset = offset, .requested = count, .zeroFill = true, .monoOnly = true}, bits, isFloat,
      true, [&](void* dst, const CopyConvertInfo& i) {
        return dsp::MixConvertSamples(dst, i.bits, i.isFloat, src, bits, isFloat, i.frames,
                                      channels);
      });
}

// The same mix for a source with a separate pointer for each channel. Each of the channels
// pointers must lead to at least count samples, because the frames are read from the start of
// every channel.
SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void** src, unsigned channels,
                                                         unsigned bits, bool isFloat,
                                                         SampleCounter offset,
                                                         SampleCounter count) {
  if (channels == 0) return SampleCounter(0);
  return _WriteInterleaved(
      {.offset = offset, .requested = count, .zeroFill = true, .monoOnly = true}, bits, isFloat,
      true, [&](void* dst, const CopyConvertInfo& i) {
        return dsp::ConvertMixScatteredChannels(dst, i.bits, i.isFloat, src, bits, isFloat,
                                                i.frames, channels);
      });
}

// Replaces the whole content: afterwards the buffer holds exactly frames frames, whatever it held
// before. The channel counts must match, while sample format and placement may differ and are
// converted on the way.
SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void* src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned channels, bool srcPlanar) {
  const Layout l = _Layout();
  // _SetExactFrames stands last in the chain, so it runs only when the arguments have passed every
  // other test and a refused call leaves the old content alone.
  if (l.frameBytes == 0 || frames <= 0 || src == nullptr || channels == 0 ||
      channels != l.channels || !IsSupportedSampleFormat(bits, isFloat) ||
      !_SetExactFrames(l, frames))
    return SampleCounter(0);
  void* dst = _memory->GetMemoryPtr();
  bool ok;
  // With the same placement on both sides the samples come in the same order, and both planar
  // sides have blocks of frames samples. The data can then be converted as one run; otherwise the
  // samples also have to be reordered.
  if (srcPlanar == l.isPlanar)
    ok = dsp::CopyConvertSamples(dst, l.bits, l.isFloat, src, bits, isFloat, frames, channels);
  else if (srcPlanar)
    ok = dsp::CopyConvertPlanarToInterleaved(dst, l.bits, l.isFloat, src, frames, channels, bits,
                                             isFloat);
  else
    ok = dsp::CopyConvertInterleavedToPlanar(dst, l.bits, l.isFloat, src, frames, channels, bits,
                                             isFloat);
  return ok ? frames : SampleCounter(0);
}

// The general writer: placement and channel count may differ on the two sides, and the library
// sorts out both. A count of 0 means everything from srcOffset on. Unlike the interleaved writers
// it does not shorten the request when growth fails, but writes nothing.
SampleCounter AudioBuffer::PutAudioToBuffer(const void* src, unsigned bits, bool isFloat,
                                            SampleCounter srcFrames, unsigned srcChannels,
                                            bool srcPlanar, SampleCounter offset,
                                            SampleCounter srcOffset, SampleCounter count) {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || l.channels == 0 || offset < 0 || srcOffset < 0 || count < 0 ||
      srcOffset >= srcFrames || !IsSupportedSampleFormat(bits, isFloat))
    return SampleCounter(0);
  const int64_t left = int64_t{srcFrames} - int64_t{srcOffset};  // both >= 0
  // The count is also held to what the source has left. With srcFrames 100 and srcOffset 90, a
  // count of 4 gives 4, while 0 and 20 both give 10.
  const uint64_t n = count != 0 && count < left ? int64_t{count} : left;
  uint64_t need;
  if (!AddCounts(offset, n, need) || !_EnsureMemory() || !_GrowToFrames(l, need))
    return SampleCounter(0);
  // The library needs the full length of the destination and not just the written part, since in a
  // planar buffer that length decides where each channel block starts. When the data was already
  // longer than need, the held length wins.
  const uint64_t total = std::max(need, _FramesHeld(l));
  return SampleCounter(static_cast<int64_t>(dsp::CopyConvertAudio(
      _memory->GetMemoryPtr(), l.bits, l.isFloat, offset, total, l.channels,
      Placement(l.isPlanar), src, bits, isFloat, srcOffset, srcFrames, srcChannels,
      Placement(srcPlanar), n)));
}

// Replaces the whole content from separate channel pointers. The source needs no placement flag,
// as each pointer leads to a run of samples of one channel; src must hold one pointer for each
// buffer channel.
SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void** src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned channels) {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || frames <= 0 || src == nullptr || channels == 0 ||
      channels != l.channels || !IsSupportedSampleFormat(bits, isFloat) ||
      !_SetExactFrames(l, frames))
    return SampleCounter(0);
  void* dst = _memory->GetMemoryPtr();
  const bool ok =
      l.isPlanar ? dsp::ConvertGatherChannelsToPlanar(dst, l.bits, l.isFloat, 0, src, bits,
                                                      isFloat, 0, frames, channels)
                 : dsp::ConvertGatherChannelsToInterleave(dst, l.bits, l.isFloat, 0, src, bits,
                                                          isFloat, 0, frames, channels);
  return ok ? frames : SampleCounter(0);
}

// Writes count frames from separate channel pointers at offset and keeps the frames around them.
// srcOffset applies to every source channel alike. A count of 0 writes nothing here, unlike in
// PutAudioToBuffer and CopyAudio.
SampleCounter AudioBuffer::GatherAudioToBuffer(SampleCounter offset, const void** src,
                                               unsigned bits, bool isFloat,
                                               SampleCounter srcOffset, SampleCounter count) {
  const Layout l = _Layout();
  uint64_t need;
  if (src == nullptr || l.frameBytes == 0 || srcOffset < 0 ||
      !AddCounts(offset, count, need) || !IsSupportedSampleFormat(bits, isFloat))
    return SampleCounter(0);
  uint64_t n = count;
  // If the growth fails, the write shrinks to what fits: with 10 frames held, offset 8 and count
  // 5, need is 13 and n falls to 2. Without any memory there is nothing to fall back on.
  if (_FramesHeld(l) < need && !_GrowToFrames(l, need)) {
    if (!_memory) return SampleCounter(0);
    const uint64_t held = _FramesHeld(l);
    n = uint64_t(offset) >= held ? 0 : held - uint64_t(offset);
  }
  if (n == 0) return SampleCounter(0);
  // Read again after the growth, because planar block positions depend on the current length. With
  // 480 frames held and 2-byte samples, channel 1 starts at byte 960; the length from before the
  // growth would point into the wrong channel.
  const uint64_t held = _FramesHeld(l);
  unsigned char* data = _memory->GetMemoryPtr();
  bool ok = true;
  if (!l.isPlanar || l.channels == 1) {
    ok = dsp::ConvertGatherChannelsToInterleave(data, l.bits, l.isFloat, offset, src, bits,
                                                isFloat, srcOffset, n, l.channels);
  } else {
    // Each channel block is held frames long: one single-channel gather per block.
    for (unsigned j = 0; j < l.channels && ok; ++j)
      ok = dsp::ConvertGatherChannelsToPlanar(data + j * held * l.bytesPerSample, l.bits,
                                              l.isFloat, offset, src + j, bits, isFloat,
                                              srcOffset, n, 1);
  }
  return ok ? SampleCounter(static_cast<int64_t>(n)) : SampleCounter(0);
}

// Replaces the content with the source channels picked by mask. The mask counts over the source's
// channels, and the number picked must equal the buffer's channel count: mask 5 on a six-channel
// source picks channels 0 and 2 and needs a two-channel buffer.
SampleCounter AudioBuffer::SelectAudioChannelsToBuffer(const void* src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned srcChannels, unsigned mask,
                                                       bool srcPlanar) {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || src == nullptr || frames <= 0 || srcChannels == 0 || mask == 0 ||
      l.channels != dsp::MaskToNumChannels(srcChannels, mask, nullptr) ||
      !IsSupportedSampleFormat(bits, isFloat) || !_SetExactFrames(l, frames))
    return SampleCounter(0);
  // Pick chooses the routine for this pairing of source and buffer placement, which spares a
  // four-way branch here.
  const bool ok = kSelect.Pick(srcPlanar, l.isPlanar)(_memory->GetMemoryPtr(), l.bits, l.isFloat,
                                                      src, frames, srcChannels, mask, bits,
                                                      isFloat);
  return ok ? frames : SampleCounter(0);
}

// The reverse of SelectAudioChannelsToBuffer: the mask counts over the buffer's channels, and the
// source supplies exactly the selected ones. The data is first set to frames frames, so an insert
// can shorten or lengthen the buffer for the channels outside the mask as well.
SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void* src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned srcChannels, unsigned mask,
                                                       bool srcPlanar) {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || src == nullptr || frames <= 0 || srcChannels == 0 || mask == 0 ||
      srcChannels != dsp::MaskToNumChannels(l.channels, mask, nullptr) ||
      !IsSupportedSampleFormat(bits, isFloat) || !_SetExactFrames(l, frames))
    return SampleCounter(0);
  const bool ok = kInsert.Pick(srcPlanar, l.isPlanar)(_memory->GetMemoryPtr(), l.bits, l.isFloat,
                                                      src, frames, l.channels, mask, bits,
                                                      isFloat);
  return ok ? frames : SampleCounter(0);
}

// Inserts from separate pointers, one for each selected channel in the order of the mask bits, and
// not one for each buffer channel.
SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void** src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned srcChannels, unsigned mask) {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || src == nullptr || frames <= 0 || srcChannels == 0 || mask == 0 ||
      srcChannels != dsp::MaskToNumChannels(l.channels, mask, nullptr) ||
      !IsSupportedSampleFormat(bits, isFloat) || !_SetExactFrames(l, frames))
    return SampleCounter(0);
  void* dst = _memory->GetMemoryPtr();
  bool ok;
  // The source count was checked against the mask above, so equality means that every buffer
  // channel is selected and a plain gather without the mask gives the same result.
  if (srcChannels == l.channels)
    ok = l.isPlanar ? dsp::ConvertGatherChannelsToPlanar(dst, l.bits, l.isFloat, 0, src, bits,
                                                         isFloat, 0, frames, l.channels)
                    : dsp::ConvertGatherChannelsToInterleave(dst, l.bits, l.isFloat, 0, src, bits,
                                                             isFloat, 0, frames, l.channels);
  else
    ok = l.isPlanar ? dsp::ConvertGatherChannelsToPlanarIns(dst, l.bits, l.isFloat, src, bits,
                                                            isFloat, frames, l.channels, mask)
                    : dsp::ConvertGatherChannelsToInterleaveIns(dst, l.bits, l.isFloat, src, bits,
                                                                isFloat, frames, l.channels, mask);
  return ok ? frames : SampleCounter(0);
}

// ---- Writing from another buffer -------------------------------------------------------------

SampleCounter AudioBuffer::CopyAudioSamplesFrom(const AudioBuffer& src) {
  const Layout l = _Layout(), s = src._Layout();
  // Shared memory is refused here and in the other writers that take a buffer: resizing the
  // destination would change the source while it is still to be read.
  if (l.frameBytes == 0 || s.frameBytes == 0 || !src._memory || src._memory == _memory ||
      l.channels != s.channels || l.isPlanar != s.isPlanar)
    return SampleCounter(0);
  const uint64_t frames = src._FramesHeld(s);
  if (!_SetExactFrames(l, frames)) return SampleCounter(0);
  // The size is already 0 for an empty source, so the library is not called without samples.
  const bool ok = frames == 0 ||
                  dsp::CopyConvertSamples(_memory->GetMemoryPtr(), l.bits, l.isFloat,
                                          src._memory->GetMemoryPtr(), s.bits, s.isFloat, frames,
                                          l.channels);
  return ok ? SampleCounter(static_cast<int64_t>(frames)) : SampleCounter(0);
}

// PutAudioToBuffer with a buffer as the source: placement, channel count and format come from src,
// a count of 0 means all frames from srcOffset on, and a failed growth writes nothing.
SampleCounter AudioBuffer::CopyAudio(const AudioBuffer& src, SampleCounter offset,
                                     SampleCounter srcOffset, SampleCounter count) {
  const Layout l = _Layout(), s = src._Layout();
  if (l.frameBytes == 0 || s.frameBytes == 0 || !src._memory || src._memory == _memory ||
      offset < 0 || srcOffset < 0 || count < 0)
    return SampleCounter(0);
  const uint64_t srcFrames = src._FramesHeld(s);
  // Has to come before the subtraction below, which is unsigned and would wrap for an offset past
  // the end.
  if (uint64_t(srcOffset) >= srcFrames) return SampleCounter(0);
  const uint64_t left = srcFrames - uint64_t(srcOffset);
  const uint64_t n = count != 0 && uint64_t(count) < left ? uint64_t(count) : left;
  uint64_t need;
  if (!AddCounts(offset, n, need) || !_EnsureMemory() || !_GrowToFrames(l, need))
    return SampleCounter(0);
  const uint64_t total = std::max(need, _FramesHeld(l));
  return SampleCounter(static_cast<int64_t>(dsp::CopyConvertAudio(
      _memory->GetMemoryPtr(), l.bits, l.isFloat, offset, total, l.channels,
      Placement(l.isPlanar), src._memory->GetMemoryPtr(), s.bits, s.isFloat, srcOffset,
      srcFrames, s.channels, Placement(s.isPlanar), n)));
}

// Finds the part of src that the interleaved part methods below will read: the pointer is the
// result and the frame count goes to n. The pointer leads to samples in the source's format, so
// callers pass on s.bits and s.isFloat with it. It stays usable while this buffer grows, because
// the two may not share memory. After a null return n is 0.
const unsigned char* AudioBuffer::_SourcePart(const AudioBuffer& src, SampleCounter srcOffset,
                                              SampleCounter count, bool countZeroMeansAll,
                                              SampleCounter& n) const {
  n = SampleCounter(0);
  const Layout l = _Layout(), s = src._Layout();
  // Planar blocks of two or more channels are not interleaved frames.
  if (l.frameBytes == 0 || s.frameBytes == 0 || !src._memory || src._memory == _memory ||
      srcOffset < 0 || count < 0 || (s.isPlanar && s.channels > 1))
    return nullptr;
  const uint64_t srcFrames = src._FramesHeld(s);
  if (uint64_t(srcOffset) >= srcFrames) return nullptr;
  const uint64_t left = srcFrames - uint64_t(srcOffset);
  // With 100 frames in the source, srcOffset 96 and count 10, frames is 4. A count of 0 stays 0
  // here unless the next line turns it into all that is left.
  uint64_t frames = std::min<uint64_t>(count, left);
  if (countZeroMeansAll && count == 0) frames = left;
  n = SampleCounter(static_cast<int64_t>(frames));
  return src._memory->GetMemoryPtr() + uint64_t(srcOffset) * s.frameBytes;
}

SampleCounter AudioBuffer::CopyAudioSamplesFromBufferPartInterleaved(const AudioBuffer& src,
                                                                     SampleCounter srcOffset,
                                                                     SampleCounter offset,
                                                                     SampleCounter count) {
  // The put reads the source with this buffer's channel count, so a different count would split
  // its frames wrongly.
  if (GetNumChannels() != src.GetNumChannels()) return SampleCounter(0);
  SampleCounter n;
  // Here a count of 0 copies nothing, so _SourcePart can return a valid pointer with n at 0. The
  // mixing methods below pass true, and for them a valid pointer comes with at least one frame.
  const unsigned char* part = _SourcePart(src, srcOffset, count, false, n);
  if (part == nullptr || n == 0) return SampleCounter(0);
  const Layout s = src._Layout();
  return PutAudioSamplesToBufferInterleaved(part, s.bits, s.isFloat, offset, n);
}

SampleCounter AudioBuffer::MixAudioSamplesFromBufferPartInterleaved(
    const AudioBuffer& src, SampleCounter srcOffset, SampleCounter offset, SampleCounter count,
    double dstGain, double srcGain) {
  if (GetNumChannels() != src.GetNumChannels()) return SampleCounter(0);
  SampleCounter n;
  const unsigned char* part = _SourcePart(src, srcOffset, count, true, n);
  if (part == nullptr) return SampleCounter(0);
  const Layout s = src._Layout();
  return MixAudioSamplesToBufferInterleaved(part, s.bits, s.isFloat, offset, n, dstGain, srcGain);
}

// Mixes a part of src into the selected channels. A four-channel buffer with mask 10 selects
// channels 1 and 3, so src must have exactly two channels.
SampleCounter AudioBuffer::MixAudioSamplesByMaskFromBufferPartInterleaved(
    const AudioBuffer& src, unsigned mask, SampleCounter srcOffset, SampleCounter offset,
    SampleCounter count, double dstGain, double srcGain) {
  const unsigned channels = GetNumChannels(), srcChannels = src.GetNumChannels();
  // The library reads one source channel per selected channel: any other mask over-reads.
  if (channels < srcChannels || dsp::MaskToNumChannels(channels, mask, nullptr) != srcChannels)
    return SampleCounter(0);
  SampleCounter n;
  const unsigned char* part = _SourcePart(src, srcOffset, count, true, n);
  if (part == nullptr) return SampleCounter(0);
  const Layout s = src._Layout();
  return MixAudioSamplesToBufferInterleavedByMask(part, s.bits, s.isFloat, mask, offset, n,
                                                  dstGain, srcGain);
}

SampleCounter AudioBuffer::MixChannelsFromBufferPartAndPutToMonoBuffer(const AudioBuffer& src,
                                                                       SampleCounter srcOffset,
                                                                       SampleCounter offset,
                                                                       SampleCounter count) {
  // Checked ahead of the source lookup; the source itself may have any number of interleaved
  // channels.
  if (GetNumChannels() != 1) return SampleCounter(0);
  SampleCounter n;
  const unsigned char* part = _SourcePart(src, srcOffset, count, true, n);
  if (part == nullptr) return SampleCounter(0);
  const Layout s = src._Layout();
  return MixChannelsAndPutToMonoBuffer(static_cast<const void*>(part), s.channels, s.bits,
                                       s.isFloat, offset, n);
}

// Selects from the whole of src. An empty source is refused by SelectAudioChannelsToBuffer before
// it resizes, so this buffer keeps its content, whereas CopyAudioSamplesFrom would empty it.
SampleCounter AudioBuffer::SelectAudioChannelsFrom(const AudioBuffer& src, unsigned mask) {
  const Layout s = src._Layout();
  if (s.frameBytes == 0 || !src._memory || src._memory == _memory) return SampleCounter(0);
  return SelectAudioChannelsToBuffer(src._memory->GetMemoryPtr(), s.bits, s.isFloat,
                                     SampleCounter(static_cast<int64_t>(src._FramesHeld(s))),
                                     s.channels, mask, s.isPlanar);
}

// Inserts the whole of src into the masked channels. This buffer takes on the frame count of src,
// and an empty source changes nothing.
SampleCounter AudioBuffer::InsertAudioChannelsFrom(const AudioBuffer& src, unsigned mask) {
  const Layout s = src._Layout();
  if (s.frameBytes == 0 || !src._memory || src._memory == _memory) return SampleCounter(0);
  return InsertAudioChannelsToBuffer(static_cast<const void*>(src._memory->GetMemoryPtr()), s.bits,
                                     s.isFloat,
                                     SampleCounter(static_cast<int64_t>(src._FramesHeld(s))),
                                     s.channels, mask, s.isPlanar);
}

}  // namespace media
