// sample_bytes.h
//
// Test helpers: samples as raw bytes of a run-time format, and destination buffers with guard
// bytes on both sides so that a test sees every byte written outside the region it expects.
//
//   dsp::testing::GuardedBuffer dst(64);
//   ... write into dst.data() ...
//   EXPECT_TRUE(dst.GuardsIntact());
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/sample_types.h"

namespace dsp::testing {

struct Format {
  unsigned bits;
  bool isFloat;
};

inline constexpr Format kFormats[] = {{8, false},  {16, false}, {24, false},
                                      {32, false}, {32, true},  {64, true}};
// Formats the table rejects, on either side of any call.
inline constexpr Format kUnsupportedFormats[] = {{64, false}, {8, true},  {16, true},
                                                 {24, true},  {12, false}, {0, false}};

inline std::size_t SampleSize(Format f) { return f.bits / 8; }

// Encodes v as one sample: integer formats take v as the stored value (the raw byte for 8-bit).
inline void EncodeSample(Format f, double v, unsigned char* out) {
  switch (ResolveSampleFormat(f.bits, f.isFloat)) {
    case SampleFormat::UInt8: out[0] = static_cast<unsigned char>(static_cast<int>(v)); break;
    case SampleFormat::Int16: {
      const auto x = static_cast<std::int16_t>(v);
      std::memcpy(out, &x, 2);
      break;
    }
    case SampleFormat::Int24: {
      const auto x = static_cast<std::int32_t>(v);
      out[0] = static_cast<unsigned char>(x);
      out[1] = static_cast<unsigned char>(x >> 8);
      out[2] = static_cast<unsigned char>(x >> 16);
      break;
    }
    case SampleFormat::Int32: {
      const auto x = static_cast<std::int32_t>(v);
      std::memcpy(out, &x, 4);
      break;
    }
    case SampleFormat::Float32: {
      const auto x = static_cast<float>(v);
      std::memcpy(out, &x, 4);
      break;
    }
    case SampleFormat::Float64: std::memcpy(out, &v, 8); break;
    case SampleFormat::Unsupported: break;
  }
}

// The stored value of one sample, as EncodeSample takes it.
inline double DecodeSample(Format f, const unsigned char* in) {
  switch (ResolveSampleFormat(f.bits, f.isFloat)) {
    case SampleFormat::UInt8: return in[0];
    case SampleFormat::Int16: {
      std::int16_t x;
      std::memcpy(&x, in, 2);
      return x;
    }
    case SampleFormat::Int24: {
      const std::uint32_t u = in[0] << 8 | in[1] << 16 | static_cast<std::uint32_t>(in[2]) << 24;
      return static_cast<std::int32_t>(u) >> 8;
    }
    case SampleFormat::Int32: {
      std::int32_t x;
      std::memcpy(&x, in, 4);
      return x;
    }
    case SampleFormat::Float32: {
      float x;
      std::memcpy(&x, in, 4);
      return x;
    }
    case SampleFormat::Float64: {
      double x;
      std::memcpy(&x, in, 8);
      return x;
    }
    case SampleFormat::Unsupported: break;
  }
  return 0;
}

// A byte buffer with guard bytes before and after the usable region; `data()` may start at an
// odd address on purpose (packed 24-bit samples have no alignment).
class GuardedBuffer {
 public:
  static constexpr std::size_t kGuard = 64;
  static constexpr unsigned char kGuardByte = 0xA5;

  explicit GuardedBuffer(std::size_t size, unsigned char fill = 0x5A, std::size_t misalign = 0)
      : _size(size), _lead(kGuard + misalign), _bytes(size + _lead + kGuard, kGuardByte) {
    std::memset(_bytes.data() + _lead, fill, size);
  }

  unsigned char* data() { return _bytes.data() + _lead; }
  const unsigned char* data() const { return _bytes.data() + _lead; }
  std::size_t size() const { return _size; }

  bool GuardsIntact() const {
    for (std::size_t i = 0; i < _lead; ++i)
      if (_bytes[i] != kGuardByte) return false;
    for (std::size_t i = _lead + _size; i < _bytes.size(); ++i)
      if (_bytes[i] != kGuardByte) return false;
    return true;
  }

 private:
  std::size_t _size;
  std::size_t _lead;
  std::vector<unsigned char> _bytes;
};

}  // namespace dsp::testing
