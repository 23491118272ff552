// audio_buffer.h
//
// One block of audio handed between media sources: PCM samples (interleaved or planar) or the
// bytes of a compressed frame, with the format that describes them and the position of the
// first frame. Decoders fill it, the processing chain converts, mixes and cuts it, encoders
// read it. All counts and offsets are in sample frames; every per-sample loop is a call of the
// sample-processing library, the buffer only checks, sizes and picks the call.
//
//   auto block = media::AudioBuffer::Allocate(format, media::SampleCounter(960));
//   block->PutAudioSamplesToBufferInterleaved(pcm16, media::SampleCounter(0), media::SampleCounter(960));
//   block->GetAudioSamplesFromBufferInterleaved(floats, media::SampleCounter(0), media::SampleCounter(0));
//
// No locks: one thread uses a buffer at a time; handles may cross threads. Failures are
// results (empty handle, false, 0 frames); the buffer logs nothing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "diag/usage_counters.h"
#include "dsp/sample_types.h"
#include "media/buffer/aligned_memory_buffer.h"
#include "media/buffer/object_pool.h"
#include "media/format/audio_format.h"
#include "media/format/audio_position.h"
#include "media/format/video_position.h"

namespace media {

class AudioBuffer;

extern ObjectPool<AudioBuffer>* _AudioBufferPool;

class AudioBufferPtr : public pool_shared_ptr<AudioBuffer> {
 public:
  AudioBufferPtr() : pool_shared_ptr(nullptr, &_AudioBufferPool) {}
  explicit AudioBufferPtr(AudioBuffer* buffer) : pool_shared_ptr(buffer, &_AudioBufferPool) {}

 private:
  friend class AudioBuffer;
  explicit AudioBufferPtr(std::shared_ptr<AudioBuffer>&& made) : pool_shared_ptr(std::move(made)) {}
};

// The run-time sample format (bits, float flag) of a typed caller array: the sample library's.
template <dsp::SampleType T>
using SampleFormatOf = dsp::SampleTraits<T>;

class AudioBuffer {
 public:
  using FormatPtr = std::shared_ptr<const AudioFormat>;

  AudioBuffer() : _counter("AudioBuffer") {}
  virtual ~AudioBuffer() = default;

  // ---- Creation; the empty handle on failure. The AudioFormat& forms clone the format.
  static AudioBufferPtr Allocate();
  // Shares other's format and memory object: writes through one are seen through the other.
  static AudioBufferPtr Allocate(const AudioBuffer& other);
  static AudioBufferPtr Allocate(FormatPtr format);
  static AudioBufferPtr Allocate(const AudioFormat& format);
  static AudioBufferPtr Allocate(FormatPtr format, const SampleCounter& frames);
  static AudioBufferPtr Allocate(const AudioFormat& format, const SampleCounter& frames);
  static AudioBufferPtr Allocate(FormatPtr format, unsigned long bytes);
  static AudioBufferPtr Allocate(const AudioFormat& format, unsigned long bytes);
  // The caller's memory stays the caller's; dataBytes 0 means memoryBytes.
  static AudioBufferPtr AllocateAndAttachMemory(FormatPtr format, void* memory,
                                                unsigned long memoryBytes, unsigned long dataBytes);
  static AudioBufferPtr AllocateAndAttachMemory(const AudioFormat& format, void* memory,
                                                unsigned long memoryBytes, unsigned long dataBytes);
  static AudioBufferPtr AllocateAndAttachMemory(FormatPtr format, void* memory, unsigned int bits,
                                                bool isFloat, const SampleCounter& capacity,
                                                const SampleCounter& frames);
  static AudioBufferPtr AllocateAndAttachMemory(const AudioFormat& format, void* memory,
                                                unsigned int bits, bool isFloat,
                                                const SampleCounter& capacity,
                                                const SampleCounter& frames);
  template <class T>
  static AudioBufferPtr AllocateAndAttachMemory(FormatPtr format, T* memory,
                                                const SampleCounter& capacity,
                                                const SampleCounter& frames) {
    return AllocateAndAttachMemory(std::move(format), static_cast<void*>(memory),
                                   SampleFormatOf<T>::bits, SampleFormatOf<T>::isFloat, capacity,
                                   frames);
  }
  template <class T>
  static AudioBufferPtr AllocateAndAttachMemory(const AudioFormat& format, T* memory,
                                                const SampleCounter& capacity,
                                                const SampleCounter& frames) {
    return AllocateAndAttachMemory(FormatPtr(format.Clone()), memory, capacity, frames);
  }

