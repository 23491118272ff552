/*
 * Holds audio as a format, a position and a shared memory block, and moves samples between that
 * block, caller memory and other buffers, converting sample type and channel layout on the way. A
 * transfer takes a Layout snapshot of the format, checks counts for sign and overflow, sizes the
 * memory if it writes, and then hands pointers to a dsp routine. The frame count is not stored but
 * derived from the data size, so changing that size changes the length. Planar data is one block
 * per channel, and block starts depend on the length, so resizing must move blocks. Refused
 * transfers report zero frames.
 */
#include "media/audio_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "dsp/sample_convert_copy.h"
#include "dsp/sample_mix_gain.h"

namespace media {

// Points to a pool only between the init and term calls below, and is null before and after.
ObjectPool<AudioBuffer>* _AudioBufferPool = nullptr;

namespace impl {
void init_module_audio_buffer() { _AudioBufferPool = new ObjectPool<AudioBuffer>(); }
void term_module_audio_buffer() {
  delete _AudioBufferPool;
  _AudioBufferPool = nullptr;
}
}  // namespace impl

namespace {

// The six formats the sample library converts; checked before a buffer grows, so a transfer
// the library would refuse changes nothing.
bool IsSupportedSampleFormat(unsigned bits, bool isFloat) {
  if (isFloat) return bits == 32 || bits == 64;
  return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// A mix needs a float or double destination. _WriteInterleaved asks this before it grows anything,
// so mixing into an integer buffer returns zero and leaves the length alone.
bool IsMixTarget(unsigned bits, bool isFloat) { return isFloat && (bits == 32 || bits == 64); }

// a x b, false when it does not fit 64 bits.
bool Mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// offset + count of two non-negative counts, false when it does not fit 63 bits.
bool AddCounts(int64_t a, int64_t b, uint64_t& out) {
  // Negative inputs fail as well as overflow. GatherAudioToBuffer and GetBufferSpaceForWriting
  // rely on this for the sign check of offset and count, and do not repeat it themselves.
  int64_t sum;
  if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &sum)) return false;
  out = static_cast<uint64_t>(sum);
  return true;
}

dsp::AudioChannelPlacement Placement(bool planar) {
  return planar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
}

// The four block-to-block copies of one masked family, by (source planar, destination planar).
using MaskCopy = bool (*)(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                          std::uint64_t frames, unsigned channels, unsigned mask,
                          unsigned srcBits, bool srcFloat);
// One signature for four layouts lets callers choose a routine by two flags: Pick(true, false)
// gives planarToInterleaved. The tables below are filled by position, so the order of these
// members must match the order of their initialisers.
struct MaskCopies {
  MaskCopy planarToPlanar, planarToInterleaved, interleavedToPlanar, interleavedToInterleaved;
  MaskCopy Pick(bool srcPlanar, bool dstPlanar) const {
    if (srcPlanar) return dstPlanar ? planarToPlanar : planarToInterleaved;
    return dstPlanar ? interleavedToPlanar : interleavedToInterleaved;
  }
};
// For this family the channels argument is the source's channel count and the mask chooses among
// those channels, while the destination holds just the chosen ones.
constexpr MaskCopies kSelect{dsp::CopyConvertPlanarChannelsSelByMask,
                             dsp::CopyConvertPlanarChannelsToInterleavedSelByMask,
                             dsp::CopyConvertInterleavedChannelsToPlanarSelByMask,
                             dsp::CopyConvertInterleavedChannelsSelByMask};
// Here the channels argument is the destination's count and the mask names the destination
// channels that the narrower source fills. Swapping the counts between the two families would make
// the mask refer to the wrong side.
constexpr MaskCopies kInsert{dsp::CopyConvertPlanarChannelsInsByMask,
                             dsp::CopyConvertPlanarChannelsToInterleavedInsByMask,
                             dsp::CopyConvertInterleavedChannelsToPlanarInsByMask,
                             dsp::CopyConvertInterleavedChannelsInsByMask};

bool IsUsable(const AudioBuffer::FormatPtr& format) {
  return format && format->IsValidAudioFormat();
}

// The null test inside IsUsable comes first, so callers may pass an empty format and still read
// the frame size safely after this succeeds.
bool IsUsablePcm(const AudioBuffer::FormatPtr& format) {
  return IsUsable(format) && format->IsPcmAudioFormat();
}

}  // namespace

// Common end of the Allocate overloads that take a format. The step runs only after
// SetupAudioBuffer succeeded, so it can rely on _format and _memory being set. If either fails,
// the half-built buffer is dropped and the caller gets an empty pointer.
template <class Step>
AudioBufferPtr AudioBuffer::_SetUp(FormatPtr format, Step step) {
  AudioBufferPtr p(new AudioBuffer());
  if (!p->SetupAudioBuffer(std::move(format)) || !step(*p)) p = AudioBufferPtr();
  return p;  // one returned object: no extra library guard from a move
}

// ---- Creation ------------------------------------------------------------------------------

AudioBufferPtr AudioBuffer::Allocate() { return AudioBufferPtr(new AudioBuffer()); }

// A shallow copy: both buffers point to the same memory object, so samples written or lengths
// changed through one show in the other. The position is separate. This sharing is why the methods
// that copy from another buffer refuse a source whose _memory equals their own.
AudioBufferPtr AudioBuffer::Allocate(const AudioBuffer& other) {
  AudioBufferPtr p(new AudioBuffer());
  p->_position = other._position;
  p->_format = other._format;
  p->_memory = other._memory;
  return p;
}

// Gives a buffer with a format and a memory object but no samples, so its frame count is zero
// until something is written or a size is set.
AudioBufferPtr AudioBuffer::Allocate(FormatPtr format) {
  if (!IsUsable(format)) return AudioBufferPtr();
  return _SetUp(std::move(format), [](AudioBuffer&) { return true; });
}

// Clones the format so the buffer keeps its own object and the caller's may change or go away. The
// other reference overloads do the same.
AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format) {
  return Allocate(FormatPtr(format.Clone()));
}

AudioBufferPtr AudioBuffer::Allocate(FormatPtr format, const SampleCounter& frames) {
  // The tests run in a needed order: the format must be usable before its frame size is read, and
  // the count must be non-negative before it is converted to unsigned. 480 frames of 4 bytes give
  // 1920 bytes. The byte count is worked out before format is moved away.
  uint64_t bytes;
  if (!IsUsablePcm(format) || frames < 0 || !Mul(frames, format->GetPcmFrameSize(), bytes))
    return AudioBufferPtr();
  return _SetUp(std::move(format),
                [bytes](AudioBuffer& b) { return b.SetDataBufferSize(bytes, false); });
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format, const SampleCounter& frames) {
  return Allocate(FormatPtr(format.Clone()), frames);
}

