// audio_resampler.h
//
// Sample-rate conversion of interleaved PCM through soxr. The resampled output waits in a byte
// queue from which the caller takes whole output frames.
//
//   auto rs = dsp::CreateAudioResamplerSoX();
//   rs->SetPcmInFormat(48000, 2, 16, false);
//   rs->SetPcmOutFormat(44100, 2, 16, false);
//   if (rs->Start(0, false, 2.0)) {
//     rs->Put(block, frames);
//     if (rs->GetAvailableOutputSamples() >= n) { copy(rs->GetPtrToOutSamples(n)); rs->DropSamples(n); }
//   }
//
// Accepted sample formats: float 32/64 and integer 16/32 bits. The formats are read when Start
// builds the soxr resampler; until the next Start every operation keeps using the formats the
// resampler was built with, whatever the setters did in between.
// One thread at a time; soxr runs single-threaded.
#pragma once

#include <soxr.h>

#include <cstdint>
#include <memory>

#include "base/memory_buffer.h"

namespace dsp {

class IAudioResampler {
 public:
  virtual ~IAudioResampler() = default;
  // Back to the construction defaults; the delay, variable-rate flag and ratios are kept.
  virtual void Reset() = 0;
  // Rate in Hz, channel count (0 keeps the stored one), bits, float flag; false for a refused
  // format, which leaves that side 32-bit integer (rate and channel count are taken all the same).
  virtual bool SetPcmInFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) = 0;
  virtual bool SetPcmOutFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) = 0;
  // Builds the resampler: false for unequal channel counts, a rate of 0 or a soxr failure.
  virtual bool Start(unsigned long prerollFrames, bool variableRate, double maxRatio) = 0;
  // Output frames of delay as soxr reported them at the last successful Start.
  virtual int64_t GetDelay() = 0;
  // False, changing nothing, without a resampler, after Flush, or for null data with frames.
  virtual bool Put(void const* data, unsigned long frames) = 0;
  virtual void PutZeros(unsigned long frames) = 0;
  // Drains what soxr still holds into room already reserved; the queue never grows here.
  // Ends the signal: Put refuses input until Clear or Start.
  virtual bool Flush() = 0;
  virtual unsigned long GetAvailableOutputSamples() const = 0;
  virtual bool Get(unsigned char* dst, unsigned long frames) = 0;
  // The oldest waiting frame, or null when fewer than frames wait; valid until the queue changes.
  virtual unsigned char* GetPtrToOutSamples(unsigned long frames) = 0;
  // Removes frames; asked for more than wait, empties the queue and returns false.
  virtual bool DropSamples(unsigned long frames) = 0;
  // Same set-up, fresh signal.
  virtual void Clear() = 0;
  // Input rate over output rate; applied only in variable-rate mode. Always true.
  virtual bool SetIoRatio(double ratio, unsigned long slewFrames) = 0;
};

std::shared_ptr<IAudioResampler> CreateAudioResamplerSoX();

class AudioResamplerSoX : public IAudioResampler {
 public:
  AudioResamplerSoX() = default;
  ~AudioResamplerSoX() override;
  AudioResamplerSoX(const AudioResamplerSoX&) = delete;
  AudioResamplerSoX& operator=(const AudioResamplerSoX&) = delete;

  void Reset() override;
  bool SetPcmInFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) override;
  bool SetPcmOutFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) override;
  bool Start(unsigned long prerollFrames, bool variableRate, double maxRatio) override;
  int64_t GetDelay() override;
  bool Put(void const* data, unsigned long frames) override;
  void PutZeros(unsigned long frames) override;
  bool Flush() override;
  unsigned long GetAvailableOutputSamples() const override;
  bool Get(unsigned char* dst, unsigned long frames) override;
  unsigned char* GetPtrToOutSamples(unsigned long frames) override;
  bool DropSamples(unsigned long frames) override;
  void Clear() override;
  bool SetIoRatio(double ratio, unsigned long slewFrames) override;

 private:
  friend class AudioResamplerSoXTestPeer;

  // What the soxr resampler was built with; all zero while there is none.
  struct Built {
    double inRate = 0, outRate = 0;
    uint64_t inFrame = 0, outFrame = 0;  // bytes
    uint64_t channels = 0;
  };

  void _DeleteResampler();
  unsigned long _WaitingFrames() const;
  uint64_t _Slack() const;
  void _RemoveFront(uint64_t bytes);

  soxr_t _soxr = nullptr;
  unsigned _inSampleSize = 4;
  unsigned _outSampleSize = 4;
  unsigned _inType = SOXR_INT32_I;
  unsigned _outType = SOXR_INT32_I;
  double _inRate = 0;
  double _outRate = 0;
  unsigned _inChannels = 0;
  unsigned _outChannels = 0;
  double _delay = 0;
  soxr_io_spec_t _ioSpec{};
  soxr_quality_spec_t _qualitySpec{};
  soxr_runtime_spec_t _runtimeSpec{};
  MemoryBuffer _queue;
  bool _variableRate = false;
  double _maxRatio = 2.0;
  double _ioRatio = 1.0;
  Built _built;
  bool _drained = false;  // Flush reached soxr: no more input until Clear or Start
};

}  // namespace dsp
