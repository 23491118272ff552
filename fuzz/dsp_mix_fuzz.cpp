// Mixing, down-mixing, gain and fades with formats, counts, masks and gains from the input.
// Beside memory safety: nothing is written outside the destination (guard bytes), the result
// is true exactly when the formats are supported, and a gain of exactly 1 leaves integer
// samples as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/sample_convert_copy.h"

namespace {

struct Format {
  unsigned bits;
  bool isFloat;
};
// Supported and refused formats are mixed on purpose: 12-bit integer, 16-bit float and 64-bit
// integer must make the calls return false.
const Format kFormats[] = {{8, false}, {16, false}, {24, false}, {32, false}, {32, true},
                           {64, true}, {12, false}, {16, true},  {64, false}};
const double kGains[] = {0.0, 1.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         1e308, 0.5, 0.007812, 0.0078125, 3.051e-05, 1.387e-17, 2.0, -0.707};
constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

// Reads the input from front to back without owning it. Past the end Next gives 0, so even an
// empty input yields a complete case, with table picks falling on the first entry.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  uint8_t Next() { return _pos < _size ? _data[_pos++] : 0; }
  template <class T, size_t N>
  T Pick(const T (&table)[N]) { return table[Next() % N]; }
  // The rest of the input, repeated, as sample bytes.
  void Fill(unsigned char* p, size_t n) {
    // The position does not move, so the destination and source fills start with the same bytes.
    // The index wraps over the whole input, header bytes included: with 3 bytes and position 2 the
    // order is 2, 0, 1, 2. The size test avoids a remainder by zero.
    for (size_t i = 0; i < n; ++i) p[i] = _size ? _data[(_pos + i) % _size] : 0;
  }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _pos = 0;
};

// Whole bytes, rounded down: 12 bits give 1. That is enough for a refused format, which must not
// be written at all.
size_t Size(Format f) { return f.bits / 8; }
bool Supported(Format f) { return f.isFloat ? f.bits == 32 || f.bits == 64 : f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32; }
bool MixDestination(Format f) { return f.isFloat && (f.bits == 32 || f.bits == 64); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  // The draws from here to the gains take 11 bytes in a fixed order; changing it gives stored
  // inputs another meaning.
  const unsigned op = in.Next() % 5;
  const Format d = in.Pick(kFormats), s = in.Pick(kFormats);
  // Up to 40 channels, so counts go beyond the 32 bits of the mask.
  const unsigned channels = in.Next() % 41;
  const unsigned long frames = in.Next() % 68;
  unsigned mask = 0;
  // The first byte ends up highest: 1, 2, 3, 4 give 0x01020304.
  for (int i = 0; i < 4; ++i) mask = mask << 8 | in.Next();
  const double g0 = in.Pick(kGains), g1 = in.Pick(kGains);

  // Operations 2 and 3 mix down to one sample per frame; the others work on interleaved frames.
  // With 10 frames, 2 channels and 32-bit float that is 40 bytes against 80.
  const size_t dstBytes = (op <= 1 ? frames * channels : op == 4 ? frames * channels : frames) * Size(d);
  std::vector<unsigned char> dst(dstBytes + 2 * kGuard, kGuardByte);
  unsigned char* body = dst.data() + kGuard;
  in.Fill(body, dstBytes);
  const std::vector<unsigned char> before(body, body + dstBytes);
  // Sized for the widest sample, 8 bytes, with one channel to spare. The last 8 bytes keep the
  // buffer non-empty and the divisor below above zero when there are no frames.
  std::vector<unsigned char> src(frames * (channels + 1) * 8 + 8);
  in.Fill(src.data(), src.size());
  std::vector<const void*> planes(channels);
  // Planes lie back to back: 10 frames of 16 bits start at 0, 20, 40. The divisor keeps each start
  // at least frames * 8 bytes before the end.
  for (unsigned j = 0; j < channels; ++j) planes[j] = src.data() + j * frames * Size(s) % (src.size() - frames * 8);

  bool ok = false, expected = false;
  switch (op) {
    case 0:
      ok = dsp::ConvertAddInterleavedChannels(body, d.bits, d.isFloat, src.data(), s.bits, s.isFloat, frames,
                                              channels, g0, g1);
      expected = MixDestination(d) && Supported(s);
      break;
    case 1:
      ok = dsp::ConvertAddInterleavedChannelsByMask(body, d.bits, d.isFloat, src.data(), s.bits, s.isFloat, frames,
                                                    channels, mask, g0, g1);
      expected = MixDestination(d) && Supported(s);
      break;
    case 2:
      ok = dsp::MixConvertSamples(body, d.bits, d.isFloat, src.data(), s.bits, s.isFloat, frames, channels);
      expected = MixDestination(d) && Supported(s);
      break;
    case 3:
      ok = dsp::ConvertMixScatteredChannels(body, d.bits, d.isFloat, planes.data(), s.bits, s.isFloat, frames,
                                            channels);
      expected = MixDestination(d) && Supported(s);
      break;
    case 4: {
      // The mask also picks the variant, so the two are tied: 0x01020304 leaves 4, the logarithmic
      // fade.
      const unsigned kind = mask % 6;
      switch (kind) {
        case 0: ok = dsp::ApplyGain(body, d.bits, d.isFloat, frames, channels, g0); break;
        case 1: ok = dsp::ApplyGainInterleavedByMask(body, d.bits, d.isFloat, frames, channels, mask, g0); break;
        case 2: ok = dsp::ApplyLinGainFade(body, d.bits, d.isFloat, frames, channels, g0, g1); break;
        case 3: ok = dsp::ApplyLinGainFadeInterleavedByMask(body, d.bits, d.isFloat, frames, channels, mask, g0, g1); break;
        case 4: ok = dsp::ApplyLogGainFade(body, d.bits, d.isFloat, frames, channels, g0, g1); break;
        case 5: ok = dsp::ApplyLogGainFadeInterleavedByMask(body, d.bits, d.isFloat, frames, channels, mask, g0, g1); break;
      }
      // Gain works in place, so the source format has no say in the result.
      expected = Supported(d);
      // Kinds 0 and 1 take only g0; a fade needs both ends at 1. A NaN gain fails the comparison
      // and skips the check. The size test keeps memcmp away from the possibly null pointer of an
      // empty vector.
      if (ok && dstBytes != 0 && !d.isFloat && g0 == 1.0 && (kind < 2 || g1 == 1.0) && std::memcmp(body, before.data(), dstBytes) != 0)
        std::abort();  // gain 1 is the identity on integer samples
      break;
    }
  }
  // Zero frames or channels do not excuse a wrong result: only the formats decide what is
  // expected.
  if (ok != expected) std::abort();
  if (!ok && dstBytes != 0 && std::memcmp(body, before.data(), dstBytes) != 0) std::abort();  // refused: nothing written
  // One pass covers both guards: index 0 tests the buffer's first byte and the first byte after
  // the body.
  for (size_t i = 0; i < kGuard; ++i)
    if (dst[i] != kGuardByte || dst[kGuard + dstBytes + i] != kGuardByte) std::abort();
  return 0;
}