AudioBufferPtr AudioBuffer::Allocate(FormatPtr format, unsigned long bytes) {
  if (!IsUsable(format)) return AudioBufferPtr();
  // Only PCM sizes are checked against the format; for other formats a byte count is taken as
  // given.
  if (format->IsPcmAudioFormat() && CheckDataSizeForPcmFormat(*format, bytes) != 0)
    return AudioBufferPtr();
  return _SetUp(std::move(format),
                [bytes](AudioBuffer& b) { return b.SetDataBufferSize(bytes, false); });
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format, unsigned long bytes) {
  return Allocate(FormatPtr(format.Clone()), bytes);
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(FormatPtr format, void* memory,
                                                    unsigned long memoryBytes,
                                                    unsigned long dataBytes) {
  // Zero stands for "all of it", so memory attached here starts with at least one byte of data.
  // The substitution comes before the range test, which then sees the real length.
  if (dataBytes == 0) dataBytes = memoryBytes;
  // Data beyond the caller's memory would be read and written past its end.
  if (memoryBytes == 0 || memory == nullptr || dataBytes > memoryBytes || !IsUsable(format))
    return AudioBufferPtr();
  if (format->IsPcmAudioFormat() && CheckDataSizeForPcmFormat(*format, memoryBytes) != 0)
    return AudioBufferPtr();
  // The samples are used where they lie, not copied, so the caller's memory must stay valid while
  // the buffer, or another buffer sharing its _memory, still uses it.
  return _SetUp(std::move(format), [=](AudioBuffer& b) {
    b._memory->AttachMemoryToBuffer(memory, memoryBytes, dataBytes);
    return true;
  });
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(const AudioFormat& format, void* memory,
                                                    unsigned long memoryBytes,
                                                    unsigned long dataBytes) {
  return AllocateAndAttachMemory(FormatPtr(format.Clone()), memory, memoryBytes, dataBytes);
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(FormatPtr format, void* memory,
                                                    unsigned int bits, bool isFloat,
                                                    const SampleCounter& capacity,
                                                    const SampleCounter& frames) {
  // Both counts are in frames, and zero frames means the full capacity. A capacity of 1024 with
  // 4-byte frames and frames 0 gives 4096 bytes for memory and data alike. More frames than
  // capacity is refused by the byte overload this ends in.
  const int64_t dataFrames = frames == 0 ? int64_t{capacity} : int64_t{frames};
  if (capacity <= 0 || dataFrames < 0 || !IsUsablePcm(format)) return AudioBufferPtr();
  const PcmFormatInfo& info = GetPcmFormatInfo(format->GetCodecType());
  // The memory is used in place with no conversion, so the stated sample type has to be exactly
  // that of the format.
  if (info.bits_per_sample != bits || static_cast<bool>(info.is_float) != isFloat)
    return AudioBufferPtr();
  uint64_t memoryBytes, dataBytes;
  const uint64_t frameBytes = format->GetPcmFrameSize();
  if (!Mul(capacity, frameBytes, memoryBytes) || !Mul(dataFrames, frameBytes, dataBytes))
    return AudioBufferPtr();
  return AllocateAndAttachMemory(std::move(format), memory, memoryBytes, dataBytes);
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(const AudioFormat& format, void* memory,
                                                    unsigned int bits, bool isFloat,
                                                    const SampleCounter& capacity,
                                                    const SampleCounter& frames) {
  return AllocateAndAttachMemory(FormatPtr(format.Clone()), memory, bits, isFloat, capacity,
                                 frames);
}

// ---- Set-up and sizing -----------------------------------------------------------------------

bool AudioBuffer::SetupAudioBuffer(FormatPtr format) {
  // An unusable format fails the call and empties the buffer: position and data length are
  // cleared, while the previous format and the allocated memory stay.
  if (!IsUsable(format)) {
    _position = AudioPosition();
    if (_memory) _memory->SetDataSize(0);
    return false;
  }
  // The data length is not touched, so bytes already held are from now on counted in frames of the
  // new format. Callers that want a fixed length use the overloads below. The position restarts at
  // zero with the new format's sample rate.
  _format = std::move(format);
  if (!_EnsureMemory()) return false;
  _position = AudioPosition(0L, _format->GetSampleFrequency());
  return true;
}

bool AudioBuffer::SetupAudioBuffer(FormatPtr format, unsigned long bytes) {
  // If the sizing fails, the new format has already replaced the old one.
  return SetupAudioBuffer(std::move(format)) && SetDataBufferSize(bytes, false);
}

bool AudioBuffer::SetupAudioBuffer(FormatPtr format, const SampleCounter& frames) {
  if (!SetupAudioBuffer(std::move(format))) return false;
  // A format that is not PCM has no frame count to apply, so the call returns false although the
  // format is already in place.
  return _format->IsPcmAudioFormat() && SetPcmSampleSize(frames, false);
}

// Creates the memory object on first need and turns an allocation failure into false. An existing
// object is kept, including one shared with another buffer.
bool AudioBuffer::_EnsureMemory() {
  if (_memory) return true;
  try {
    _memory = std::make_shared<AlignedMemoryBuffer>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Resizes the data while keeping each channel's leading frames. Interleaved data just gets a new
// length. For planar data the order matters: when growing, memory is enlarged first, then the
// blocks are spread, then the length is set; when shrinking, the blocks are drawn together before
// the length is cut. The exact flag is passed on to SetMemorySize.
bool AudioBuffer::SetDataBufferSize(unsigned long bytes, bool exact) {
  if (!_memory) {
    if (!_EnsureMemory()) return false;
    return _memory->SetMemorySize(bytes, exact) && _memory->SetDataSize(bytes);
  }
  // Without a usable format there are no known channel blocks, so only the byte size changes and
  // nothing is moved.
  if (!IsUsable(_format)) return _memory->SetMemorySize(bytes, exact) && _memory->SetDataSize(bytes);
  const uint64_t old = _memory->GetDataSize();
  const bool planar = _format->IsPcmPlanarAudioFormat() && _format->GetNumberOfChannels() > 1;
  if (planar && bytes < old && exact && !_memory->IsMemoryAttached()) {
    // Build the smaller blocks in new memory, so a failed allocation leaves everything as it was.
    AlignedMemoryBuffer smaller;
    if (!smaller.SetMemorySize(bytes, true) || !smaller.SetDataSize(bytes)) return false;
    // Take stereo planar 16-bit data shrinking from 400 to 200 bytes. A frame has 4 bytes, so
    // oldBlock is 2 x 100 = 200 and newBlock is 2 x 50 = 100. Channel 1 is then copied from byte
    // 200 to byte 100.
    const Layout l = _Layout();
    const uint64_t oldBlock = l.bytesPerSample * (old / l.frameBytes);
    const uint64_t newBlock = l.bytesPerSample * (bytes / l.frameBytes);
    for (unsigned j = 0; j < l.channels && newBlock > 0; ++j)
      std::memcpy(smaller.GetMemoryPtr() + j * newBlock, _memory->GetMemoryPtr() + j * oldBlock,
                  newBlock);
    // The contents are exchanged, not the shared object, so a buffer sharing _memory sees the new
    // blocks too. The old block leaves with the local variable.
    _memory->SwapBuffersMemory(smaller);
    return true;
  }
  if (planar && bytes < old) {
    if (!_memory->SetMemorySize(bytes, exact)) return false;  // attached: checks, moves nothing
    _RelocatePLanarPcmData(old, bytes);
    return _memory->SetDataSize(bytes);
  }
  if (!_memory->SetMemorySize(bytes, exact)) return false;
  // Needs the enlarged memory, since the last block ends at the new size. The frames gained at the
  // end of each channel are not cleared here; whoever asked for the space has to fill them. With
  // no old data there is nothing to move.
  if (planar && old > 0 && old < bytes) _RelocatePLanarPcmData(old, bytes);
  return _memory->SetDataSize(bytes);
}

bool AudioBuffer::SetPcmSampleSize(SampleCounter frames, bool exact) {
  uint64_t bytes;
  // As in Allocate, validity and sign are settled before the multiplication, so a refused count
  // leaves the current length as it is.
  if (!_IsValidPcm() || frames < 0 || !Mul(frames, _format->GetPcmFrameSize(), bytes))
    return false;
  return SetDataBufferSize(bytes, exact);
}

// Moves planar channel blocks from the starts they have at the old length to those of the new one.
// Channel 0 starts at byte 0 either way and is not moved. It changes no sizes: the caller must
// have memory for the larger of the two lengths and must set the data length itself.
void AudioBuffer::_RelocatePLanarPcmData(uint64_t oldBytes, uint64_t newBytes) {
  const Layout l = _Layout();
  if (!_memory || _memory->GetMemoryPtr() == nullptr || l.channels < 2 || l.frameBytes == 0)
    return;
  unsigned char* data = _memory->GetMemoryPtr();
  const uint64_t oldBlock = l.bytesPerSample * (oldBytes / l.frameBytes);
  const uint64_t newBlock = l.bytesPerSample * (newBytes / l.frameBytes);
  // Shrinking moves blocks towards the front, so the lowest goes first; each lands below the
  // blocks still to be read. Only newBlock bytes of each survive. Source and target may overlap,
  // hence memmove.
  if (newBlock < oldBlock) {
    for (unsigned j = 1; j < l.channels; ++j)
      std::memmove(data + j * newBlock, data + j * oldBlock, newBlock);
  } else {
    // Growing moves blocks towards the end, so the highest goes first. With three channels and
    // blocks growing from 200 to 400 bytes, channel 2 goes from 400 to 800, then channel 1 from
    // 200 to 400. In the other order channel 1 would overwrite channel 2 before it was moved.
    for (unsigned j = l.channels - 1; j >= 1; --j)
      std::memmove(data + j * newBlock, data + j * oldBlock, oldBlock);
  }
}

// Forgets format, position and data but keeps the allocation, so the buffer can be set up again
// without new memory. CleanupAudioBuffer gives the memory back as well.
void AudioBuffer::ResetAudioBuffer() {
  _format.reset();
  _position = AudioPosition();
  if (_memory) _memory->SetDataSize(0);
}

void AudioBuffer::CleanupAudioBuffer() {
  _format.reset();
  _position = AudioPosition();
  ReleaseDataBuffer();
}

void AudioBuffer::ReleaseDataBuffer() {
  // Acts on the memory object and does not drop the pointer, so a buffer sharing it loses its
  // samples too.
  if (_memory) _memory->SetMemorySize(0, true);
}

// ---- Queries ---------------------------------------------------------------------------------

AudioBuffer::Layout AudioBuffer::_Layout() const {
  // The default Layout is returned for a missing, invalid or non-PCM format. Callers test
  // frameBytes against zero instead of asking the format again, and must do so before dividing by
  // it. The result is a snapshot and goes stale when the format is replaced.
  Layout l;
  if (!_IsValidPcm()) return l;
  const PcmFormatInfo& info = GetPcmFormatInfo(_format->GetCodecType());
  l.channels = _format->GetNumberOfChannels();
  l.bits = info.bits_per_sample;
  l.bytesPerSample = info.bytes_per_sample;
  l.isFloat = info.is_float;
  l.isPlanar = info.is_planar;
  l.frameBytes = _format->GetPcmFrameSize();
  return l;
}

bool AudioBuffer::_IsValidPcm() const { return IsUsablePcm(_format); }

// Rounds down to whole frames: 10 bytes at 4 bytes per frame count as 2. No memory or no valid
// layout counts as empty.
uint64_t AudioBuffer::_FramesHeld(const Layout& l) const {
  return l.frameBytes == 0 || !_memory ? 0 : _memory->GetDataSize() / l.frameBytes;
}

bool AudioBuffer::IsValidAudioBuffer() const { return _position.IsValid() && IsUsable(_format); }

// Looks at the codec type only. Unlike _IsValidPcm it can be true for a format whose other values
// are not usable.
bool AudioBuffer::IsPcmAudioBuffer() const {
  return _format && IsPcmAudioType(_format->GetCodecType());
}

bool AudioBuffer::IsCompressedAudioBuffer() const {
  return _format && IsCompressedAudioType(_format->GetCodecType());
}

AudioCodecType AudioBuffer::GetAudioCodecType() const {
  return _format ? _format->GetCodecType() : AudioCodecUndefined;
}

unsigned AudioBuffer::GetNumChannels() const {
  return _format ? _format->GetNumberOfChannels() : 0;
}

unsigned AudioBuffer::GetSampleFrequency() const {
  return _format ? _format->GetSampleFrequency() : 0;
}

// Counts frames, not single channel values: 1920 bytes of stereo 16-bit data are 480. The result
// depends on data size alone, so it is the same for planar and interleaved data.
SampleCounter AudioBuffer::GetNumPcmSamples() const {
  if (!_format || !_format->IsPcmAudioFormat() || !_memory) return SampleCounter(0);
  const uint64_t frameBytes = _format->GetPcmFrameSize();
  if (frameBytes == 0) return SampleCounter(0);
  return SampleCounter(static_cast<int64_t>(_memory->GetDataSize() / frameBytes));
}

unsigned char* AudioBuffer::GetSampleMemoryPtrByOffset(const SampleCounter& frame) const {
  const Layout l = _Layout();
  uint64_t at;
  // Planar data is refused since a frame is not contiguous there. With 480 frames of 4 bytes,
  // frame 479 gives offset 1916, while frame 480 gives 1920, which equals the data size and
  // returns null. So there is no pointer for "one past the end".
  if (l.frameBytes == 0 || l.isPlanar || !_memory || frame < 0 || !Mul(frame, l.frameBytes, at) ||
      at >= _memory->GetDataSize())
    return nullptr;
  return _memory->GetMemoryPtr() + at;
}

// ---- Positions -------------------------------------------------------------------------------

void AudioBuffer::SetAudioPositionCounter(const SampleCounter& n) {
  // Replaces the counter and keeps the sample rate the position already had.
  _position = AudioPosition(n, _position.GetSampleRate());
}

void AudioBuffer::AddAudioPositionCounter(const SampleCounter& n) {
  _position = _position + n;  // saturates, as every position sum does
}

AudioPosition AudioBuffer::GetEndingAudioPosition() const {
  if (!_format || !_format->IsPcmAudioFormat() || _position.GetSampleRate() == 0)
    return AudioPosition();
  // This is the position of the first frame after the buffer: a start of 1000 with 480 frames ends
  // at 1480, where a following buffer would begin.
  return _position + GetNumPcmSamples();
}

AudioPosition AudioBuffer::GetBufferDuration() const {
  if (!_format || _format->GetSampleFrequency() == 0) return AudioPosition();
  // Uses the format's sample rate, not that of the position, so a duration is available even when
  // the position was never set.
  return AudioPosition(GetNumPcmSamples(), _format->GetSampleFrequency());
}

// ---- Editing ---------------------------------------------------------------------------------

SampleCounter AudioBuffer::DropFrontAudioSamples(SampleCounter n) {
  // Returns the frames that are left, not the number dropped. The position is not advanced here,
  // so a caller that tracks time must add the dropped count with AddAudioPositionCounter.
  const SampleCounter frames = GetNumPcmSamples();
  if (frames == 0) return SampleCounter(0);
  if (n < 0) return frames;  // nothing to drop from a negative count
  if (n >= frames) {
    _memory->SetDataSize(0);
    return SampleCounter(0);
  }
  const Layout l = _Layout();
  const uint64_t drop = uint64_t(n), left = uint64_t(frames) - drop;  // 0 <= n < frames
  // Each channel's kept tail moves to the start its block has at the new length. With 100 stereo
  // frames and 20 dropped, left is 80 and channel 1 moves from sample 120 to sample 80. Going
  // upwards is required, as each target ends before the next channel's kept samples begin.
  if (l.isPlanar && l.channels >= 2) {
    unsigned char* data = _memory->GetMemoryPtr();
    for (unsigned j = 0; j < l.channels; ++j)
      std::memmove(data + j * left * l.bytesPerSample,
                   data + (j * uint64_t(frames) + drop) * l.bytesPerSample, left * l.bytesPerSample);
    _memory->SetDataSize(l.channels * left * l.bytesPerSample);
  } else {
    // Interleaved or single-channel frames leave from the front as one run of bytes: 20 stereo
    // 16-bit frames are 20 x 2 x 2 = 80.
    _memory->PopFront(drop * GetPcmFormatInfo(_format->GetCodecType()).bytes_per_sample *
                      uint64_t{_format->GetNumberOfChannels()});
  }
  return SampleCounter(static_cast<int64_t>(left));
}

void AudioBuffer::ClearAudioChannels(unsigned int mask) {
  const Layout l = _Layout();
  // With no samples there is nothing to silence, and _memory may be null. Length and position stay
  // as they are; only sample values in the masked channels change.
  if (l.frameBytes == 0 || l.channels == 0 || !_memory || _memory->GetDataSize() == 0) return;
  const uint64_t frames = _FramesHeld(l);
  if (l.isPlanar)
    dsp::SilencePlanarSamples(_memory->GetMemoryPtr(), l.bits, l.isFloat, frames, l.channels, mask);
  else
    dsp::SilenceInterleavedSamples(_memory->GetMemoryPtr(), l.bits, l.isFloat, frames, l.channels,
                                   mask);
}

void AudioBuffer::ClearAudioSamples(SampleCounter start, SampleCounter count) {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || l.channels == 0 || !_memory || _memory->GetDataSize() == 0) return;
  // Here a count of zero clears nothing, unlike ApplyGainFade, where zero means the whole buffer
  // length.
  if (start < 0 || count < 0) return;
  const uint64_t frames = _FramesHeld(l);
  const uint64_t first = start;
  if (first >= frames) return;
  // Subtracting first avoids an overflowing start + count. With 100 frames held, start 90 and
  // count 50 become 10 frames.
  const uint64_t n = std::min<uint64_t>(count, frames - first);
  if (n == 0) return;
  unsigned char* data = _memory->GetMemoryPtr();
  if (first == 0 && n == frames) {
    // The whole memory, beyond the data too: every sample it can hold, as one channel.
    const uint64_t samples = _memory->GetMemorySize() / l.bytesPerSample;
    // Treating the memory as a single channel makes the planar and interleaved cases the same.
    dsp::SilenceInterleavedSamplesWithOffset(data, l.bits, l.isFloat, 0, samples, samples, 1);
  } else if (l.isPlanar) {
    dsp::SilencePlanarSamplesWithOffset(data, l.bits, l.isFloat, first, n, frames, l.channels);
  } else {
    dsp::SilenceInterleavedSamplesWithOffset(data, l.bits, l.isFloat, first, n, frames,
                                             l.channels);
  }
}

// Lets a caller write straight into the buffer and returns the address with the usable length in
// bytes. Offset 100 and count 50 with 4-byte frames need 600 bytes and give the address of byte
// 400 with length 200. The data is extended if shorter and not cut if longer. The address holds
// only until the memory is resized or released.
std::pair<unsigned char*, uint32_t> AudioBuffer::GetBufferSpaceForWriting(
    const SampleCounter& offset, const SampleCounter& count) {
  const Layout l = _Layout();
  uint64_t end, need, at, length;
  // The length goes back as 32 bits, so a larger request is refused here, before the data size has
  // changed.
  if (l.frameBytes == 0 || !AddCounts(offset, count, end) || !Mul(end, l.frameBytes, need) ||
      !Mul(count, l.frameBytes, length) || length > std::numeric_limits<uint32_t>::max())
    return {nullptr, 0};
  // Cannot overflow: it is at most need, whose multiplication was checked above.
  at = uint64_t(offset) * l.frameBytes;
  if (!_EnsureMemory()) return {nullptr, 0};
  if (_memory->GetDataSize() < need && !_memory->SetDataSize(need)) return {nullptr, 0};
  return {_memory->GetMemoryPtr() + at, static_cast<uint32_t>(length)};
}

namespace {

// Frames [start, start + count) of every channel times a gain stepping from g0 by step per
// frame; planar blocks (frames long) each get the same gain per frame.
template <class T>
void GainRange(T* data, uint64_t frames, unsigned channels, bool planar, uint64_t start,
               uint64_t count, T g0, T step, bool constant) {
  if (planar) {
    for (unsigned j = 0; j < channels; ++j) {
      T* block = data + j * frames + start;
      // The gain starts again for each block, so that all channels get the same gain at the same
      // frame.
      T g = g0;
      for (uint64_t k = 0; k < count; ++k) {
        block[k] *= g;
        if (!constant) g += step;
      }
    }
    return;
  }
  T g = g0;
  // Interleaved data is indexed in samples, so frame start lies start x channels values in. The
  // gain then advances once per frame, after all its channels were scaled.
  T* p = data + start * channels;
  for (uint64_t k = 0; k < count; ++k) {
    for (unsigned j = 0; j < channels; ++j) p[k * channels + j] *= g;
    if (!constant) g += step;
  }
}

}  // namespace

// Equal start and end gains make the fade below take its constant path, so the range and format
// rules are the same for both.
void AudioBuffer::ApplyGain(double gain, SampleCounter start, SampleCounter count) {
  ApplyGainFade(gain, gain, start, count);
}

// Scales float or double samples in place with a linear gain; other sample types are left
// untouched. The range may hang over either end of the buffer: it is cut to the held frames and
// the gains are recomputed, so the slope stays that of the full fade.
void AudioBuffer::ApplyGainFade(double startGain, double endGain, SampleCounter start,
                                SampleCounter count) {
  const Layout l = _Layout();
  if (!l.isFloat || (l.bits != 32 && l.bits != 64) || count < 0) return;
  const int64_t frames = GetNumPcmSamples();
  // A count of zero becomes the whole buffer length, also when start is not zero; the part past
  // the end is cut off below. It also means c is not zero in the divisions that follow.
  int64_t s = start, c = count == 0 ? frames : int64_t{count}, end;
  if (frames <= 0 || s >= frames || __builtin_add_overflow(s, c, &end) || end < 0) return;
  if (s < 0) {  // the fade began before the buffer
    // Uses the uncut c, so it must come before c is changed. A fade from 0 to 1 with start -50 and
    // count 100 enters the buffer at 0 + 50 x 1 / 100 = 0.5, and its remaining 50 frames run from
    // there to 1.
    startGain = startGain + double(-s) * (endGain - startGain) / double(c);
    c = end;
    s = 0;
  }
  if (end > frames) {  // the fade ends after the buffer
    // With 100 frames held, start 50, count 100 and gains 0 to 1, only 50 frames fit, so the end
    // gain becomes 0 + 1 x 50 / 100 = 0.5. This stays right after the cut above because start gain
    // and length were changed together.
    endGain = startGain + (endGain - startGain) * double(frames - s) / double(c);
    c = frames - s;
  }
  // Catches a range that ends exactly at the buffer's first frame, such as start -100 with count
  // 100, which leaves zero frames.
  if (c <= 0) return;
  unsigned char* data = _memory->GetMemoryPtr();
  const bool planar = l.isPlanar && l.channels > 1;
  if (l.bits == 64) {
    // The step divides by the frame count, so the end gain is the value just after the last frame:
    // four frames from 0 to 1 get 0, 0.25, 0.5 and 0.75. A following fade that starts at 1 joins
    // without repeating a value.
    const bool constant = startGain == endGain;
    GainRange(reinterpret_cast<double*>(data), frames, l.channels, planar, s, c, startGain,
              constant ? 0.0 : (endGain - startGain) / double(c), constant);
  } else {
    // Narrowed before the comparison, so two gains that differ only beyond float precision count
    // as constant.
    const float g0 = static_cast<float>(startGain), g1 = static_cast<float>(endGain);
    const bool constant = g0 == g1;
    GainRange(reinterpret_cast<float*>(data), frames, l.channels, planar, s, c, g0,
              constant ? 0.0f : (g1 - g0) / static_cast<float>(c), constant);
  }
}

// ---- Writing from caller memory --------------------------------------------------------------

unsigned char* AudioBuffer::_PrepareCopyConvertToBuf(CopyConvertInfo& info) {
  // The info works both ways: offset, requested count and flags come in; the frame count and the
  // buffer's sample layout go out. Clearing frames first makes each early return report that
  // nothing may be written.
  info.frames = SampleCounter(0);
  const Layout l = _Layout();  // frame bytes 0 unless valid PCM
  if (l.frameBytes == 0 || info.requested <= 0 || info.offset < 0 || !_EnsureMemory())
    return nullptr;
  // Callers write whole frames one after another from a single address, which does not fit
  // separate channel blocks. A single planar channel has the same layout as interleaved data and
  // passes.
  if (l.channels > 1 && (info.monoOnly || l.isPlanar)) return nullptr;
  uint64_t end, needBytes;
  if (!AddCounts(info.offset, info.requested, end) || !Mul(end, l.frameBytes, needBytes))
    return nullptr;
  uint64_t held = _FramesHeld(l);
  uint64_t n = info.requested;
  if (held < end) {
    const uint64_t oldBytes = _memory->GetDataSize();
    // Example: 100 frames held, offset 80, 50 requested, so end is 130. If growing works, all 50
    // can be written. If it fails, the transfer is cut to what already fits, 100 - 80 = 20.
    if (_memory->SetDataSize(needBytes)) {
      // A mix reads the destination before adding, so new bytes must start as zero. The fill
      // begins at the old end of data, which also covers a gap left by an offset beyond it.
      if (info.zeroFill)
        std::memset(_memory->GetMemoryPtr() + oldBytes, 0, needBytes - oldBytes);
      held = end;
    } else {
      // The max keeps the subtraction from wrapping when the offset lies beyond the held frames:
      // held 100 and offset 120 give 0, and the null return below follows.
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
  return _memory->GetMemoryPtr() + uint64_t(info.offset) * l.frameBytes;
}

// Shared path of the interleaved put and mix methods: check formats, let _PrepareCopyConvertToBuf
// size the buffer and fill info, then run the given dsp call on the destination. The result is the
// prepared frame count or zero. If the dsp call itself fails, the buffer keeps the length it was
// grown to.
template <class Call>
SampleCounter AudioBuffer::_WriteInterleaved(CopyConvertInfo info, unsigned bits, bool isFloat,
                                             bool mix, Call call) {
  // Formats first: a transfer the library would refuse must not grow the buffer.
  if (!IsSupportedSampleFormat(bits, isFloat)) return SampleCounter(0);
  if (mix) {
    const Layout l = _Layout();
    if (!IsMixTarget(l.bits, l.isFloat)) return SampleCounter(0);
  }
  unsigned char* dst = _PrepareCopyConvertToBuf(info);
  if (dst == nullptr) return SampleCounter(0);
  return call(dst, info) ? info.frames : SampleCounter(0);
}

SampleCounter AudioBuffer::PutAudioSamplesToBufferInterleaved(const void* src, unsigned bits,
                                                              bool isFloat, SampleCounter offset,
                                                              SampleCounter count) {
  // The source must have as many channels as the buffer, since only the buffer's count is passed
  // on. A count of zero writes nothing. The lambda uses i.frames, not count, because the prepared
  // number can be smaller.
  return _WriteInterleaved({.offset = offset, .requested = count}, bits, isFloat, false,
                           [&](void* dst, const CopyConvertInfo& i) {
                             return dsp::CopyConvertSamples(dst, i.bits, i.isFloat, src, bits,
                                                            isFloat, i.frames, i.channels);
                           });
}

SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleaved(const void* src, unsigned bits,
                                                              bool isFloat, SampleCounter offset,
                                                              SampleCounter count, double dstGain,
                                                              double srcGain) {
  // Zero fill lets a mix run past the old end: the part that overlaps old data is combined with
  // it, and the rest is combined with zeros.
  return _WriteInterleaved({.offset = offset, .requested = count, .zeroFill = true}, bits,
                           isFloat, true, [&](void* dst, const CopyConvertInfo& i) {
                             return dsp::ConvertAddInterleavedChannels(
                                 dst, i.bits, i.isFloat, src, bits, isFloat, i.frames, i.channels,
                                 dstGain, srcGain);
                           });
}

SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleavedByMask(
    const void* src, unsigned bits, bool isFloat, unsigned mask, SampleCounter offset,
    SampleCounter count, double dstGain, double srcGain) {
  // An unsigned mask offers 32 channel bits, so a buffer with more channels cannot be addressed by
  // it.
  if (GetNumChannels() > 32) return SampleCounter(0);
  return _WriteInterleaved({.offset = offset, .requested = count, .zeroFill = true}, bits,
                           isFloat, true, [&](void* dst, const CopyConvertInfo& i) {
                             return dsp::ConvertAddInterleavedChannelsByMask(
                                 dst, i.bits, i.isFloat, src, bits, isFloat, i.frames, i.channels,
                                 mask, dstGain, srcGain);
                           });
}

SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void* src, unsigned channels,
                                                         unsigned bits, bool isFloat,
                                                         SampleCounter offset,
                                                         SampleCounter count) {
  // The channel count describes the source only; the buffer must have one channel, which monoOnly
  // enforces during preparation. The count passes to the dsp routine, which folds that many
  // channels into each output sample.
  if (channels == 0) return SampleCounter(0);
  return _WriteInterleaved(
      {.offset = offset, .requested = count, .zeroFill = true, .monoOnly = true}, bits, isFloat,
      true, [&](void* dst, const CopyConvertInfo& i) {
        return dsp::MixConvertSamples(dst, i.bits, i.isFloat, src, bits, isFloat, i.frames,
                                      channels);
      });
}

SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void** src, unsigned channels,
                                                         unsigned bits, bool isFloat,
                                                         SampleCounter offset,
                                                         SampleCounter count) {
  // Same as above, except that the source is an array with one pointer per channel instead of one
  // interleaved run.
  if (channels == 0) return SampleCounter(0);
  return _WriteInterleaved(
      {.offset = offset, .requested = count, .zeroFill = true, .monoOnly = true}, bits, isFloat,
      true, [&](void* dst, const CopyConvertInfo& i) {
        return dsp::ConvertMixScatteredChannels(dst, i.bits, i.isFloat, src, bits, isFloat,
                                                i.frames, channels);
      });
}

// Sets the length to exactly this many frames, longer or shorter, without moving planar blocks. It
// suits methods that start over from frame 0. Where existing frames must survive, use
// _GrowToFrames.
bool AudioBuffer::_SetExactFrames(const Layout& l, uint64_t frames) {
  uint64_t bytes;
  return l.frameBytes != 0 && Mul(frames, l.frameBytes, bytes) && _EnsureMemory() &&
         _memory->SetDataSize(bytes);
}

// Makes room for at least need frames and does not shrink. Going through SetDataBufferSize moves
// planar blocks to their new starts, so earlier frames stay in their channels. Callers must have
// ruled out a zero frameBytes.
bool AudioBuffer::_GrowToFrames(const Layout& l, uint64_t need) {
  uint64_t bytes;
  if (!Mul(need, l.frameBytes, bytes)) return false;
  if (_FramesHeld(l) >= need) return true;
  return SetDataBufferSize(bytes, false);
}

SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void* src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned channels, bool srcPlanar) {
  const Layout l = _Layout();
  // Replaces the content from frame 0 on. The resize stands last in the condition, so arguments
  // refused by the earlier tests leave the current length alone. A failed conversion afterwards
  // does not restore it.
  if (l.frameBytes == 0 || frames <= 0 || src == nullptr || channels == 0 ||
      channels != l.channels || !IsSupportedSampleFormat(bits, isFloat) ||
      !_SetExactFrames(l, frames))
    return SampleCounter(0);
  void* dst = _memory->GetMemoryPtr();
  bool ok;
  // When both sides have the same layout, frame count and channel count, samples correspond one to
  // one, even for planar data, so one straight conversion is enough. Only differing layouts need a
  // rearranging routine.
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

SampleCounter AudioBuffer::PutAudioToBuffer(const void* src, unsigned bits, bool isFloat,
                                            SampleCounter srcFrames, unsigned srcChannels,
                                            bool srcPlanar, SampleCounter offset,
                                            SampleCounter srcOffset, SampleCounter count) {
  const Layout l = _Layout();
  // Unlike the copy methods, this keeps frames outside the written range, and both channel counts
  // go to the dsp routine instead of having to match.
  if (l.frameBytes == 0 || l.channels == 0 || offset < 0 || srcOffset < 0 || count < 0 ||
      srcOffset >= srcFrames || !IsSupportedSampleFormat(bits, isFloat))
    return SampleCounter(0);
  const int64_t left = int64_t{srcFrames} - int64_t{srcOffset};  // both >= 0
  // Zero or an excessive count means the rest of the source. With 100 source frames and srcOffset
  // 30, left is 70: count 0 gives 70, count 50 gives 50, and count 90 gives 70.
  const uint64_t n = count != 0 && count < left ? int64_t{count} : left;
  uint64_t need;
  if (!AddCounts(offset, n, need) || !_EnsureMemory() || !_GrowToFrames(l, need))
    return SampleCounter(0);
  // Taken after growing, because the dsp routine receives the frames per channel block as the
  // total, and those may exceed need when the buffer was already longer.
  const uint64_t total = std::max(need, _FramesHeld(l));
  return SampleCounter(static_cast<int64_t>(dsp::CopyConvertAudio(
      _memory->GetMemoryPtr(), l.bits, l.isFloat, offset, total, l.channels,
      Placement(l.isPlanar), src, bits, isFloat, srcOffset, srcFrames, srcChannels,
      Placement(srcPlanar), n)));
}

SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void** src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned channels) {
  const Layout l = _Layout();
  // Takes one source pointer per channel, so src must hold as many pointers as the buffer has
  // channels. As in the overload above, the resize comes last and replaces the old length.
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

// Writes from one source pointer per channel at a frame offset and keeps the other frames. If the
// buffer cannot grow, it writes the part that fits instead of failing, so callers must look at the
// returned count.
SampleCounter AudioBuffer::GatherAudioToBuffer(SampleCounter offset, const void** src,
                                               unsigned bits, bool isFloat,
                                               SampleCounter srcOffset, SampleCounter count) {
  const Layout l = _Layout();
  uint64_t need;
  if (src == nullptr || l.frameBytes == 0 || srcOffset < 0 ||
      !AddCounts(offset, count, need) || !IsSupportedSampleFormat(bits, isFloat))
    return SampleCounter(0);
  uint64_t n = count;
  if (_FramesHeld(l) < need && !_GrowToFrames(l, need)) {
    if (!_memory) return SampleCounter(0);
    const uint64_t held = _FramesHeld(l);
    // With 100 frames held, offset 80 and count 50, a failed growth leaves 20 frames. An offset at
    // or beyond the held frames leaves none.
    n = uint64_t(offset) >= held ? 0 : held - uint64_t(offset);
  }
  // Also protects the lines below from a null _memory: with nothing held and nothing needed,
  // growth is skipped, and the count is then zero.
  if (n == 0) return SampleCounter(0);
  // Read again after growing, since channel j starts at j x held samples. A value from before the
  // growth would address the old block starts.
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

SampleCounter AudioBuffer::SelectAudioChannelsToBuffer(const void* src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned srcChannels, unsigned mask,
                                                       bool srcPlanar) {
  const Layout l = _Layout();
  // The mask refers to the source's channels, and the buffer must have exactly as many channels as
  // it selects: picking two of six needs a stereo buffer. This is checked before the length
  // changes.
  if (l.frameBytes == 0 || src == nullptr || frames <= 0 || srcChannels == 0 || mask == 0 ||
      l.channels != dsp::MaskToNumChannels(srcChannels, mask, nullptr) ||
      !IsSupportedSampleFormat(bits, isFloat) || !_SetExactFrames(l, frames))
    return SampleCounter(0);
  const bool ok = kSelect.Pick(srcPlanar, l.isPlanar)(_memory->GetMemoryPtr(), l.bits, l.isFloat,
                                                      src, frames, srcChannels, mask, bits,
                                                      isFloat);
  return ok ? frames : SampleCounter(0);
}

SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void* src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned srcChannels, unsigned mask,
                                                       bool srcPlanar) {
  const Layout l = _Layout();
  // The reverse of selecting: the mask refers to the buffer's channels, and the source must bring
  // one channel for each of those selected.
  if (l.frameBytes == 0 || src == nullptr || frames <= 0 || srcChannels == 0 || mask == 0 ||
      srcChannels != dsp::MaskToNumChannels(l.channels, mask, nullptr) ||
      !IsSupportedSampleFormat(bits, isFloat) || !_SetExactFrames(l, frames))
    return SampleCounter(0);
  const bool ok = kInsert.Pick(srcPlanar, l.isPlanar)(_memory->GetMemoryPtr(), l.bits, l.isFloat,
                                                      src, frames, l.channels, mask, bits,
                                                      isFloat);
  return ok ? frames : SampleCounter(0);
}

SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void** src, unsigned bits,
                                                       bool isFloat, SampleCounter frames,
                                                       unsigned srcChannels, unsigned mask) {
  const Layout l = _Layout();
  // Same rule as above, with src holding one pointer per source channel and not one per buffer
  // channel.
  if (l.frameBytes == 0 || src == nullptr || frames <= 0 || srcChannels == 0 || mask == 0 ||
      srcChannels != dsp::MaskToNumChannels(l.channels, mask, nullptr) ||
      !IsSupportedSampleFormat(bits, isFloat) || !_SetExactFrames(l, frames))
    return SampleCounter(0);
  void* dst = _memory->GetMemoryPtr();
  bool ok;
  // Equal counts mean the mask selects every buffer channel, so the plain gather serves and the
  // mask is not needed.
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
  // Shared memory is refused because setting this buffer's length would change the source's as
  // well. Channel count and layout must match, as the conversion runs straight through the
  // samples; the sample type may differ.
  if (l.frameBytes == 0 || s.frameBytes == 0 || !src._memory || src._memory == _memory ||
      l.channels != s.channels || l.isPlanar != s.isPlanar)
    return SampleCounter(0);
  const uint64_t frames = src._FramesHeld(s);
  if (!_SetExactFrames(l, frames)) return SampleCounter(0);
  // An empty source empties this buffer and needs no conversion. The return value is then zero,
  // the same as for a refusal.
  const bool ok = frames == 0 ||
                  dsp::CopyConvertSamples(_memory->GetMemoryPtr(), l.bits, l.isFloat,
                                          src._memory->GetMemoryPtr(), s.bits, s.isFloat, frames,
                                          l.channels);
  return ok ? SampleCounter(static_cast<int64_t>(frames)) : SampleCounter(0);
}

SampleCounter AudioBuffer::CopyAudio(const AudioBuffer& src, SampleCounter offset,
                                     SampleCounter srcOffset, SampleCounter count) {
  const Layout l = _Layout(), s = src._Layout();
  // The flexible buffer-to-buffer copy: channel counts, layouts and sample types may all differ,
  // and frames outside the written range are kept. A count of zero takes everything from srcOffset
  // to the end.
  if (l.frameBytes == 0 || s.frameBytes == 0 || !src._memory || src._memory == _memory ||
      offset < 0 || srcOffset < 0 || count < 0)
    return SampleCounter(0);
  const uint64_t srcFrames = src._FramesHeld(s);
  if (uint64_t(srcOffset) >= srcFrames) return SampleCounter(0);
  const uint64_t left = srcFrames - uint64_t(srcOffset);
  const uint64_t n = count != 0 && uint64_t(count) < left ? uint64_t(count) : left;
  uint64_t need;
  if (!AddCounts(offset, n, need) || !_EnsureMemory() || !_GrowToFrames(l, need))
    return SampleCounter(0);
  // Both sides pass their full frame totals, from which planar channel starts follow, along with
  // the offsets into them.
  const uint64_t total = std::max(need, _FramesHeld(l));
  return SampleCounter(static_cast<int64_t>(dsp::CopyConvertAudio(
      _memory->GetMemoryPtr(), l.bits, l.isFloat, offset, total, l.channels,
      Placement(l.isPlanar), src._memory->GetMemoryPtr(), s.bits, s.isFloat, srcOffset,
      srcFrames, s.channels, Placement(s.isPlanar), n)));
}

// Finds the part of another buffer that the methods below read, giving its address and, through n,
// its trimmed length. The address points into the source's own memory. Because shared memory is
// refused, growing this buffer afterwards cannot move it.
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
  // With 100 source frames, srcOffset 90 and count 20, frames becomes 10. A zero count stays zero
  // unless the caller asked for it to mean the rest.
  uint64_t frames = std::min<uint64_t>(count, left);
  if (countZeroMeansAll && count == 0) frames = left;
  n = SampleCounter(static_cast<int64_t>(frames));
  return src._memory->GetMemoryPtr() + uint64_t(srcOffset) * s.frameBytes;
}

SampleCounter AudioBuffer::CopyAudioSamplesFromBufferPartInterleaved(const AudioBuffer& src,
                                                                     SampleCounter srcOffset,
                                                                     SampleCounter offset,
                                                                     SampleCounter count) {
  // The put method gets only an address and a sample type and assumes this buffer's channel count,
  // so the counts have to be equal here.
  if (GetNumChannels() != src.GetNumChannels()) return SampleCounter(0);
  SampleCounter n;
  // Passes false, so a zero count copies nothing; the mixing methods below pass true and take the
  // rest of the source.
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
  // Hands on n and not count: a zero count has become a real number of frames by now, and the
  // interleaved mix would treat zero as nothing to do.
  return MixAudioSamplesToBufferInterleaved(part, s.bits, s.isFloat, offset, n, dstGain, srcGain);
}

SampleCounter AudioBuffer::MixAudioSamplesByMaskFromBufferPartInterleaved(
    const AudioBuffer& src, unsigned mask, SampleCounter srcOffset, SampleCounter offset,
    SampleCounter count, double dstGain, double srcGain) {
  // For a four-channel buffer and a mask that selects two of its channels, the source must be
  // stereo.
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
  // The source may have several channels, which are folded into this single one. Its count
  // s.channels goes along, so the frames are read with the right width.
  if (GetNumChannels() != 1) return SampleCounter(0);
  SampleCounter n;
  const unsigned char* part = _SourcePart(src, srcOffset, count, true, n);
  if (part == nullptr) return SampleCounter(0);
  const Layout s = src._Layout();
  return MixChannelsAndPutToMonoBuffer(static_cast<const void*>(part), s.channels, s.bits,
                                       s.isFloat, offset, n);
}

SampleCounter AudioBuffer::SelectAudioChannelsFrom(const AudioBuffer& src, unsigned mask) {
  const Layout s = src._Layout();
  // The called method sets this buffer's length before reading, so a source on the same memory
  // would be changed under it. All source frames are taken.
  if (s.frameBytes == 0 || !src._memory || src._memory == _memory) return SampleCounter(0);
  return SelectAudioChannelsToBuffer(src._memory->GetMemoryPtr(), s.bits, s.isFloat,
                                     SampleCounter(static_cast<int64_t>(src._FramesHeld(s))),
                                     s.channels, mask, s.isPlanar);
}

SampleCounter AudioBuffer::InsertAudioChannelsFrom(const AudioBuffer& src, unsigned mask) {
  // Reads the whole source, as in the select method above; the mask now names channels of this
  // buffer.
  const Layout s = src._Layout();
  if (s.frameBytes == 0 || !src._memory || src._memory == _memory) return SampleCounter(0);
  return InsertAudioChannelsToBuffer(static_cast<const void*>(src._memory->GetMemoryPtr()), s.bits,
                                     s.isFloat,
                                     SampleCounter(static_cast<int64_t>(src._FramesHeld(s))),
                                     s.channels, mask, s.isPlanar);
}

// ---- Reading into caller memory --------------------------------------------------------------

SampleCounter AudioBuffer::GetAudioFromBuffer(void* dst, unsigned dstBits, bool dstFloat,
                                              SampleCounter dstFrames, unsigned dstChannels,
                                              bool dstPlanar, SampleCounter bufferOffset,
                                              SampleCounter dstOffset,
                                              SampleCounter count) const {
  // Reads the buffer without changing it. The caller describes its memory by total frames and
  // channels, so a part can be placed at dstOffset.
  const Layout l = _Layout();
  if (l.frameBytes == 0 || !_memory || dstOffset < 0 || bufferOffset < 0 || count < 0 ||
      dstOffset >= dstFrames)
    return SampleCounter(0);
  const uint64_t held = _FramesHeld(l);
  if (uint64_t(bufferOffset) >= held) return SampleCounter(0);
  // Zero means the rest from bufferOffset. Other counts are passed on uncut together with both
  // frame totals, and the result is whatever count the dsp routine reports.
  const uint64_t n = count != 0 ? uint64_t(count) : held - uint64_t(bufferOffset);
  return SampleCounter(static_cast<int64_t>(dsp::CopyConvertAudio(
      dst, dstBits, dstFloat, dstOffset, dstFrames, dstChannels, Placement(dstPlanar),
      _memory->GetMemoryPtr(), l.bits, l.isFloat, bufferOffset, held, l.channels,
      Placement(l.isPlanar), n)));
}

// Reading counterpart of _PrepareCopyConvertToBuf: same info fields, but it does not grow or
// create memory, and a request starting at or beyond the held frames gives null.
const unsigned char* AudioBuffer::_PrepareCopyConvertFromBuf(CopyConvertInfo& info) const {
  info.frames = SampleCounter(0);
  const Layout l = _Layout();
  if (l.frameBytes == 0 || !_memory || _memory->GetDataSize() == 0) return nullptr;
  // Planar blocks of two or more channels are not interleaved frames, at any offset.
  if (l.channels > 1 && l.isPlanar) return nullptr;
  const uint64_t held = _FramesHeld(l);
  if (info.offset < 0 || info.requested < 0 || held <= uint64_t(info.offset)) return nullptr;
  uint64_t end;
  // A request past the end is cut to the rest, not refused. With 100 frames held and offset 80,
  // requesting 10 gives 10, while 50 (end 130) and 0 both give 20.
  const bool fits = AddCounts(info.offset, info.requested, end) && end <= held;
  const uint64_t n =
      info.requested != 0 && fits ? uint64_t(info.requested) : held - uint64_t(info.offset);
  info.framesHeld = SampleCounter(static_cast<int64_t>(held));
  info.frames = SampleCounter(static_cast<int64_t>(n));
  info.channels = l.channels;
  info.bits = l.bits;
  info.isFloat = l.isFloat;
  info.isPlanar = l.isPlanar;
  return _memory->GetMemoryPtr() + uint64_t(info.offset) * l.frameBytes;
}

SampleCounter AudioBuffer::GetAudioSamplesFromBufferInterleaved(void* dst, unsigned bits,
                                                                bool isFloat,
                                                                SampleCounter offset,
                                                                SampleCounter count) const {
  CopyConvertInfo info{.offset = offset, .requested = count};
  const unsigned char* src = _PrepareCopyConvertFromBuf(info);
  if (src == nullptr) return SampleCounter(0);
  // The destination gets info.frames frames with the buffer's channel count. No destination size
  // is passed, so the caller must provide room for that.
  const bool ok = dsp::CopyConvertSamples(dst, bits, isFloat, src, info.bits, info.isFloat,
                                          info.frames, info.channels);
  return ok ? info.frames : SampleCounter(0);
}

SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void* dst, unsigned bits, bool isFloat,
                                                       unsigned channels, bool dstPlanar) const {
  const Layout l = _Layout();
  // Copies all held frames. There is no size argument, so ask GetNumPcmSamples first and provide
  // room for that many frames.
  if (l.frameBytes == 0 || !_memory || dst == nullptr || channels == 0 || channels != l.channels)
    return SampleCounter(0);
  const uint64_t held = _FramesHeld(l);
  if (held == 0) return SampleCounter(0);
  const void* src = _memory->GetMemoryPtr();
  bool ok;
  // As in the opposite direction, equal layouts are converted in one run, and only a change
  // between planar and interleaved needs rearranging.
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
  // Here dst holds one pointer per channel, each with room for all held frames; the layout of the
  // buffer decides how the source is read.
  const bool ok =
      l.isPlanar ? dsp::ConvertScatterPlanarChannels(dst, bits, isFloat, 0, src, l.bits,
                                                     l.isFloat, 0, held, channels)
                 : dsp::ConvertScatterInterleavedChannels(dst, bits, isFloat, 0, src, l.bits,
                                                          l.isFloat, 0, held, channels);
  return ok ? SampleCounter(static_cast<int64_t>(held)) : SampleCounter(0);
}

SampleCounter AudioBuffer::ScatterAudioFromBuffer(void** dst, unsigned bits, bool isFloat,
                                                  SampleCounter dstOffset, SampleCounter count,
                                                  SampleCounter bufferOffset) const {
  const Layout l = _Layout();
  if (dst == nullptr || !_memory || l.frameBytes == 0 || dstOffset < 0 || count < 0 ||
      bufferOffset < 0)
    return SampleCounter(0);
  const uint64_t held = _FramesHeld(l);
  if (held == 0 || uint64_t(bufferOffset) >= held) return SampleCounter(0);
  // Cut to what is held after bufferOffset. A count of zero stays zero here and does not mean the
  // rest.
  const uint64_t n = std::min<uint64_t>(count, held - uint64_t(bufferOffset));
  const unsigned char* data = _memory->GetMemoryPtr();
  bool ok = true;
  // A single planar channel is laid out like interleaved data, so it takes this path too and only
  // real channel blocks need the loop.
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

// Common checks of the masked reads. The argument full is the channel count the mask refers to,
// and compact the side with one channel per selected bit. Selecting passes the buffer's count as
// full, inserting passes the destination's. Zero means refused or empty, and a non-zero result
// guarantees that _memory exists.
uint64_t AudioBuffer::_FramesForMaskRead(const Layout& l, const void* dst, unsigned dstChannels,
                                         unsigned full, unsigned compact, unsigned mask) const {
  if (l.frameBytes == 0 || !_memory || dst == nullptr || dstChannels == 0 || mask == 0 ||
      compact != dsp::MaskToNumChannels(full, mask, nullptr))
    return 0;
  return _FramesHeld(l);
}

SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void* dst, unsigned bits, bool isFloat,
                                                         unsigned dstChannels, unsigned mask,
                                                         bool dstPlanar) const {
  const Layout l = _Layout();
  const uint64_t held = _FramesForMaskRead(l, dst, dstChannels, l.channels, dstChannels, mask);
  if (held == 0) return SampleCounter(0);
  // Source and destination trade places compared with SelectAudioChannelsToBuffer, so the buffer's
  // layout comes first in Pick and its sample type last in the call.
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
  // When the counts are equal the mask selects all channels, and the plain scatter does the work.
  // Otherwise dst has fewer pointers than the buffer has channels, one for each selected channel.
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

SampleCounter AudioBuffer::InsertAudioChannelsFromBuffer(void* dst, unsigned bits, bool isFloat,
                                                         unsigned dstChannels, unsigned mask,
                                                         bool dstPlanar) const {
  const Layout l = _Layout();
  // The counts are swapped against the select methods: the mask refers to dstChannels, and the
  // buffer must hold as many channels as it selects.
  const uint64_t held = _FramesForMaskRead(l, dst, dstChannels, dstChannels, l.channels, mask);
  if (held == 0) return SampleCounter(0);
  const bool ok = kInsert.Pick(l.isPlanar, dstPlanar)(dst, bits, isFloat, _memory->GetMemoryPtr(),
                                                      held, dstChannels, mask, l.bits, l.isFloat);
  return ok ? SampleCounter(static_cast<int64_t>(held)) : SampleCounter(0);
}

}  // namespace media
