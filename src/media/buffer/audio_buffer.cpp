// The audio buffer's core: creation, set-up and sizing, queries, positions and editing.
#include "media/buffer/audio_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "dsp/sample_convert_copy.h"
#include "media/buffer/internal/audio_buffer_support.h"

namespace media {

using namespace buffer_support;

// Null before init_module_audio_buffer and again after term_module_audio_buffer.
ObjectPool<AudioBuffer>* _AudioBufferPool = nullptr;

namespace impl {
void init_module_audio_buffer() { _AudioBufferPool = new ObjectPool<AudioBuffer>(); }
void term_module_audio_buffer() {
  delete _AudioBufferPool;
  _AudioBufferPool = nullptr;
}
}  // namespace impl


namespace {
// One allocation for the buffer, its control block and its library guard (released last).
struct GuardedAudioBuffer {
  // Must stay the first member: members are destroyed in reverse order, so the buffer's destructor
  // finishes before the guard lets go.
  impl::LibraryInitTerm guard;
  AudioBuffer buffer;
};
}  // namespace

// The returned pointer refers to the buffer but shares ownership of the whole guarded block, so
// the guard lives exactly as long as the last pointer to the buffer.
AudioBufferPtr AudioBuffer::_New() {
  auto made = std::make_shared<GuardedAudioBuffer>();
  return AudioBufferPtr(std::shared_ptr<AudioBuffer>(made, &made->buffer));
}

// The format was checked by the caller: the set-up of a new buffer is then only its fields.
template <class Step>
AudioBufferPtr AudioBuffer::_SetUp(FormatPtr format, Step step) {
  AudioBufferPtr p = _New();
  // The sample rate has to be read before the next line moves the format away.
  p->_position = AudioPosition(0L, format->GetSampleFrequency());
  p->_format = std::move(format);
  // If the memory object or the caller's step fails, the half-built buffer is dropped here and the
  // caller gets an empty pointer.
  if (!p->_EnsureMemory() || !step(*p)) p = AudioBufferPtr();
  return p;  // one returned object: no extra library guard from a move
}

// ---- Creation ------------------------------------------------------------------------------

AudioBufferPtr AudioBuffer::Allocate() { return _New(); }

// The memory object is shared, not copied: samples written or sizes set through one buffer show in
// the other. Position and format are separate from then on, so changing the format of one can
// leave the two reading the same bytes differently.
AudioBufferPtr AudioBuffer::Allocate(const AudioBuffer& other) {
  AudioBufferPtr p = _New();
  p->_position = other._position;
  p->_format = other._format;
  p->_memory = other._memory;
  return p;
}

AudioBufferPtr AudioBuffer::Allocate(FormatPtr format) {
  if (!IsUsable(format)) return AudioBufferPtr();
  return _SetUp(std::move(format), [](AudioBuffer&) { return true; });
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format) {
  return Allocate(FormatPtr(format.Clone()));
}

AudioBufferPtr AudioBuffer::Allocate(FormatPtr format, const SampleCounter& frames) {
  uint64_t bytes;
  // IsUsablePcm comes first because the frame size is read through the format pointer. The product
  // is checked so that a huge frame count fails instead of wrapping to a small size; 480 frames of
  // 4 bytes give 1920.
  if (!IsUsablePcm(format) || frames < 0 || !Mul(frames, format->GetPcmFrameSize(), bytes))
    return AudioBufferPtr();
  return _SetUp(std::move(format), [bytes](AudioBuffer& b) { return b._memory->SetDataSize(bytes); });
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format, const SampleCounter& frames) {
  return Allocate(FormatPtr(format.Clone()), frames);
}

AudioBufferPtr AudioBuffer::Allocate(FormatPtr format, unsigned long bytes) {
  if (!IsUsable(format)) return AudioBufferPtr();
  // Only PCM sizes are held against the format; for other formats the byte count is taken as
  // given.
  if (format->IsPcmAudioFormat() && CheckDataSizeForPcmFormat(*format, bytes) != 0)
    return AudioBufferPtr();
  return _SetUp(std::move(format), [bytes](AudioBuffer& b) { return b._memory->SetDataSize(bytes); });
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format, unsigned long bytes) {
  return Allocate(FormatPtr(format.Clone()), bytes);
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(FormatPtr format, void* memory,
                                                    unsigned long memoryBytes,
                                                    unsigned long dataBytes) {
  // Zero means the memory is already full of data: 4096 bytes of memory with 0 data bytes gives a
  // data size of 4096. To start empty, set the data size to 0 afterwards.
  if (dataBytes == 0) dataBytes = memoryBytes;
  // Data beyond the caller's memory would be read and written past its end.
  if (memoryBytes == 0 || memory == nullptr || dataBytes > memoryBytes || !IsUsable(format))
    return AudioBufferPtr();
  if (format->IsPcmAudioFormat() && CheckDataSizeForPcmFormat(*format, memoryBytes) != 0)
    return AudioBufferPtr();
  // The buffer works directly in the caller's memory, which therefore has to outlive it and
  // anything sharing its memory object.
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
  // As with bytes, 0 frames means the full capacity. A frame count above the capacity is not
  // caught here but by the byte comparison in the overload called at the end.
  const int64_t dataFrames = frames == 0 ? int64_t{capacity} : int64_t{frames};
  if (capacity <= 0 || dataFrames < 0 || !IsUsablePcm(format)) return AudioBufferPtr();
  const PcmFormatInfo& info = GetPcmFormatInfo(format->GetCodecType());
  // The caller states the sample type of its memory, and a format that disagrees is refused before
  // any byte is interpreted.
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
  // On failure the previous format stays, but the position is cleared and the data emptied, so old
  // samples are not mistaken for new ones.
  if (!IsUsable(format)) {
    _position = AudioPosition();
    if (_memory) _memory->SetDataSize(0);
    return false;
  }
  // The bytes in memory are not touched: without a sizing overload, existing data is from now on
  // read in the new format. The rate below comes from _format because the parameter has been moved
  // from.
  _format = std::move(format);
  if (!_EnsureMemory()) return false;
  _position = AudioPosition(0L, _format->GetSampleFrequency());
  return true;
}

bool AudioBuffer::SetupAudioBuffer(FormatPtr format, unsigned long bytes) {
  // The format must be in place first, since SetDataBufferSize consults it to decide whether
  // channel blocks have to move.
  return SetupAudioBuffer(std::move(format)) && SetDataBufferSize(bytes, false);
}

bool AudioBuffer::SetupAudioBuffer(FormatPtr format, const SampleCounter& frames) {
  if (!SetupAudioBuffer(std::move(format))) return false;
  // A non-PCM format returns false here, although it has already been installed.
  return _format->IsPcmAudioFormat() && SetPcmSampleSize(frames, false);
}

// Creates the memory object on first use and turns a failed allocation of it into false, so
// callers need no exception handling for this step.
bool AudioBuffer::_EnsureMemory() {
  if (_memory) return true;
  try {
    _memory = std::make_shared<AlignedMemoryBuffer>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Resizes the data while keeping each channel's samples together. Interleaved data just gains or
// loses bytes at the end, but planar channels lie one after another, so their starts depend on the
// frame count. Growing 16-bit planar stereo from 4 to 8 frames (16 to 32 bytes) moves the second
// channel from byte 8 to byte 16.
bool AudioBuffer::SetDataBufferSize(unsigned long bytes, bool exact) {
  if (!_memory) {
    if (!_EnsureMemory()) return false;
    return _memory->SetMemorySize(bytes, exact) && _memory->SetDataSize(bytes);
  }
  // Without a usable format there are no channel blocks to keep, so the bytes are resized as they
  // are.
  if (!IsUsable(_format)) return _memory->SetMemorySize(bytes, exact) && _memory->SetDataSize(bytes);
  // Taken before any resizing, because the old block positions are worked out from it and an exact
  // shrink may cut the data size.
  const uint64_t old = _memory->GetDataSize();
  // A single planar channel starts at 0 whatever the size, so it needs no moves.
  const bool planar = _format->IsPcmPlanarAudioFormat() && _format->GetNumberOfChannels() > 1;
  if (planar && bytes < old && exact && !_memory->IsMemoryAttached()) {
    // Build the smaller blocks in new memory, so a failed allocation leaves everything as it was.
    AlignedMemoryBuffer smaller;
    if (!smaller.SetMemorySize(bytes, true) || !smaller.SetDataSize(bytes)) return false;
    const Layout l = _Layout();
    // Whole frames only; a partial frame at the end is ignored. Going from 8 to 4 frames of 16-bit
    // stereo, oldBlock is 16 and newBlock 8, so channel 1 is copied from byte 16 to byte 8.
    const uint64_t oldBlock = l.bytesPerSample * (old / l.frameBytes);
    const uint64_t newBlock = l.bytesPerSample * (bytes / l.frameBytes);
    // With a new size of 0 there is no memory to copy into, hence the test on newBlock.
    for (unsigned j = 0; j < l.channels && newBlock > 0; ++j)
      std::memcpy(smaller.GetMemoryPtr() + j * newBlock, _memory->GetMemoryPtr() + j * oldBlock,
                  newBlock);
    // The swap happens inside the existing memory object, so buffers sharing it follow. The old
    // block is freed when the local goes out of scope, which invalidates sample pointers fetched
    // earlier.
    _memory->SwapBuffersMemory(smaller);
    return true;
  }
  if (planar && bytes < old) {
    if (!_memory->SetMemorySize(bytes, exact)) return false;  // attached: checks, moves nothing
    _RelocatePLanarPcmData(old, bytes);
    return _memory->SetDataSize(bytes);
  }
  // Memory first: moving the blocks apart writes beyond the old end of the data.
  if (!_memory->SetMemorySize(bytes, exact)) return false;
  // The frames gained at the end of each channel are not silenced here and may hold leftovers of
  // the old layout, so the caller has to fill them.
  if (planar && old > 0 && old < bytes) _RelocatePLanarPcmData(old, bytes);
  return _memory->SetDataSize(bytes);
}

bool AudioBuffer::SetPcmSampleSize(SampleCounter frames, bool exact) {
  uint64_t bytes;
  if (!_IsValidPcm() || frames < 0 || !Mul(frames, _format->GetPcmFrameSize(), bytes))
    return false;
  return SetDataBufferSize(bytes, exact);
}

// Moves planar blocks in place between the spacings of two data sizes. The memory must already, or
// still, hold the larger of the two. Channel 0 stays where it is.
void AudioBuffer::_RelocatePLanarPcmData(uint64_t oldBytes, uint64_t newBytes) {
  const Layout l = _Layout();
  if (!_memory || _memory->GetMemoryPtr() == nullptr || l.channels < 2 || l.frameBytes == 0)
    return;
  unsigned char* data = _memory->GetMemoryPtr();
  const uint64_t oldBlock = l.bytesPerSample * (oldBytes / l.frameBytes);
  const uint64_t newBlock = l.bytesPerSample * (newBytes / l.frameBytes);
  // Shrinking goes from the first channel up, so each block lands on space that has already been
  // read.
  if (newBlock < oldBlock) {
    for (unsigned j = 1; j < l.channels; ++j)
      std::memmove(data + j * newBlock, data + j * oldBlock, newBlock);
  } else {
    // Growing must go from the last channel down. With three channels and blocks going from 8 to
    // 12 bytes, channel 2 moves from 16 to 24, then channel 1 from 8 to 12. The other way round,
    // channel 1 would fill bytes 12 to 19 and destroy the start of channel 2. Source and target
    // can overlap, hence memmove.
    for (unsigned j = l.channels - 1; j >= 1; --j)
      std::memmove(data + j * newBlock, data + j * oldBlock, oldBlock);
  }
}

// Sets the size only: unlike SetPcmSampleSize it leaves planar blocks at their old offsets, so it
// suits callers that write every channel afterwards.
bool AudioBuffer::_SetExactFrames(const Layout& l, uint64_t frames) {
  uint64_t bytes;
  return l.frameBytes != 0 && Mul(frames, l.frameBytes, bytes) && _EnsureMemory() &&
         _memory->SetDataSize(bytes);
}

bool AudioBuffer::_GrowToFrames(const Layout& l, uint64_t need) {
  uint64_t bytes;
  if (!Mul(need, l.frameBytes, bytes)) return false;
  // Returning early keeps a longer buffer whole; SetDataBufferSize would cut it down to the needed
  // size.
  if (_FramesHeld(l) >= need) return true;
  return SetDataBufferSize(bytes, false);
}


// Keeps the allocated memory for reuse, where CleanupAudioBuffer gives it up as well. The data
// size is held in the memory object, so buffers sharing it are emptied too.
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
  // The exact flag is what makes size 0 free owned memory; without it the capacity would stay. The
  // memory object itself remains for later use.
  if (_memory) _memory->SetMemorySize(0, true);
}

// ---- Queries ---------------------------------------------------------------------------------

AudioBuffer::Layout AudioBuffer::_Layout() const {
  Layout l;
  // An untouched Layout tells callers that the format is not usable PCM; they test frameBytes for
  // 0.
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

uint64_t AudioBuffer::_FramesHeld(const Layout& l) const {
  // Rounds down to whole frames: 10 bytes of 4-byte frames count as 2.
  return l.frameBytes == 0 || !_memory ? 0 : _memory->GetDataSize() / l.frameBytes;
}

bool AudioBuffer::IsValidAudioBuffer() const { return _position.IsValid() && IsUsable(_format); }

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

SampleCounter AudioBuffer::GetNumPcmSamples() const {
  // A result of 0 can mean no format, a compressed format or no memory as well as no data.
  if (!_format || !_format->IsPcmAudioFormat() || !_memory) return SampleCounter(0);
  const uint64_t frameBytes = _format->GetPcmFrameSize();
  if (frameBytes == 0) return SampleCounter(0);
  return SampleCounter(static_cast<int64_t>(_memory->GetDataSize() / frameBytes));
}

unsigned char* AudioBuffer::GetSampleMemoryPtrByOffset(const SampleCounter& frame) const {
  const Layout l = _Layout();
  uint64_t at;
  // A planar frame is spread over the channel blocks, so no single address would describe it. The
  // offset must also lie inside the data: with 4 frames of 4 bytes, frame 3 is at 12 and frame 4
  // gives null.
  if (l.frameBytes == 0 || l.isPlanar || !_memory || frame < 0 || !Mul(frame, l.frameBytes, at) ||
      at >= _memory->GetDataSize())
    return nullptr;
  return _memory->GetMemoryPtr() + at;
}

// ---- Positions -------------------------------------------------------------------------------

void AudioBuffer::SetAudioPositionCounter(const SampleCounter& n) {
  _position = AudioPosition(n, _position.GetSampleRate());
}

void AudioBuffer::AddAudioPositionCounter(const SampleCounter& n) {
  _position = _position + n;  // saturates, as every position sum does
}

AudioPosition AudioBuffer::GetEndingAudioPosition() const {
  if (!_format || !_format->IsPcmAudioFormat() || _position.GetSampleRate() == 0)
    return AudioPosition();
  // The end is exclusive, the position of the first frame after the buffer: 1000 plus 480 frames
  // gives 1480.
  return _position + GetNumPcmSamples();
}

AudioPosition AudioBuffer::GetBufferDuration() const {
  if (!_format || _format->GetSampleFrequency() == 0) return AudioPosition();
  // A compressed buffer has no PCM frame count, so its duration comes out as 0 at the format's
  // rate.
  return AudioPosition(GetNumPcmSamples(), _format->GetSampleFrequency());
}

// ---- Editing ---------------------------------------------------------------------------------

SampleCounter AudioBuffer::DropFrontAudioSamples(SampleCounter n) {
  const SampleCounter frames = GetNumPcmSamples();
  // Past this point the format and memory are known to exist, since either one missing would have
  // counted as 0 frames.
  if (frames == 0) return SampleCounter(0);
  if (n < 0) return frames;  // nothing to drop from a negative count
  if (n >= frames) {
    _memory->SetDataSize(0);
    return SampleCounter(0);
  }
  const Layout l = _Layout();
  // The result is the number of frames left. The position is not advanced here, so a caller
  // tracking time has to add the dropped frames itself.
  const uint64_t drop = uint64_t(n), left = uint64_t(frames) - drop;  // 0 <= n < frames
  if (l.isPlanar && l.channels >= 2) {
    unsigned char* data = _memory->GetMemoryPtr();
    // Each channel loses its own first frames and the blocks close up. Dropping 2 of 5 frames
    // leaves 3, so channel 1 is read from sample 5 + 2 = 7 and lands at sample 3. Ascending order
    // keeps later channels intact.
    for (unsigned j = 0; j < l.channels; ++j)
      std::memmove(data + j * left * l.bytesPerSample,
                   data + (j * uint64_t(frames) + drop) * l.bytesPerSample, left * l.bytesPerSample);
    _memory->SetDataSize(l.channels * left * l.bytesPerSample);
  } else {
    // Interleaved frames lie together, so one cut at the front is enough: 2 frames of 16-bit
    // stereo are 2 * 2 * 2 = 8 bytes.
    _memory->PopFront(drop * GetPcmFormatInfo(_format->GetCodecType()).bytes_per_sample *
                      uint64_t{_format->GetNumberOfChannels()});
  }
  return SampleCounter(static_cast<int64_t>(left));
}

void AudioBuffer::ClearAudioChannels(unsigned int mask) {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || l.channels == 0 || !_memory || _memory->GetDataSize() == 0) return;
  const uint64_t frames = _FramesHeld(l);
  // The sample type goes along because silence is not zero bytes in every format: unsigned 8-bit
  // samples rest at 128.
  if (l.isPlanar)
    dsp::SilencePlanarSamples(_memory->GetMemoryPtr(), l.bits, l.isFloat, frames, l.channels, mask);
  else
    dsp::SilenceInterleavedSamples(_memory->GetMemoryPtr(), l.bits, l.isFloat, frames, l.channels,
                                   mask);
}

void AudioBuffer::ClearAudioSamples(SampleCounter start, SampleCounter count) {
  const Layout l = _Layout();
  if (l.frameBytes == 0 || l.channels == 0 || !_memory || _memory->GetDataSize() == 0) return;
  if (start < 0 || count < 0) return;
  const uint64_t frames = _FramesHeld(l);
  const uint64_t first = start;
  if (first >= frames) return;
  // Limited against the frames left rather than through start + count, which could overflow. In
  // 100 frames, start 90 and count 50 clear 10. A count of 0 clears nothing, unlike in
  // ApplyGainFade.
  const uint64_t n = std::min<uint64_t>(count, frames - first);
  if (n == 0) return;
  unsigned char* data = _memory->GetMemoryPtr();
  if (first == 0 && n == frames) {
    // The whole memory, beyond the data too: every sample it can hold, as one channel.
    const uint64_t samples = _memory->GetMemorySize() / l.bytesPerSample;
    // Every sample gets the same silent value, so the channel layout does not matter.
    dsp::SilenceInterleavedSamplesWithOffset(data, l.bits, l.isFloat, 0, samples, samples, 1);
  } else if (l.isPlanar) {
    dsp::SilencePlanarSamplesWithOffset(data, l.bits, l.isFloat, first, n, frames, l.channels);
  } else {
    dsp::SilenceInterleavedSamplesWithOffset(data, l.bits, l.isFloat, first, n, frames,
                                             l.channels);
  }
}

std::pair<unsigned char*, uint32_t> AudioBuffer::GetBufferSpaceForWriting(
    const SampleCounter& offset, const SampleCounter& count) {
  const Layout l = _Layout();
  uint64_t end, need, at, length;
  // The length is returned in 32 bits, so a larger request fails instead of being truncated.
  // Offset 100 and count 50 with 4-byte frames give need 600, at 400 and length 200.
  if (l.frameBytes == 0 || !AddCounts(offset, count, end) || !Mul(end, l.frameBytes, need) ||
      !Mul(count, l.frameBytes, length) || length > std::numeric_limits<uint32_t>::max())
    return {nullptr, 0};
  at = uint64_t(offset) * l.frameBytes;
  if (!_EnsureMemory()) return {nullptr, 0};
  // Grows only; data beyond the requested range is kept. The pointer is fetched afterwards because
  // growth can move the block.
  if (_memory->GetDataSize() < need && !_memory->SetDataSize(need)) return {nullptr, 0};
  return {_memory->GetMemoryPtr() + at, static_cast<uint32_t>(length)};
}

namespace {

// Frames [start, start + count) of every channel times the gain g0 + k * step of frame k, each
// sample through scale(sample index, gain); planar blocks (frames long) each get the same gain
// per frame. Each frame's gain comes from its index, never from a running sum: summing a float
// step drifts by thousandths over a long ramp, and the same ramp cut into other buffer sizes
// would then give other samples.
template <class Scale>
void GainFrames(uint64_t frames, unsigned channels, bool planar, uint64_t start, uint64_t count, double g0, double step,
                Scale scale) {
  // The sample index depends on the layout: for frame 2 of channel 1 in 8 stereo frames it is 8 +
  // 2 = 10 here and 2 * 2 + 1 = 5 when interleaved.
  if (planar) {
    for (unsigned j = 0; j < channels; ++j)
      for (uint64_t k = 0; k < count; ++k) scale(j * frames + start + k, g0 + double(k) * step);
    return;
  }
  for (uint64_t k = 0; k < count; ++k) {
    const double g = g0 + double(k) * step;
    for (unsigned j = 0; j < channels; ++j) scale((start + k) * channels + j, g);
  }
}

// Integer samples as signed values: 8-bit ones around their midpoint 128, 24-bit ones packed.
template <class T>
struct IntegerSample {
  static constexpr double kLow = double(std::numeric_limits<T>::min());
  static constexpr double kHigh = double(std::numeric_limits<T>::max());
  static double Load(const T& v) { return double(v); }
  // The cast truncates and is undefined outside the type's range, so the value must arrive rounded
  // and clamped, as GainRange does.
  static void Store(T& v, double x) { v = static_cast<T>(x); }
};
template <>
struct IntegerSample<uint8_t> {
  static constexpr double kLow = -128, kHigh = 127;
  // Scaling the raw byte would shift the signal: silence is 128, and halving that gives 64. Around
  // the midpoint it is 0 and stays 0.
  static double Load(const uint8_t& v) { return double(int(v) - 128); }
  static void Store(uint8_t& v, double x) { v = static_cast<uint8_t>(int(x) + 128); }
};
template <>
struct IntegerSample<Sample24> {
  static constexpr double kLow = -8388608, kHigh = 8388607;
  static double Load(const Sample24& v) {
    const int32_t x = int32_t(uint32_t(v.bytes[0]) | uint32_t(v.bytes[1]) << 8 | uint32_t(v.bytes[2]) << 16);
    // Sign extension from 24 bits: the bytes FF FF FF read as 16777215, and subtracting 16777216
    // gives -1.
    return double(x >= 0x800000 ? x - 0x1000000 : x);
  }
  static void Store(Sample24& v, double x) {
    // Goes through int32_t because converting a negative double straight to an unsigned type is
    // undefined. For -1 the low three bytes are FF each.
    const uint32_t bits = uint32_t(int32_t(x));
    v = Sample24{{uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16)}};
  }
};

template <class T>
void GainRange(unsigned char* data, uint64_t frames, unsigned channels, bool planar, uint64_t start, uint64_t count,
               double g0, double step) {
  T* samples = reinterpret_cast<T*>(data);
  // Floating-point samples are not clamped, so a gain above 1 may push them beyond full scale.
  if constexpr (std::is_floating_point_v<T>) {
    GainFrames(frames, channels, planar, start, count, g0, step,
               [samples](uint64_t i, double g) { samples[i] *= static_cast<T>(g); });
  } else {
    // The product is rounded to the nearest value and held inside the type's range.
    using S = IntegerSample<T>;
    GainFrames(frames, channels, planar, start, count, g0, step, [samples](uint64_t i, double g) {
      // A 16-bit sample of 30000 at gain 2 becomes 60000 and is held at 32767 instead of wrapping
      // to a negative value.
      S::Store(samples[i], std::clamp(std::nearbyint(S::Load(samples[i]) * g), S::kLow, S::kHigh));
    });
  }
}

}  // namespace

// A constant gain is a fade with equal ends, so its range rules are those of ApplyGainFade,
// including a count of 0 standing for the buffer's frame count.
void AudioBuffer::ApplyGain(double gain, SampleCounter start, SampleCounter count) {
  ApplyGainFade(gain, gain, start, count);
}

void AudioBuffer::ApplyGainFade(double startGain, double endGain, SampleCounter start,
                                SampleCounter count) {
  const Layout l = _Layout();
  const dsp::SampleFormat type = dsp::ResolveSampleFormat(l.bits, l.isFloat);
  // Integer samples in the other byte order would be scaled as garbage.
  if (type == dsp::SampleFormat::Unsupported || !_IsValidPcm() || count < 0 ||
      (!l.isFloat && GetPcmFormatInfo(GetAudioCodecType()).is_msb_first))
    return;
  const int64_t frames = GetNumPcmSamples();
  int64_t s = start, c = count == 0 ? frames : int64_t{count}, end;
  // Leaves when the range starts after the data, ends before it or has no representable end. A
  // negative start is allowed, so one long fade can be applied buffer by buffer.
  if (frames <= 0 || s >= frames || __builtin_add_overflow(s, c, &end) || end < 0) return;
  if (s < 0) {  // the fade began before the buffer
    // Advances the start gain to what the ramp has reached at frame 0. A fade from 0 to 1 over 400
    // frames starting at -100 enters at 0.25 with 300 frames left, so the slope stays 1/400. The
    // old count is needed here, so it is replaced only afterwards.
    startGain = startGain + double(-s) * (endGain - startGain) / double(c);
    c = end;
    s = 0;
  }
  if (end > frames) {  // the fade ends after the buffer
    // Cuts the ramp where the data ends: 0 to 1 over 960 frames in a 480-frame buffer stops at
    // 0.5. It works from the start gain and count as already trimmed above, so a fade overlapping
    // both ends keeps its slope too.
    endGain = startGain + (endGain - startGain) * double(frames - s) / double(c);
    c = frames - s;
  }
  // A fade that ends exactly at frame 0 arrives here with nothing left; returning also keeps the
  // division below from a zero count.
  if (c <= 0) return;
  unsigned char* data = _memory->GetMemoryPtr();
  const bool planar = l.isPlanar && l.channels > 1;
  // Divided by the count, not count - 1, so the end gain belongs to the frame after the range: 0
  // to 1 over 4 frames applies 0, 0.25, 0.5 and 0.75. A following buffer can start at 1 without
  // repeating a step.
  const double step = startGain == endGain ? 0.0 : (endGain - startGain) / double(c);
  auto apply = [&]<class T>() { GainRange<T>(data, frames, l.channels, planar, s, c, startGain, step); };
  switch (type) {
    case dsp::SampleFormat::UInt8: return apply.operator()<uint8_t>();
    case dsp::SampleFormat::Int16: return apply.operator()<int16_t>();
    case dsp::SampleFormat::Int24: return apply.operator()<Sample24>();
    case dsp::SampleFormat::Int32: return apply.operator()<int32_t>();
    case dsp::SampleFormat::Float32: return apply.operator()<float>();
    case dsp::SampleFormat::Float64: return apply.operator()<double>();
    case dsp::SampleFormat::Unsupported: return;
  }
}

}  // namespace media
