#include "dsp/audio_resampler.h"

#include <cstring>
#include <new>

#include "dsp/sample_types.h"

namespace dsp {
namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr unsigned long kZeroBlockBytes = 4096;
// soxr 0.1.3 in variable-rate mode reads up to 8 bytes per channel past the output room it is
// given when that room runs short (seen under valgrind; a crash at a page end when fuzzing):
// twice that is reserved behind the room and never offered to soxr.
constexpr uint64_t kVariableRateSlackPerChannel = 16;

// The soxr interleaved type of a sample format of the library's table; false for the two that
// soxr has no type for (unsigned 8-bit, packed 24-bit) and for unsupported ones.
bool SoxrType(unsigned bits, bool isFloat, unsigned* type) {
  switch (ResolveSampleFormat(bits, isFloat)) {
    case SampleFormat::Float32: *type = SOXR_FLOAT32_I; return true;
    case SampleFormat::Float64: *type = SOXR_FLOAT64_I; return true;
    case SampleFormat::Int16: *type = SOXR_INT16_I; return true;
    case SampleFormat::Int32: *type = SOXR_INT32_I; return true;
    default: return false;
  }
}

// Truncates a non-negative estimate; false when it does not fit 64 bits (or is NaN).
bool ToFrameCount(double estimate, uint64_t* frames) {
  if (!(estimate < kTwoTo64)) return false;
  *frames = estimate > 0 ? static_cast<uint64_t>(estimate) : 0;
  return true;
}

}  // namespace

std::shared_ptr<IAudioResampler> CreateAudioResamplerSoX() {
  return std::make_shared<AudioResamplerSoX>();
}

AudioResamplerSoX::~AudioResamplerSoX() { _DeleteResampler(); }

void AudioResamplerSoX::_DeleteResampler() {
  if (_soxr != nullptr) soxr_delete(_soxr);
  _soxr = nullptr;
  _drained = false;
  _built = Built{};
}

void AudioResamplerSoX::Reset() {
  _DeleteResampler();
  _inSampleSize = _outSampleSize = 4;
  _inType = _outType = SOXR_INT32_I;
  _inRate = _outRate = 0;
  _inChannels = _outChannels = 0;
  _queue.SetDataSize(0);
}

static bool SetSide(unsigned rate, unsigned channels, unsigned bits, bool isFloat, unsigned* size,
                    unsigned* type, double* storedRate, unsigned* storedChannels) {
  *size = 4;
  *type = SOXR_INT32_I;
  const bool accepted = SoxrType(bits, isFloat, type);
  if (accepted) *size = bits / 8;
  if (channels != 0) *storedChannels = channels;
  *storedRate = rate;
  return accepted;
}

bool AudioResamplerSoX::SetPcmInFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) {
  return SetSide(rate, channels, bits, isFloat, &_inSampleSize, &_inType, &_inRate, &_inChannels);
}

bool AudioResamplerSoX::SetPcmOutFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) {
  return SetSide(rate, channels, bits, isFloat, &_outSampleSize, &_outType, &_outRate, &_outChannels);
}

bool AudioResamplerSoX::Start(unsigned long prerollFrames, bool variableRate, double maxRatio) {
  if (_inChannels == 0) _inChannels = 2;
  if (_outChannels == 0) _outChannels = 2;
  _queue.SetDataSize(0);
  if (_inChannels != _outChannels) return false;
  _DeleteResampler();
  _variableRate = variableRate;
  _maxRatio = maxRatio;
  _ioSpec = soxr_io_spec(static_cast<soxr_datatype_t>(_inType), static_cast<soxr_datatype_t>(_outType));
  _qualitySpec = soxr_quality_spec(SOXR_HQ, variableRate ? SOXR_VR : 0);
  _runtimeSpec = soxr_runtime_spec(1);
  // soxr accepts rates of 0 and then fails inside soxr_process; Put would divide by zero.
  if (!(_inRate > 0 && _outRate > 0)) return false;
  soxr_error_t error = nullptr;
  _soxr = soxr_create(_inRate, _outRate, _inChannels, &error, &_ioSpec, &_qualitySpec, &_runtimeSpec);
  if (_soxr == nullptr) return false;
  _built = Built{_inRate, _outRate, uint64_t{_inChannels} * _inSampleSize,
                 uint64_t{_inChannels} * _outSampleSize, _inChannels};
  if (_variableRate) SetIoRatio(_ioRatio, 0);
  _delay = soxr_delay(_soxr);
  PutZeros(prerollFrames);
  return true;
}

int64_t AudioResamplerSoX::GetDelay() { return static_cast<int64_t>(_delay); }

