// mpeg_encoders.h
//
// The two codec bindings behind MPEG::Encoder, visible to the encoder's own source and tests
// (which replace the library's parameter check to see a refusal).
#pragma once

#include <lame/lame.h>
#include <twolame.h>

#include <algorithm>
#include <climits>
#include <type_traits>
#include <vector>

#include "media/mpeg/mpeg_encoder.h"

namespace MPEG::impl {

// An output rate of 0 means the stream keeps its input rate: 44100 in and 0 out gives 44100.
inline uint32_t EffectiveRate(const EncoderSettings& s) {
  return s.outputRate != 0 ? s.outputRate : s.inputRate;
}

// Converts into a float plane (twolame) or splits interleaved pairs (LAME's 32-bit entry).
template <class T>
inline float ToFloat(T v) {
  // Integers are brought to the range -1 to 1, so 1073741824 becomes 0.5 and INT_MIN becomes -1.
  // The division is done in double, which holds a 32-bit int exactly, leaving one rounding at the
  // cast to float. Other types pass unscaled.
  if constexpr (std::is_same_v<T, int>)
    return static_cast<float>(static_cast<double>(v) / 2147483648.0);
  else
    return static_cast<float>(v);
}

// The result points into scratch and lasts until that vector is next resized, so two planes needed
// at once must use two vectors.
template <class T>
inline const float* FloatCopy(const T* src, size_t n, std::vector<float>& scratch) {
  scratch.resize(n);
  std::transform(src, src + n, scratch.begin(), ToFloat<T>);
  return scratch.data();
}

// Guards both libraries take in their own way: a size of 0 means "unlimited" to LAME.
inline int CheckCall(bool open, unsigned int frames, unsigned int capacity, unsigned int& written) {
  // Cleared before any check, so a refused call reports no bytes. A return of -1 means the library
  // call may go ahead; the _Run methods hand back a value of zero or above as the final result.
  written = 0;
  // The libraries take the count as an int, and halving the limit keeps the sample total of a
  // stereo block, 2 * frames, within int as well.
  if (!open || frames > INT_MAX / 2) return kEncodeError;
  // Tested before the capacity, so an empty block succeeds even with no room for output.
  if (frames == 0) return kEncodeOk;
  if (capacity == 0) return kEncodeNoSpace;
  return -1;
}

// Without the clamp, a capacity such as 3000000000 would turn negative in the cast; it is passed
// as 2147483647 instead.
inline int Cap(unsigned int capacity) { return static_cast<int>(std::min<unsigned int>(capacity, INT_MAX)); }

// Layer II through twolame. The short and float entries hand the caller's samples straight to the
// library, while int and double are first converted into float scratch buffers. Both routes go
// through _Run, which checks the call and translates the result.
class implEncoderLayer2 : public Encoder {
 public:
  explicit implEncoderLayer2(const EncoderSettings& s) : Encoder(s) {}
  ~implEncoderLayer2() override { CloseStream(); }

  int InitStream() override;
  void CloseStream() override {
    // twolame_close takes the address of the handle. The null test lets CloseStream run again from
    // the destructor after an explicit close.
    if (_opts) twolame_close(&_opts);
    _opts = nullptr;
  }
  unsigned int GetOutputBufferSize(unsigned int samples) const override {
    // Rounds up to whole 1152-sample frames and adds four spare: 1152 samples give 5 frames and
    // 1153 give 6. Zero samples, the size for a flush, count as 5. The sum is done in 64 bits so
    // that adding 1151 cannot wrap.
    const uint64_t frames = samples == 0 ? 5 : (uint64_t(samples) + 1151) / 1152 + 4;
    const int length = _opts ? twolame_get_framelength(_opts) : 0;
    // With no open stream, or no usable length from the library, 2048 bytes per frame are assumed,
    // so zero samples then give 10240.
    return static_cast<unsigned int>(frames * uint64_t(length > 0 ? length : 2048));
  }