  // ---- Set-up, sizing, release.
  bool SetupAudioBuffer(FormatPtr format);
  bool SetupAudioBuffer(FormatPtr format, unsigned long bytes);
  bool SetupAudioBuffer(FormatPtr format, const SampleCounter& frames);
  // Planar channel blocks move with the data size; exact also reduces the memory.
  bool SetDataBufferSize(unsigned long bytes, bool exact);
  bool SetPcmSampleSize(SampleCounter frames, bool exact);
  void ResetAudioBuffer();
  void CleanupAudioBuffer();
  void ReleaseDataBuffer();

  // ---- Queries.
  FormatPtr GetAudioFormatPtr() const { return _format; }
  std::shared_ptr<AlignedMemoryBuffer> GetBufferPtr() const { return _memory; }
  unsigned char* GetMemoryPtr() const { return _memory ? _memory->GetMemoryPtr() : nullptr; }
  uint64_t GetDataSize() const { return _memory ? _memory->GetDataSize() : 0; }
  uint64_t GetMemorySize() const { return _memory ? _memory->GetMemorySize() : 0; }
  bool IsValidAudioBuffer() const;
  bool IsPcmAudioBuffer() const;
  bool IsCompressedAudioBuffer() const;
  AudioCodecType GetAudioCodecType() const;
  unsigned GetNumChannels() const;
  unsigned GetSampleFrequency() const;
  SampleCounter GetNumPcmSamples() const;
  unsigned char* GetSampleMemoryPtrByOffset(const SampleCounter& frame) const;

  // ---- Positions.
  const AudioPosition& GetAudioPosition() const { return _position; }
  double GetAudioPositionSeconds() const { return _position.GetSeconds(); }
  int64_t GetAudioPositionMillisecs() const { return _position.GetMillisecs(); }
  int64_t GetAudioPositionMicrosecs() const { return _position.GetMicrosecs(); }
  SampleCounter GetAudioPositionCounter() const { return _position.GetSampleCounter(); }
  void SetAudioPositionCounter(const SampleCounter& n);
  void AddAudioPositionCounter(const SampleCounter& n);
  bool SetAudioPosition(const AudioPosition& pos) { return _position.Set(pos); }
  bool SetAudioPosition(const VideoPosition& pos) { return _position.Set(pos); }
  bool SetAudioPosition(double seconds) { return _position.SetSeconds(seconds); }
  void AddAudioPosition(const AudioPosition& pos) { _position += pos; }
  void AddAudioPosition(const VideoPosition& pos) { _position += pos; }
  void AddAudioPosition(double seconds) { _position.AddSeconds(seconds); }
  AudioPosition GetEndingAudioPosition() const;
  AudioPosition GetBufferDuration() const;

  // ---- Editing. Negative counts and offsets are refused before anything changes.
  SampleCounter DropFrontAudioSamples(SampleCounter n);
  // Silence (zero bytes, 0x80 for unsigned 8-bit samples) into the masked channels.
  void ClearAudioChannels(unsigned int mask);
  // Silence into frames [start, start + count) of every channel.
  void ClearAudioSamples(SampleCounter start, SampleCounter count);
  // The write window of frames [offset, offset + count) as interleaved frames; (null, 0) when
  // it cannot be made or its byte length does not fit 32 bits.
  std::pair<unsigned char*, uint32_t> GetBufferSpaceForWriting(const SampleCounter& offset,
                                                               const SampleCounter& count);
  // Every PCM type, integer samples rounded to the nearest and saturating (not the MSB-first
  // integer types); planar buffers get the same gain per frame in every channel block.
  void ApplyGain(double gain, SampleCounter start, SampleCounter count);
  void ApplyGainFade(double startGain, double endGain, SampleCounter start, SampleCounter count);

