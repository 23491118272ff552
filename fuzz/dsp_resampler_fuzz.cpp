// Random call sequences on the soxr resampler: rates with 0, refused formats, channel counts
// 0-8 and 600, setters between Starts. Beside memory safety, the output queue must behave like
// a model that only knows how many whole frames wait: Get, GetPtrToOutSamples and DropSamples
// agree with it, and only Put, PutZeros, Flush and Start-with-preroll add frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/audio_resampler.h"

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  bool Empty() const { return _pos >= _size; }
  uint8_t Next() { return _pos < _size ? _data[_pos++] : 0; }
  uint32_t Next16() { return Next() | Next() << 8; }
  template <class T, size_t N>
  T Pick(const T (&table)[N]) { return table[Next() % N]; }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _pos = 0;
};

const unsigned kRates[] = {0, 8000, 11025, 44100, 48000, 96000};
const unsigned kChannels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 600};
const unsigned kBits[] = {8, 16, 24, 32, 64, 12};
const double kRatios[] = {2.0, 1.0, 0.5, 4.0, -1.0};
const double kIoRatios[] = {1.0, 0.5, 2.0, 1.1, 0.9};

}  // namespace

// Largest frame the fuzzer can build: 600 channels of 8 bytes.
constexpr size_t kMaxFrame = 600 * 8;
constexpr unsigned long kMaxFrames = 256;  // 600 channels through soxr are slow: keep units short

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<unsigned char> signal = [] {
    std::vector<unsigned char> v(kMaxFrame * kMaxFrames);  // silence and small integers: never NaN
    for (size_t i = 0; i < v.size(); i += 97) v[i] = static_cast<unsigned char>(i);
    return v;
  }();
  static std::vector<unsigned char> sink(kMaxFrame * kMaxFrames);
  Bytes in(data, size);
  dsp::AudioResamplerSoX r;
  uint64_t waiting = 0;  // the model: whole frames waiting in the queue
  for (int step = 0; step < 64 && !in.Empty(); ++step) {
    const uint64_t before = waiting;
    switch (in.Next() % 11) {
      case 0:
      case 1: {  // setters never change what waits, whatever the resampler was built with
        const bool isIn = in.Next() & 1;
        const unsigned rate = in.Pick(kRates), channels = in.Pick(kChannels), bits = in.Pick(kBits);
        const bool isFloat = in.Next() & 1;
        isIn ? r.SetPcmInFormat(rate, channels, bits, isFloat) : r.SetPcmOutFormat(rate, channels, bits, isFloat);
        break;
      }
      case 2: {
        const unsigned long preroll = in.Next() % 48;  // wide frames go through soxr one frame a call
        const bool variable = in.Next() & 1;
        const bool ok = r.Start(preroll, variable, in.Pick(kRatios));
        waiting = r.GetAvailableOutputSamples();
        if (!ok && waiting != 0) std::abort();  // every Start empties the queue
        break;
      }
      case 3:
      case 4:
      case 5:
      case 6: {  // input and draining only ever add output
        const unsigned op = in.Next() % 3;
        if (op == 0) r.Put(signal.data(), in.Next16() % (kMaxFrames + 1));
        if (op == 1) r.PutZeros(in.Next() % 48);
        if (op == 2) r.Flush();
        waiting = r.GetAvailableOutputSamples();
        if (waiting < before) std::abort();
        break;
      }
      case 7: {
        const unsigned long n = in.Next16() % (kMaxFrames + 1);
        const bool enough = waiting >= n && waiting != 0;
        if (in.Next() & 1) {
          const bool ok = r.Get(sink.data(), n);
          if (ok != enough) std::abort();
          if (ok) waiting -= n;
        } else if ((r.GetPtrToOutSamples(n) != nullptr) != enough) {
          std::abort();
        }
        break;
      }
      case 8: {
        const unsigned long n = in.Next16() % (kMaxFrames + 1);
        const bool ok = r.DropSamples(n);
        if (ok != (waiting >= n)) std::abort();
        waiting = ok ? waiting - n : 0;
        break;
      }
      case 9:
        (in.Next() & 1) ? r.Clear() : r.Reset();
        waiting = 0;
        break;
      case 10:
        r.SetIoRatio(in.Pick(kIoRatios), in.Next());
        break;
    }
    // Taking frames removes exactly what the model says; nothing else changes the count.
    if (r.GetAvailableOutputSamples() != waiting) std::abort();
  }
  return 0;
}