  int Encode(const short* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
             unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      return twolame_encode_buffer_interleaved(_opts, pcm, int(frames), out, Cap(capacity));
    });
  }
  int Encode(const int* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
             unsigned int& written) override {
    return _EncodeFloat(pcm, frames, out, capacity, written);
  }
  int Encode(const float* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
             unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      return twolame_encode_buffer_float32_interleaved(_opts, pcm, int(frames), out, Cap(capacity));
    });
  }
  int Encode(const double* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
             unsigned int& written) override {
    return _EncodeFloat(pcm, frames, out, capacity, written);
  }
  int Encode2(const short* l, const short* r, unsigned int frames, unsigned char* out, unsigned int capacity,
              unsigned int& written) override {
    // A null right channel means the left one is used for both sides.
    return _Run(frames, capacity, written,
                [&] { return twolame_encode_buffer(_opts, l, r ? r : l, int(frames), out, Cap(capacity)); });
  }
  int Encode2(const int* l, const int* r, unsigned int frames, unsigned char* out, unsigned int capacity,
              unsigned int& written) override {
    return _EncodeFloat2(l, r, frames, out, capacity, written);
  }
  int Encode2(const float* l, const float* r, unsigned int frames, unsigned char* out, unsigned int capacity,
              unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      return twolame_encode_buffer_float32(_opts, l, r ? r : l, int(frames), out, Cap(capacity));
    });
  }
  int Encode2(const double* l, const double* r, unsigned int frames, unsigned char* out,
              unsigned int capacity, unsigned int& written) override {
    return _EncodeFloat2(l, r, frames, out, capacity, written);
  }
  int Flush(unsigned char* out, unsigned int capacity, unsigned int& written) override {
    // The frame count of 1 is a dummy: 0 would make CheckCall return success before the library
    // was asked to flush.
    return _Run(1, capacity, written, [&] { return twolame_encode_flush(_opts, out, Cap(capacity)); });
  }

 protected:
  virtual int _InitParams() { return twolame_init_params(_opts); }

 private:
  template <class F>
  int _Run(unsigned int frames, unsigned int capacity, unsigned int& written, F call) {
    const int early = CheckCall(_opts != nullptr, frames, capacity, written);
    if (early >= 0) return early;
    // Runs only after CheckCall has passed, so the lambdas can use _opts without a null test. A
    // result of 0 bytes is still success, since the encoder holds samples back until a frame is
    // full.
    const int n = call();
    if (n >= 0) {
      written = static_cast<unsigned int>(n);
      return kEncodeOk;
    }
    // The codes differ from LAME's: here -2 becomes the no-space result, whereas the Layer III
    // class reads -1 that way.
    return n == -2 ? kEncodeNoSpace : kEncodeError;
  }
  template <class T>
  int _EncodeFloat(const T* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
                   unsigned int& written) {
    return _Run(frames, capacity, written, [&] {
      // Interleaved input holds frames * channels values, so 1152 stereo frames convert 2304. The
      // channel count is read inside the lambda because it needs an open handle.
      const size_t n = size_t(frames) * size_t(twolame_get_num_channels(_opts));
      return twolame_encode_buffer_float32_interleaved(_opts, FloatCopy(pcm, n, _left), int(frames), out,
                                                       Cap(capacity));
    });
  }
  template <class T>
  int _EncodeFloat2(const T* l, const T* r, unsigned int frames, unsigned char* out, unsigned int capacity,
                    unsigned int& written) {
    return _Run(frames, capacity, written, [&] {
      const float* left = FloatCopy(l, frames, _left);
      // Goes into its own buffer, because reusing _left would overwrite the plane that left still
      // points to.
      const float* right = FloatCopy(r ? r : l, frames, _right);
      return twolame_encode_buffer_float32(_opts, left, right, int(frames), out, Cap(capacity));
    });
  }

  // Owned handle; null means closed, and CheckCall then refuses to encode or flush.
  twolame_options* _opts = nullptr;
  // Kept between calls so that blocks of similar size need no new allocation.
  std::vector<float> _left, _right;
};

// ---- Layer III -----------------------------------------------------------------------------

class implEncoderLayer3 : public Encoder {
 public:
  explicit implEncoderLayer3(const EncoderSettings& s) : Encoder(s) {}
  ~implEncoderLayer3() override { CloseStream(); }

  int InitStream() override;
  void CloseStream() override {
    // lame_close takes the handle by value, so the pointer has to be cleared here or a second
    // close would free it again.
    if (_gf) lame_close(_gf);
    _gf = nullptr;
  }
  unsigned int GetOutputBufferSize(unsigned int samples) const override;