  // ---- Writing from caller memory (results in frames, 0 when nothing was transferred).
  SampleCounter PutAudioSamplesToBufferInterleaved(const void* src, unsigned bits, bool isFloat,
                                                   SampleCounter offset, SampleCounter count);
  SampleCounter MixAudioSamplesToBufferInterleaved(const void* src, unsigned bits, bool isFloat,
                                                   SampleCounter offset, SampleCounter count,
                                                   double dstGain, double srcGain);
  SampleCounter MixAudioSamplesToBufferInterleavedByMask(const void* src, unsigned bits,
                                                         bool isFloat, unsigned mask,
                                                         SampleCounter offset, SampleCounter count,
                                                         double dstGain, double srcGain);
  // The average of the frame's channels.
  SampleCounter MixChannelsAndPutToMonoBuffer(const void* src, unsigned channels, unsigned bits,
                                              bool isFloat, SampleCounter offset,
                                              SampleCounter count);
  // The plain sum of the channels.
  SampleCounter MixChannelsAndPutToMonoBuffer(const void** src, unsigned channels, unsigned bits,
                                              bool isFloat, SampleCounter offset,
                                              SampleCounter count);
  SampleCounter CopyAudioFromMemoryToBuffer(const void* src, unsigned bits, bool isFloat,
                                            SampleCounter frames, unsigned channels,
                                            bool srcPlanar);
  SampleCounter PutAudioToBuffer(const void* src, unsigned bits, bool isFloat,
                                 SampleCounter srcFrames, unsigned srcChannels, bool srcPlanar,
                                 SampleCounter offset, SampleCounter srcOffset,
                                 SampleCounter count);
  // One pointer per channel; replaces the data.
  SampleCounter CopyAudioFromMemoryToBuffer(const void** src, unsigned bits, bool isFloat,
                                            SampleCounter frames, unsigned channels);
  // Channel j's frames from srcOffset into frames [offset, offset + n) of channel j.
  SampleCounter GatherAudioToBuffer(SampleCounter offset, const void** src, unsigned bits,
                                    bool isFloat, SampleCounter srcOffset, SampleCounter count);
  // The masked channels of src, ascending, become this buffer's channels.
  SampleCounter SelectAudioChannelsToBuffer(const void* src, unsigned bits, bool isFloat,
                                            SampleCounter frames, unsigned srcChannels,
                                            unsigned mask, bool srcPlanar);
  // src's channels go, in order, into this buffer's masked channels; the others are not written.
  SampleCounter InsertAudioChannelsToBuffer(const void* src, unsigned bits, bool isFloat,
                                            SampleCounter frames, unsigned srcChannels,
                                            unsigned mask, bool srcPlanar);
  SampleCounter InsertAudioChannelsToBuffer(const void** src, unsigned bits, bool isFloat,
                                            SampleCounter frames, unsigned srcChannels,
                                            unsigned mask);

