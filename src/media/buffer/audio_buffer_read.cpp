// The audio buffer's readers: samples out of the buffer into caller memory.
#include "media/buffer/audio_buffer.h"

#include <algorithm>

#include "dsp/sample_convert_copy.h"
#include "media/buffer/internal/audio_buffer_support.h"

namespace media {

using namespace buffer_support;

// Copies frames from bufferOffset in the buffer to dstOffset in dst, converting sample type and
// layout. A count of 0 asks for the rest of the buffer. A larger count than either side allows is
// passed on unclipped, together with both sizes, and the result is the number CopyConvertAudio
// reports.
SampleCounter AudioBuffer::GetAudioFromBuffer(void* dst, unsigned dstBits, bool dstFloat,
                                              SampleCounter dstFrames, unsigned dstChannels,
                                              bool dstPlanar, SampleCounter bufferOffset,
                                              SampleCounter dstOffset,
                                              SampleCounter count) const {
  const Layout l = _Layout();
  // The sign tests must come before the casts to uint64_t below, where -1 would become a huge
  // offset. As dstOffset is at least 0, the last test also refuses a dstFrames of 0 or less.
  if (l.frameBytes == 0 || !_memory || dstOffset < 0 || bufferOffset < 0 || count < 0 ||
      dstOffset >= dstFrames)
    return SampleCounter(0);
  const uint64_t held = _FramesHeld(l);
  if (uint64_t(bufferOffset) >= held) return SampleCounter(0);
  // bufferOffset is below held here, so the subtraction cannot wrap: with 3 frames held, offset 1
  // and count 0, n is 2.
  const uint64_t n = count != 0 ? uint64_t(count) : held - uint64_t(bufferOffset);
  return SampleCounter(static_cast<int64_t>(dsp::CopyConvertAudio(
      dst, dstBits, dstFloat, dstOffset, dstFrames, dstChannels, Placement(dstPlanar),
      _memory->GetMemoryPtr(), l.bits, l.isFloat, bufferOffset, held, l.channels,
      Placement(l.isPlanar), n)));
}

// Turns a request for interleaved frames into a source pointer. The caller sets info.offset and
// info.requested; on success the rest of info describes the stored samples and the frames to
// convert, on refusal info.frames stays 0.
const unsigned char* AudioBuffer::_PrepareCopyConvertFromBuf(CopyConvertInfo& info) const {
  info.frames = SampleCounter(0);
  const Layout l = _Layout();
  if (l.frameBytes == 0 || !_memory || _memory->GetDataSize() == 0) return nullptr;
  // Planar blocks of two or more channels are not interleaved frames, at any offset.
  if (l.channels > 1 && l.isPlanar) return nullptr;
  const uint64_t held = _FramesHeld(l);
  if (info.offset < 0 || info.requested < 0 || held <= uint64_t(info.offset)) return nullptr;
  uint64_t end;
  const bool fits = AddCounts(info.offset, info.requested, end) && end <= held;
  // A request that is 0 or runs past the end becomes everything from the offset on, not a refusal.
  // With 3 frames held and offset 1, a request of 1 gives 1, while 0 and 5 both give 2.
  const uint64_t n =
      info.requested != 0 && fits ? uint64_t(info.requested) : held - uint64_t(info.offset);
  info.framesHeld = SampleCounter(static_cast<int64_t>(held));
  info.frames = SampleCounter(static_cast<int64_t>(n));
  info.channels = l.channels;
  info.bits = l.bits;
  info.isFloat = l.isFloat;
  info.isPlanar = l.isPlanar;
  // Scaling by the whole frame size works because a frame's channels lie side by side here, or
  // there is just one channel, which is why planar mono passes the layout test above.
  return _memory->GetMemoryPtr() + uint64_t(info.offset) * l.frameBytes;
}

// Leaves range and layout checks to _PrepareCopyConvertFromBuf. A failed conversion, as with an
// unsupported sample width, returns 0 just like a refused read.
SampleCounter AudioBuffer::GetAudioSamplesFromBufferInterleaved(void* dst, unsigned bits,
                                                                bool isFloat,
                                                                SampleCounter offset,
                                                                SampleCounter count) const {
  CopyConvertInfo info{.offset = offset, .requested = count};
  const unsigned char* src = _PrepareCopyConvertFromBuf(info);
  if (src == nullptr) return SampleCounter(0);
  const bool ok = dsp::CopyConvertSamples(dst, bits, isFloat, src, info.bits, info.isFloat,
                                          info.frames, info.channels);
  return ok ? info.frames : SampleCounter(0);
}

// Copies all held frames to one block. No destination size is passed, so dst must have room for
// held * channels samples of the requested width.
SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void* dst, unsigned bits, bool isFloat,
                                                       unsigned channels, bool dstPlanar) const {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || !_memory || dst == nullptr || channels == 0 || channels != l.channels)
    return SampleCounter(0);
  const uint64_t held = _FramesHeld(l);
  if (held == 0) return SampleCounter(0);
  const void* src = _memory->GetMemoryPtr();
  bool ok;
  // Equal layouts keep the sample order, so the data is converted as one run. Otherwise it is
  // reordered: 2 planar frames 1, 2 | 3, 4 become 1, 3, 2, 4 when interleaved.
  if (dstPlanar == l.isPlanar)
    ok = dsp::CopyConvertSamples(dst, bits, isFloat, src, l.bits, l.isFloat, held, channels);
  else if (l.isPlanar)
    ok = dsp::CopyConvertPlanarToInterleaved(dst, bits, isFloat, src, held, channels, l.bits,
                                             l.isFloat);
  else
    ok = dsp::CopyConvertInterleavedToPlanar(dst, bits, isFloat, src, held, channels, l.bits,
                                             l.isFloat);
  return ok ? SampleCounter(static_cast<int64_t>(held)) : SampleCounter(0);
}

SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void** dst, unsigned bits, bool isFloat,
                                                       unsigned channels) const {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || !_memory || dst == nullptr || channels == 0 || channels != l.channels)
    return SampleCounter(0);
  const uint64_t held = _FramesHeld(l);
  if (held == 0) return SampleCounter(0);
  const void* src = _memory->GetMemoryPtr();
  // The zeros are the destination and source frame offsets. The planar routine gets one frame
  // count and no separate block length, which suits this call because it reads whole blocks of
  // held frames.
  const bool ok =
      l.isPlanar ? dsp::ConvertScatterPlanarChannels(dst, bits, isFloat, 0, src, l.bits,
                                                     l.isFloat, 0, held, channels)
                 : dsp::ConvertScatterInterleavedChannels(dst, bits, isFloat, 0, src, l.bits,
                                                          l.isFloat, 0, held, channels);
  return ok ? SampleCounter(static_cast<int64_t>(held)) : SampleCounter(0);
}

// Copies a range to per-channel arrays, starting at frame dstOffset in each. Unlike the
// interleaved reader, a count of 0 means 0 frames here, because it goes straight into the minimum
// below.
SampleCounter AudioBuffer::ScatterAudioFromBuffer(void** dst, unsigned bits, bool isFloat,
                                                  SampleCounter dstOffset, SampleCounter count,
                                                  SampleCounter bufferOffset) const {
  const Layout l = _Layout();
  if (dst == nullptr || !_memory || l.frameBytes == 0 || dstOffset < 0 || count < 0 ||
      bufferOffset < 0)
    return SampleCounter(0);
  const uint64_t held = _FramesHeld(l);
  if (held == 0 || uint64_t(bufferOffset) >= held) return SampleCounter(0);
  const uint64_t n = std::min<uint64_t>(count, held - uint64_t(bufferOffset));
  const unsigned char* data = _memory->GetMemoryPtr();
  // Starts true so that the planar loop can run. The first failing channel ends it, and the result
  // is 0 even if earlier channels were already written.
  bool ok = true;
  if (!l.isPlanar || l.channels == 1) {
    ok = dsp::ConvertScatterInterleavedChannels(dst, bits, isFloat, dstOffset, data, l.bits,
                                                l.isFloat, bufferOffset, n, l.channels);
  } else {
    // Each channel block is held frames long: one single-channel scatter per block.
    for (unsigned j = 0; j < l.channels && ok; ++j)
      ok = dsp::ConvertScatterPlanarChannels(dst + j, bits, isFloat, dstOffset,
                                             data + j * held * l.bytesPerSample, l.bits,
                                             l.isFloat, bufferOffset, n, 1);
  }
  return ok ? SampleCounter(static_cast<int64_t>(n)) : SampleCounter(0);
}