  int Encode(const short* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
             unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      // LAME's interleaved entry reads pairs, which would run to twice the length of a mono block.
      // Mono therefore uses the two-plane entry with the same buffer for both sides. The
      // const_cast is needed because LAME declares the interleaved input non-const.
      return _Mono() ? lame_encode_buffer(_gf, pcm, pcm, int(frames), out, Cap(capacity))
                     : lame_encode_buffer_interleaved(_gf, const_cast<short*>(pcm), int(frames), out,
                                                      Cap(capacity));
    });
  }
  int Encode(const int* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
             unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      if (_Mono()) return lame_encode_buffer_int(_gf, pcm, pcm, int(frames), out, Cap(capacity));
      // LAME has no interleaved 32-bit entry.
      _left.resize(frames);
      _right.resize(frames);
      for (unsigned int i = 0; i < frames; ++i) {
        // Frame i occupies values 2i and 2i + 1, so frame 3 comes from pcm[6] and pcm[7]. The
        // limit in CheckCall keeps these indexes from wrapping.
        _left[i] = pcm[2 * i];
        _right[i] = pcm[2 * i + 1];
      }
      return lame_encode_buffer_int(_gf, _left.data(), _right.data(), int(frames), out, Cap(capacity));
    });
  }
  int Encode(const float* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
             unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      return _Mono() ? lame_encode_buffer_ieee_float(_gf, pcm, pcm, int(frames), out, Cap(capacity))
                     : lame_encode_buffer_interleaved_ieee_float(_gf, pcm, int(frames), out, Cap(capacity));
    });
  }
  int Encode(const double* pcm, unsigned int frames, unsigned char* out, unsigned int capacity,
             unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      // LAME has its own double entries, so no float copy is made as it is for Layer II.
      return _Mono() ? lame_encode_buffer_ieee_double(_gf, pcm, pcm, int(frames), out, Cap(capacity))
                     : lame_encode_buffer_interleaved_ieee_double(_gf, pcm, int(frames), out, Cap(capacity));
    });
  }
  int Encode2(const short* l, const short* r, unsigned int frames, unsigned char* out, unsigned int capacity,
              unsigned int& written) override {
    return _Run(frames, capacity, written,
                [&] { return lame_encode_buffer(_gf, l, r ? r : l, int(frames), out, Cap(capacity)); });
  }
  int Encode2(const int* l, const int* r, unsigned int frames, unsigned char* out, unsigned int capacity,
              unsigned int& written) override {
    return _Run(frames, capacity, written,
                [&] { return lame_encode_buffer_int(_gf, l, r ? r : l, int(frames), out, Cap(capacity)); });
  }
  int Encode2(const float* l, const float* r, unsigned int frames, unsigned char* out, unsigned int capacity,
              unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      return lame_encode_buffer_ieee_float(_gf, l, r ? r : l, int(frames), out, Cap(capacity));
    });
  }
  int Encode2(const double* l, const double* r, unsigned int frames, unsigned char* out,
              unsigned int capacity, unsigned int& written) override {
    return _Run(frames, capacity, written, [&] {
      return lame_encode_buffer_ieee_double(_gf, l, r ? r : l, int(frames), out, Cap(capacity));
    });
  }
  int Flush(unsigned char* out, unsigned int capacity, unsigned int& written) override {
    return _Run(1, capacity, written, [&] { return lame_encode_flush(_gf, out, Cap(capacity)); });
  }

 protected:
  virtual int _InitParams() { return lame_init_params(_gf); }

 private:
  // Needs an open handle, so it is called only from lambdas that _Run invokes after its check.
  bool _Mono() const { return lame_get_num_channels(_gf) == 1; }
  template <class F>
  int _Run(unsigned int frames, unsigned int capacity, unsigned int& written, F call) {
    const int early = CheckCall(_gf != nullptr, frames, capacity, written);
    if (early >= 0) return early;
    const int n = call();
    if (n >= 0) {
      written = static_cast<unsigned int>(n);
      return kEncodeOk;
    }
    // LAME returns -1 when the output buffer is too small and -2 when an allocation fails; other
    // negative codes become the general error.
    return n == -1 ? kEncodeNoSpace : n == -2 ? kEncodeNoMemory : kEncodeError;
  }

  lame_global_flags* _gf = nullptr;
  // Separate planes for interleaved 32-bit stereo input; samples stay integers, with no scaling.
  std::vector<int> _left, _right;
};

}  // namespace MPEG::impl