  // ---- Writing from another buffer (not changed; must not share this buffer's memory).
  SampleCounter CopyAudioSamplesFrom(const AudioBuffer& src);
  SampleCounter CopyAudio(const AudioBuffer& src, SampleCounter offset, SampleCounter srcOffset,
                          SampleCounter count);
  SampleCounter CopyAudioSamplesFromBufferPartInterleaved(const AudioBuffer& src,
                                                          SampleCounter srcOffset,
                                                          SampleCounter offset,
                                                          SampleCounter count);
  SampleCounter MixAudioSamplesFromBufferPartInterleaved(const AudioBuffer& src,
                                                         SampleCounter srcOffset,
                                                         SampleCounter offset, SampleCounter count,
                                                         double dstGain, double srcGain);
  SampleCounter MixAudioSamplesByMaskFromBufferPartInterleaved(const AudioBuffer& src,
                                                               unsigned mask,
                                                               SampleCounter srcOffset,
                                                               SampleCounter offset,
                                                               SampleCounter count,
                                                               double dstGain, double srcGain);
  SampleCounter MixChannelsFromBufferPartAndPutToMonoBuffer(const AudioBuffer& src,
                                                            SampleCounter srcOffset,
                                                            SampleCounter offset,
                                                            SampleCounter count);
  SampleCounter SelectAudioChannelsFrom(const AudioBuffer& src, unsigned mask);
  SampleCounter InsertAudioChannelsFrom(const AudioBuffer& src, unsigned mask);

  // ---- Reading into caller memory (the buffer does not change).
  SampleCounter GetAudioFromBuffer(void* dst, unsigned dstBits, bool dstFloat,
                                   SampleCounter dstFrames, unsigned dstChannels, bool dstPlanar,
                                   SampleCounter bufferOffset, SampleCounter dstOffset,
                                   SampleCounter count) const;
  SampleCounter GetAudioSamplesFromBufferInterleaved(void* dst, unsigned bits, bool isFloat,
                                                     SampleCounter offset,
                                                     SampleCounter count) const;
  SampleCounter CopyAudioFromBufferToMemory(void* dst, unsigned bits, bool isFloat,
                                            unsigned channels, bool dstPlanar) const;
  SampleCounter CopyAudioFromBufferToMemory(void** dst, unsigned bits, bool isFloat,
                                            unsigned channels) const;
  // Channel j's frames [bufferOffset, bufferOffset + n) into dst[j] from dstOffset on.
  SampleCounter ScatterAudioFromBuffer(void** dst, unsigned bits, bool isFloat,
                                       SampleCounter dstOffset, SampleCounter count,
                                       SampleCounter bufferOffset) const;
  SampleCounter SelectAudioChannelsFromBuffer(void* dst, unsigned bits, bool isFloat,
                                              unsigned dstChannels, unsigned mask,
                                              bool dstPlanar) const;
  SampleCounter SelectAudioChannelsFromBuffer(void** dst, unsigned bits, bool isFloat,
                                              unsigned dstChannels, unsigned mask) const;
  SampleCounter InsertAudioChannelsFromBuffer(void* dst, unsigned bits, bool isFloat,
                                              unsigned dstChannels, unsigned mask,
                                              bool dstPlanar) const;

