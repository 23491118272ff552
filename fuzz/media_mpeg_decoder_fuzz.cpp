// MPEG audio decoding of untrusted bytes: random portions through Append, SkipFrame, each of the
// four Decode forms (after a reset) and DetectFrame. Beyond "no crash or hang": no call writes
// more than its capacity, and every code is one of the documented ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "media/mpeg/mpeg_decoder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Portion lengths from a small generator seeded by the input's first byte.
class Portions {
 public:
  Portions(const uint8_t* data, size_t size) : _data(data + 1), _size(size - 1), _x(data[0] * 2654435761u + 1) {}
  // The next portion: (pointer, length); length 0 once the input is used up.
  std::pair<const uint8_t*, unsigned> Next() {
    _x = _x * 1664525u + 1013904223u;
    const size_t n = std::min<size_t>(1 + (_x >> 20) % 1500, _size - _at);
    const uint8_t* p = n ? _data + _at : nullptr;
    _at += n;
    return {p, unsigned(n)};
  }
  unsigned Capacity() {
    _x = _x * 1664525u + 1013904223u;
    return 1 + (_x >> 16) % 5000;
  }
  void Rewind() { _at = 0; }

 private:
  const uint8_t* _data;
  size_t _size;
  uint32_t _x;
  size_t _at = 0;
};

void Check(int code, unsigned written, unsigned capacity) {
  if (code < 0 || code > 5 || written > capacity) std::abort();
}

template <class T>
void DecodeAll(MPEG::Decoder& d, Portions& in, bool two) {
  d.ResetDecoder(false);
  in.Rewind();
  std::vector<T> out(5000 * 2 + 1);
  for (int guard = 0; guard < 100000; ++guard) {
    const auto [p, n] = in.Next();
    const unsigned capacity = in.Capacity();
    unsigned written = 0, clipped = 0;
    int code;
    if constexpr (sizeof(T) == 2 || std::is_same_v<T, int>) {
      code = two ? d.Decode2(p, n, out.data(), capacity, written, clipped)
                 : d.Decode(p, n, out.data(), capacity, written, clipped);
    } else {
      code = two ? d.Decode2(p, n, out.data(), capacity, written) : d.Decode(p, n, out.data(), capacity, written);
    }
    Check(code, written, capacity);
    if (n == 0 && written == 0) return;
  }
}

}  // namespace

// libavcodec reports every damaged frame on stderr; the fuzzer needs none of it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::unique_ptr<MPEG::Decoder> d(MPEG::Decoder::Create(nullptr));
  Portions in(data, size);
  for (;;) {
    const auto [p, n] = in.Next();
    if (n == 0) break;
    Check(d->Append(p, n), 0, 0);
    int code;
    for (int guard = 0; guard < 64 && ((code = d->SkipFrame(nullptr, 0)) >= 3); ++guard) {
      Check(code, 0, 0);
      if (d->AudioPrecedesFrames() < 0) std::abort();
    }
  }
  const bool two = (data[0] & 1) != 0;
  DecodeAll<short>(*d, in, two);
  DecodeAll<int>(*d, in, !two);
  DecodeAll<float>(*d, in, two);
  DecodeAll<double>(*d, in, !two);
  unsigned offset = 0;
  const int found = d->DetectFrame(data, unsigned(size), offset, data[0] % 6);
  if ((found != 0 && found != 2 && found != 3) || (found == 3 && offset >= size)) std::abort();
  return 0;
}