// Shared gate for the masked readers. full is the channel count the mask bits refer to; compact,
// the count on the other side, must equal the number of channels picked: 3 channels with mask 6
// need a compact side of 2. A refusal and an empty buffer both give 0, so callers need one test.
uint64_t AudioBuffer::_FramesForMaskRead(const Layout& l, const void* dst, unsigned dstChannels,
                                         unsigned full, unsigned compact, unsigned mask) const {
  if (l.frameBytes == 0 || !_memory || dst == nullptr || dstChannels == 0 || mask == 0 ||
      compact != dsp::MaskToNumChannels(full, mask, nullptr))
    return 0;
  return _FramesHeld(l);
}

// The mask picks among the buffer's channels, so the buffer is the full side: from 3 channels,
// mask 6 takes channels 1 and 2.
SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void* dst, unsigned bits, bool isFloat,
                                                         unsigned dstChannels, unsigned mask,
                                                         bool dstPlanar) const {
  const Layout l = _Layout();
  const uint64_t held = _FramesForMaskRead(l, dst, dstChannels, l.channels, dstChannels, mask);
  if (held == 0) return SampleCounter(0);
  const bool ok = kSelect.Pick(l.isPlanar, dstPlanar)(dst, bits, isFloat, _memory->GetMemoryPtr(),
                                                      held, l.channels, mask, l.bits, l.isFloat);
  return ok ? SampleCounter(static_cast<int64_t>(held)) : SampleCounter(0);
}

SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void** dst, unsigned bits, bool isFloat,
                                                         unsigned dstChannels,
                                                         unsigned mask) const {
  const Layout l = _Layout();
  const uint64_t held = _FramesForMaskRead(l, dst, dstChannels, l.channels, dstChannels, mask);
  if (held == 0) return SampleCounter(0);
  const void* src = _memory->GetMemoryPtr();
  bool ok;
  // The gate has matched dstChannels with the mask's channel count, so equal counts leave no
  // channel out and the plain scatter does without the mask.
  if (dstChannels == l.channels)
    ok = l.isPlanar ? dsp::ConvertScatterPlanarChannels(dst, bits, isFloat, 0, src, l.bits,
                                                        l.isFloat, 0, held, l.channels)
                    : dsp::ConvertScatterInterleavedChannels(dst, bits, isFloat, 0, src, l.bits,
                                                             l.isFloat, 0, held, l.channels);
  else
    ok = l.isPlanar ? dsp::ConvertScatterPlanarChannelsSel(dst, bits, isFloat, src, l.bits,
                                                           l.isFloat, held, l.channels, mask)
                    : dsp::ConvertScatterInterleavedChannelsSel(dst, bits, isFloat, src, l.bits,
                                                                l.isFloat, held, l.channels,
                                                                mask);
  return ok ? SampleCounter(static_cast<int64_t>(held)) : SampleCounter(0);
}

// The reverse of selection: the mask picks places among dst's channels, so dst is the full side. A
// stereo buffer with mask 5 fills channels 0 and 2 of a 4-channel dst and leaves 1 and 3 as they
// were.
SampleCounter AudioBuffer::InsertAudioChannelsFromBuffer(void* dst, unsigned bits, bool isFloat,
                                                         unsigned dstChannels, unsigned mask,
                                                         bool dstPlanar) const {
  const Layout l = _Layout();
  const uint64_t held = _FramesForMaskRead(l, dst, dstChannels, dstChannels, l.channels, mask);
  if (held == 0) return SampleCounter(0);
  const bool ok = kInsert.Pick(l.isPlanar, dstPlanar)(dst, bits, isFloat, _memory->GetMemoryPtr(),
                                                      held, dstChannels, mask, l.bits, l.isFloat);
  return ok ? SampleCounter(static_cast<int64_t>(held)) : SampleCounter(0);
}

}  // namespace media