  // ---- Typed forms: the caller side's (bits, float flag) comes from T.
  template <class T>
  SampleCounter PutAudioSamplesToBufferInterleaved(const T* src, SampleCounter offset,
                                                   SampleCounter count) {
    return PutAudioSamplesToBufferInterleaved(src, Bits<T>(), Float<T>(), offset, count);
  }
  template <class T>
  SampleCounter MixAudioSamplesToBufferInterleaved(const T* src, SampleCounter offset,
                                                   SampleCounter count, double dstGain,
                                                   double srcGain) {
    return MixAudioSamplesToBufferInterleaved(src, Bits<T>(), Float<T>(), offset, count, dstGain,
                                              srcGain);
  }
  template <class T>
  SampleCounter MixAudioSamplesToBufferInterleavedByMask(const T* src, unsigned mask,
                                                         SampleCounter offset, SampleCounter count,
                                                         double dstGain, double srcGain) {
    return MixAudioSamplesToBufferInterleavedByMask(src, Bits<T>(), Float<T>(), mask, offset,
                                                    count, dstGain, srcGain);
  }
  template <class T>
  SampleCounter MixChannelsAndPutToMonoBuffer(const T* src, unsigned channels,
                                              SampleCounter offset, SampleCounter count) {
    return MixChannelsAndPutToMonoBuffer(static_cast<const void*>(src), channels, Bits<T>(),
                                         Float<T>(), offset, count);
  }
  template <class T>
  SampleCounter MixChannelsAndPutToMonoBuffer(const T** src, unsigned channels,
                                              SampleCounter offset, SampleCounter count) {
    return MixChannelsAndPutToMonoBuffer(reinterpret_cast<const void**>(src), channels, Bits<T>(),
                                         Float<T>(), offset, count);
  }
  template <class T>
    requires std::is_floating_point_v<T>
  SampleCounter CopyAudioFromMemoryToBuffer(const T* src, SampleCounter frames, unsigned channels,
                                            bool srcPlanar) {
    return CopyAudioFromMemoryToBuffer(src, Bits<T>(), Float<T>(), frames, channels, srcPlanar);
  }
  template <class T>
  SampleCounter PutAudioToBuffer(const T* src, SampleCounter srcFrames, unsigned srcChannels,
                                 bool srcPlanar, SampleCounter offset, SampleCounter srcOffset,
                                 SampleCounter count) {
    return PutAudioToBuffer(src, Bits<T>(), Float<T>(), srcFrames, srcChannels, srcPlanar, offset,
                            srcOffset, count);
  }
  template <class T>
  SampleCounter CopyAudioFromMemoryToBuffer(const T** src, SampleCounter frames,
                                            unsigned channels) {
    return CopyAudioFromMemoryToBuffer(reinterpret_cast<const void**>(src), Bits<T>(), Float<T>(),
                                       frames, channels);
  }
  template <class T>
  SampleCounter SelectAudioChannelsToBuffer(const T* src, SampleCounter frames,
                                            unsigned srcChannels, unsigned mask, bool srcPlanar) {
    return SelectAudioChannelsToBuffer(src, Bits<T>(), Float<T>(), frames, srcChannels, mask,
                                       srcPlanar);
  }
  template <class T>
  SampleCounter InsertAudioChannelsToBuffer(const T* src, SampleCounter frames,
                                            unsigned srcChannels, unsigned mask, bool srcPlanar) {
    return InsertAudioChannelsToBuffer(static_cast<const void*>(src), Bits<T>(), Float<T>(),
                                       frames, srcChannels, mask, srcPlanar);
  }
  template <class T>
  SampleCounter InsertAudioChannelsToBuffer(const T** src, SampleCounter frames,
                                            unsigned srcChannels, unsigned mask) {
    return InsertAudioChannelsToBuffer(reinterpret_cast<const void**>(src), Bits<T>(), Float<T>(),
                                       frames, srcChannels, mask);
  }
  template <class T>
  SampleCounter CopyAudioFromBufferToMemory(T** dst, unsigned channels) const {
    return CopyAudioFromBufferToMemory(reinterpret_cast<void**>(dst), Bits<T>(), Float<T>(),
                                       channels);
  }
  template <class T>
  SampleCounter SelectAudioChannelsFromBuffer(T* dst, unsigned dstChannels, unsigned mask,
                                              bool dstPlanar) const {
    return SelectAudioChannelsFromBuffer(static_cast<void*>(dst), Bits<T>(), Float<T>(),
                                         dstChannels, mask, dstPlanar);
  }
  template <class T>
  SampleCounter SelectAudioChannelsFromBuffer(T** dst, unsigned dstChannels, unsigned mask) const {
    return SelectAudioChannelsFromBuffer(reinterpret_cast<void**>(dst), Bits<T>(), Float<T>(),
                                         dstChannels, mask);
  }
  template <class T>
  SampleCounter InsertAudioChannelsFromBuffer(T* dst, unsigned dstChannels, unsigned mask,
                                              bool dstPlanar) const {
    return InsertAudioChannelsFromBuffer(static_cast<void*>(dst), Bits<T>(), Float<T>(),
                                         dstChannels, mask, dstPlanar);
  }
  template <class T>
  SampleCounter GetAudioFromBuffer(T* dst, SampleCounter dstFrames, unsigned dstChannels,
                                   bool dstPlanar, SampleCounter bufferOffset,
                                   SampleCounter dstOffset, SampleCounter count) const {
    return GetAudioFromBuffer(dst, Bits<T>(), Float<T>(), dstFrames, dstChannels, dstPlanar,
                              bufferOffset, dstOffset, count);
  }
  template <class T>
  SampleCounter GetAudioSamplesFromBufferInterleaved(T* dst, SampleCounter offset,
                                                     SampleCounter count) const {
    return GetAudioSamplesFromBufferInterleaved(dst, Bits<T>(), Float<T>(), offset, count);
  }
  template <class T>
    requires std::is_floating_point_v<T>
  SampleCounter CopyAudioFromBufferToMemory(T* dst, unsigned channels, bool dstPlanar) const {
    return CopyAudioFromBufferToMemory(dst, Bits<T>(), Float<T>(), channels, dstPlanar);
  }