bool AudioResamplerSoX::Put(void const* data, unsigned long frames) {
  if (frames == 0) return true;
  // soxr 0.1.3 crashes on input after it was drained: the signal has ended until Clear/Start.
  // A null block would be such a drain (soxr reads it as the end of input), so it is refused.
  if (_soxr == nullptr || _drained || data == nullptr) return false;
  uint64_t estimate = 0;
  if (!ToFrameCount(static_cast<double>(frames) * _built.outRate / _built.inRate + 1.0, &estimate)) return false;
  if (_variableRate && !ToFrameCount(static_cast<double>(estimate) * _maxRatio, &estimate)) return false;
  uint64_t reserve = 0, bytes = 0, needed = 0, total = 0;
  const uint64_t waiting = _queue.DataSize(), slack = _Slack();
  if (__builtin_add_overflow(estimate, estimate / 16 + 16, &reserve) ||
      __builtin_mul_overflow(reserve, _built.outFrame, &bytes) ||
      __builtin_add_overflow(bytes, slack, &needed) || __builtin_add_overflow(waiting, needed, &total))
    return false;
  if (_queue.Capacity() - waiting < needed) {
    try {
      _queue.EnsureFreeSpace(needed);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  _queue.SetDataSize(total - slack);

  auto* in = static_cast<const unsigned char*>(data);
  unsigned char* out = _queue.Data() + waiting;
  uint64_t left = frames, room = reserve, produced = 0;
  bool ok = true;
  while (left > 0) {
    size_t consumed = 0, made = 0;
    const soxr_error_t error = soxr_process(_soxr, in, left, &consumed, out, room, &made);
    // A pass that takes and gives nothing would repeat for ever (variable rate, room full).
    if (error != nullptr || consumed > left || made > room || (consumed == 0 && made == 0)) {
      ok = false;
      break;
    }
    in += consumed * _built.inFrame;
    out += made * _built.outFrame;
    left -= consumed;
    room -= made;
    produced += made;
  }
  _queue.SetDataSize(waiting + produced * _built.outFrame);
  return ok;
}

void AudioResamplerSoX::PutZeros(unsigned long frames) {
  if (frames == 0 || _built.inFrame == 0) return;
  const unsigned long chunk = kZeroBlockBytes / _built.inFrame;
  if (chunk == 0) return;  // a frame above 4096 bytes: nothing is fed
  static const unsigned char zeros[kZeroBlockBytes] = {};
  for (unsigned long i = frames / chunk; i > 0; --i) Put(zeros, chunk);
  if (frames % chunk != 0) Put(zeros, frames % chunk);
}

bool AudioResamplerSoX::Flush() {
  const uint64_t frame = _built.outFrame;
  const uint64_t waiting = _queue.DataSize();
  const uint64_t free = _queue.Capacity() - waiting, slack = _Slack();
  const uint64_t spare = free > slack ? free - slack : 0;
  if (frame == 0 || spare < frame) return true;
  if (_soxr == nullptr) return false;
  const uint64_t room = spare / frame;
  _queue.SetDataSize(waiting + spare);
  _drained = true;
  size_t made = 0;
  const soxr_error_t error = soxr_process(_soxr, nullptr, 0, nullptr, _queue.Data() + waiting, room, &made);
  if (error != nullptr || made > room) {
    _queue.SetDataSize(waiting);
    return false;
  }
  _queue.SetDataSize(waiting + made * frame);
  return true;
}

uint64_t AudioResamplerSoX::_Slack() const {
  return _variableRate ? kVariableRateSlackPerChannel * _built.channels : 0;
}

unsigned long AudioResamplerSoX::_WaitingFrames() const {
  return _built.outFrame == 0 ? 0 : _queue.DataSize() / _built.outFrame;
}

unsigned long AudioResamplerSoX::GetAvailableOutputSamples() const { return _WaitingFrames(); }

void AudioResamplerSoX::_RemoveFront(uint64_t bytes) {
  const uint64_t rest = _queue.DataSize() - bytes;
  if (rest != 0) std::memmove(_queue.Data(), _queue.Data() + bytes, rest);
  _queue.SetDataSize(rest);
}

bool AudioResamplerSoX::Get(unsigned char* dst, unsigned long frames) {
  if (_WaitingFrames() < frames || _queue.DataSize() == 0) return false;
  const uint64_t bytes = frames * _built.outFrame;
  if (bytes != 0) std::memcpy(dst, _queue.Data(), bytes);
  _RemoveFront(bytes);
  return true;
}

unsigned char* AudioResamplerSoX::GetPtrToOutSamples(unsigned long frames) {
  if (_WaitingFrames() < frames || _queue.DataSize() == 0) return nullptr;
  return _queue.Data();
}

bool AudioResamplerSoX::DropSamples(unsigned long frames) {
  const unsigned long waiting = _WaitingFrames();
  if (waiting <= frames) {
    _queue.SetDataSize(0);
    return waiting == frames;
  }
  _RemoveFront(frames * _built.outFrame);
  return true;
}

void AudioResamplerSoX::Clear() {
  if (_soxr != nullptr) soxr_clear(_soxr);
  _drained = false;
  _queue.SetDataSize(0);
}

bool AudioResamplerSoX::SetIoRatio(double ratio, unsigned long slewFrames) {
  _ioRatio = ratio;
  if (_variableRate && _soxr != nullptr) soxr_set_io_ratio(_soxr, ratio, slewFrames);
  return true;
}

}  // namespace dsp