 private:
  template <class T>
  static constexpr unsigned Bits() { return SampleFormatOf<T>::bits; }
  template <class T>
  static constexpr bool Float() { return SampleFormatOf<T>::isFloat; }

  // How an offset-and-count transfer on interleaved data was prepared.
  struct CopyConvertInfo {
    SampleCounter offset{};
    SampleCounter requested{};
    bool zeroFill = false;
    bool monoOnly = false;
    SampleCounter framesHeld{};
    SampleCounter frames{};
    unsigned channels = 0;
    unsigned bits = 0;
    bool isFloat = false;
    bool isPlanar = false;
  };
  // The PCM layout of the buffer; frameBytes 0 when the format is not valid PCM.
  struct Layout {
    unsigned channels = 0;
    unsigned bits = 0;
    unsigned bytesPerSample = 0;
    bool isFloat = false;
    bool isPlanar = false;
    uint64_t frameBytes = 0;
  };

  // A new buffer (object and control block in one allocation).
  static AudioBufferPtr _New();
  // A new buffer set up with a usable format, then `step`; the empty handle when either fails.
  template <class Step>
  static AudioBufferPtr _SetUp(FormatPtr format, Step step);
  Layout _Layout() const;
  bool _IsValidPcm() const;
  uint64_t _FramesHeld(const Layout& l) const;
  // Frames held when a masked read can run (`compact` channels selected from `full`), else 0.
  uint64_t _FramesForMaskRead(const Layout& l, const void* dst, unsigned dstChannels,
                              unsigned full, unsigned compact, unsigned mask) const;
  // Destination of an interleaved put/mix/down-mix, or null (info.frames 0).
  unsigned char* _PrepareCopyConvertToBuf(CopyConvertInfo& info);
  // A put, mix or down-mix: checks the formats, prepares the window, runs `call` on it.
  template <class Call>
  SampleCounter _WriteInterleaved(CopyConvertInfo info, unsigned bits, bool isFloat, bool mix,
                                  Call call);
  const unsigned char* _PrepareCopyConvertFromBuf(CopyConvertInfo& info) const;
  void _RelocatePLanarPcmData(uint64_t oldBytes, uint64_t newBytes);
  bool _EnsureMemory();
  // Grows the data to `need` frames (never shrinks); false when that fails.
  bool _GrowToFrames(const Layout& l, uint64_t need);
  // Sets the data to exactly `frames` frames for a replacing writer.
  bool _SetExactFrames(const Layout& l, uint64_t frames);
  // Where a part of another buffer starts when read as interleaved frames; null when refused.
  const unsigned char* _SourcePart(const AudioBuffer& src, SampleCounter srcOffset,
                                   SampleCounter count, bool countZeroMeansAll,
                                   SampleCounter& n) const;

  AudioPosition _position;
  FormatPtr _format;
  std::shared_ptr<AlignedMemoryBuffer> _memory;
  cmn::UsageCounter<AudioBuffer> _counter;
};

namespace impl {
void init_module_audio_buffer();
void term_module_audio_buffer();
}  // namespace impl

}  // namespace media
