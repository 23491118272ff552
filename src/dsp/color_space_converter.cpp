/*
 * Converts pictures between 8-bit RGB and packed YUV in which two neighbouring pixels share one U
 * and one V, and also from one YUV space straight to another. The constructor turns two luma
 * weights and a range choice into a matrix, its inverse and two sets of 16.16 fixed-point weights,
 * and the conversions only read these. Buffer methods check their arguments, copy the weights into
 * a local and run a loop specialised for layout, channel order and pixel size; the one-pair
 * overloads unpack words and use the same pair arithmetic. The YUV-to-YUV converter points at two
 * such converters and multiplies one's matrix by the other's inverse, so no RGB bytes are made in
 * between.
 */
#include "dsp/color_space_converter.h"

#include <algorithm>
#include <cstddef>

#include "dsp/internal/vector_clones.h"

namespace image {
namespace {

// Byte positions inside one macro-pixel (two pixels); a0/a1 < 0 when the layout has no alpha.
struct YuvLayout {
  int y0, u, y1, v, a0, a1, size;
};
constexpr YuvLayout kYuyv{0, 1, 2, 3, -1, -1, 4};
constexpr YuvLayout kUyvy{1, 0, 3, 2, -1, -1, 4};
// The bytes run Y0 U A0 Y1 V A1. Being six bytes long, this layout must stay out of code that
// steps by four or holds a macro-pixel in one word.
constexpr YuvLayout kYuayva{0, 1, 3, 4, 2, 5, 6};

// Offsets of R and B inside a pixel; G is always byte 1.
struct RgbOrder {
  int r, b;
};
constexpr RgbOrder kRgb{0, 2};
constexpr RgbOrder kBgr{2, 0};

// Truncation toward zero that stays defined for any weights: NaN gives 0, the rest saturates.
int32_t ToCoefficient(double x) {
  // NaN is the one value unequal to itself. It would fail both range tests below and reach the
  // cast, which is undefined for it.
  if (x != x) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// c0*a + c1*b + c2*d + add in 32 bits; wraps rather than overflowing for odd weights.
VELMAR_DSP_LOOP int32_t Dot(const int32_t* c, int32_t a, int32_t b, int32_t d, uint32_t add) {
  const uint32_t s = static_cast<uint32_t>(c[0]) * static_cast<uint32_t>(a) +
                     static_cast<uint32_t>(c[1]) * static_cast<uint32_t>(b) +
                     static_cast<uint32_t>(c[2]) * static_cast<uint32_t>(d) + add;
  return static_cast<int32_t>(s);
}

VELMAR_DSP_LOOP uint8_t ClampByte(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }
VELMAR_DSP_LOOP uint8_t ClampByte32(int32_t v) { return static_cast<uint8_t>(std::clamp<int32_t>(v, 0, 255)); }

// A 16.16 sum to a code: (sum >> 16) + offset held within 0..255. The shifted sum lies within
// +-2^15, so an offset within +-2^30 adds up in 32 bits, which vectorises far better than 64.
template <bool kNarrow>
VELMAR_DSP_LOOP uint8_t Code(int32_t sum, int32_t offset) {
  // Both branches give the same code wherever NarrowOffset holds. The 64-bit one is for larger
  // offsets, where the 32-bit addition could overflow.
  if constexpr (kNarrow) return ClampByte32((sum >> 16) + offset);
  else return ClampByte(int64_t{sum >> 16} + offset);
}

// The constructor sets blackLevel to 0 or 16, and both pass. The bounds leave room for the shifted
// sum: 2^30 + 2^15 is still below 2^31.
inline bool NarrowOffset(int32_t offset) { return offset > -(1 << 30) && offset < (1 << 30); }

// A 16.16 sum to an RGB code: negative gives 0, otherwise rounded up and held at 255.
// Branch-free: pictures with noise would mispredict every clamp.
VELMAR_DSP_LOOP uint8_t RgbCode(int32_t sum) {
  // An arithmetic shift by 31 gives all ones for a negative sum and zero otherwise, so the mask
  // turns negatives into 0 and leaves the rest alone.
  const uint32_t positive = static_cast<uint32_t>(sum & ~(sum >> 31));
  // Rounding up makes good what truncating the weights lost: a weight of 65535 instead of 65536
  // times 255 is 16711425, and adding 65535 before the shift still gives 255. The addition is
  // unsigned because a sum near 2^31 would overflow an int.
  const uint32_t v = (positive + 65535u) >> 16;
  return static_cast<uint8_t>(std::min(v, 255u));
}

// Coefficients copied out of the converter: byte stores cannot alias a local, so the loops
// keep them in registers instead of reloading them for every pixel.
struct Coefficients {
  int32_t c[9];
  int32_t blackLevel;
};

Coefficients Local(const int32_t* c, int32_t blackLevel) {
  Coefficients k;
  std::copy(c, c + 9, k.c);
  k.blackLevel = blackLevel;
  return k;
}

// Converts two pixels to one macro-pixel without touching alpha, which callers fill in. The 32768
// added to each sum is one half in 16.16, so codes round to nearest. In limited range the luma
// weights add up to about 56283, so white gives 255 x 56283 + 32768, which shifts down to 219, and
// the black level lifts it to 235.
template <bool kNarrow = false>
VELMAR_DSP_LOOP void ToYuvPair(const Coefficients& k, const uint8_t* p0, const uint8_t* p1, RgbOrder o,
                      const YuvLayout& l, uint8_t* q) {
  const int32_t* d = k.c;
  const int32_t r0 = p0[o.r], g0 = p0[1], b0 = p0[o.b];
  const int32_t r1 = p1[o.r], g1 = p1[1], b1 = p1[o.b];
  q[l.y0] = Code<kNarrow>(Dot(d, r0, g0, b0, 32768), k.blackLevel);
  q[l.y1] = Code<kNarrow>(Dot(d, r1, g1, b1, 32768), k.blackLevel);
  // Chroma comes from the average of the two pixels, with halves rounded up: 10 and 13 give 12.
  // ToYuvBlock repeats this rounding, and the two must change together or the layouts would get
  // different chroma for the same pixels.
  const int32_t r = (r0 + r1 + 1) >> 1, g = (g0 + g1 + 1) >> 1, b = (b0 + b1 + 1) >> 1;
  q[l.u] = Code<true>(Dot(d + 3, r, g, b, 32768), 128);
  q[l.v] = Code<true>(Dot(d + 6, r, g, b, 32768), 128);
}

// y x m plus the chroma part, in 32 bits with wrap-around.
VELMAR_DSP_LOOP int32_t WithLuma(int32_t m, int32_t y, int32_t chroma) {
  return static_cast<int32_t>(static_cast<uint32_t>(m) * static_cast<uint32_t>(y) + static_cast<uint32_t>(chroma));
}

VELMAR_DSP_LOOP void FromYuvPair(const Coefficients& k, const uint8_t* q, const YuvLayout& l, RgbOrder o,
                        uint8_t* p0, uint8_t* p1) {
  const int32_t* m = k.c;
  // The subtraction is unsigned so that it wraps for an extreme black level. A luma code below
  // black becomes negative here and is not clamped until RgbCode.
  const int32_t y0 = static_cast<int32_t>(q[l.y0] - static_cast<uint32_t>(k.blackLevel));
  const int32_t y1 = static_cast<int32_t>(q[l.y1] - static_cast<uint32_t>(k.blackLevel));
  const int32_t u = q[l.u] - 128, v = q[l.v] - 128;
  // Both pixels share U and V, so the chroma part of each channel is computed once with luma 0 and
  // WithLuma adds the luma of each pixel. No half is added, since RgbCode does its own rounding.
  const int32_t cr = Dot(m, 0, u, v, 0), cg = Dot(m + 3, 0, u, v, 0), cb = Dot(m + 6, 0, u, v, 0);
  p0[o.r] = RgbCode(WithLuma(m[0], y0, cr));
  p0[1] = RgbCode(WithLuma(m[3], y0, cg));
  p0[o.b] = RgbCode(WithLuma(m[6], y0, cb));
  p1[o.r] = RgbCode(WithLuma(m[0], y1, cr));
  p1[1] = RgbCode(WithLuma(m[3], y1, cg));
  p1[o.b] = RgbCode(WithLuma(m[6], y1, cb));
}

// An odd count would leave a pixel without a partner for its chroma. A count of 0 passes, and the
// run then succeeds without reading or writing a byte.
bool ValidRun(unsigned int pixelCount, int bytesPerPixel) {
  return pixelCount % 2 == 0 && (bytesPerPixel == 3 || bytesPerPixel == 4);
}

// Layout, order and pixel size are template arguments so that every byte offset is a constant.
// The same pairs as ToYuvPair, a block at a time in planar stages (split the channels, luma per
// pixel, chroma per pair, interleave): each stage is a loop shape the compiler vectorises well.
template <RgbOrder O, YuvLayout L, int kBpp, bool kNarrow>
VELMAR_DSP_LOOP void ToYuvBlock(const Coefficients& k, uint8_t* __restrict q, const uint8_t* __restrict p,
                                size_t pairs) {
  // The planes hold 64 pairs, that is 128 pixels, and nothing here checks it: the caller must
  // never pass more pairs than this.
  constexpr size_t kMax = 64;
  alignas(64) uint8_t r[2 * kMax], g[2 * kMax], b[2 * kMax], y[2 * kMax], u[kMax], v[kMax];
  const int32_t* d = k.c;
  const size_t n = 2 * pairs;
  for (size_t i = 0; i < n; ++i) {
    r[i] = p[kBpp * i + O.r];
    g[i] = p[kBpp * i + 1];
    b[i] = p[kBpp * i + O.b];
  }
  for (size_t i = 0; i < n; ++i) y[i] = Code<kNarrow>(Dot(d, r[i], g[i], b[i], 32768), k.blackLevel);
  for (size_t j = 0; j < pairs; ++j) {
    const int32_t rm = (r[2 * j] + r[2 * j + 1] + 1) >> 1, gm = (g[2 * j] + g[2 * j + 1] + 1) >> 1,
                  bm = (b[2 * j] + b[2 * j + 1] + 1) >> 1;
    u[j] = Code<true>(Dot(d + 3, rm, gm, bm, 32768), 128);
    v[j] = Code<true>(Dot(d + 6, rm, gm, bm, 32768), 128);
  }
  // The step of four bytes fits only the layouts without alpha, which is why ToYuvLoop sends just
  // those here.
  for (size_t j = 0; j < pairs; ++j) {
    q[4 * j + L.y0] = y[2 * j];
    q[4 * j + L.u] = u[j];
    q[4 * j + L.y1] = y[2 * j + 1];
    q[4 * j + L.v] = v[j];
  }
}

// Four-byte layouts go through in blocks of at most 64 pairs: 100 pairs become 64 and 36, the
// second starting 256 bytes into q and, with 3-byte pixels, 384 bytes into p. The alpha layout
// goes pair by pair. Both pointers are restrict, so source and destination must not overlap.
template <RgbOrder O, YuvLayout L, int kBpp, bool kNarrow>
VELMAR_DSP_LOOP void ToYuvLoop(const Coefficients k, uint8_t* __restrict q, const uint8_t* __restrict p, size_t pairs) {
  if constexpr (L.size == 4) {
    for (size_t done = 0; done < pairs; done += 64) {
      const size_t n = std::min<size_t>(64, pairs - done);
      ToYuvBlock<O, L, kBpp, kNarrow>(k, q + 4 * done, p + 2 * kBpp * done, n);
    }
    return;
  }
  for (size_t i = 0; i < pairs; ++i, p += 2 * kBpp, q += L.size) {
    ToYuvPair<kNarrow>(k, p, p + kBpp, O, L, q);
    if constexpr (L.a0 >= 0) {
      // Three-byte pixels carry no alpha, so they are written as opaque.
      q[L.a0] = kBpp == 4 ? p[3] : 255;
      q[L.a1] = kBpp == 4 ? p[kBpp + 3] : 255;
    }
  }
}

template <YuvLayout L, RgbOrder O, int kBpp>
VELMAR_DSP_LOOP void FromYuvLoop(const Coefficients k, uint8_t* __restrict p, const uint8_t* __restrict q, size_t pairs) {
  for (size_t i = 0; i < pairs; ++i, p += 2 * kBpp, q += L.size) {
    FromYuvPair(k, q, L, O, p, p + kBpp);
    // The fourth byte exists only in 4-byte pixels. It takes the layout's alpha, or 255 when there
    // is none; for 3-byte output the source alpha is dropped.
    if constexpr (kBpp == 4) {
      p[3] = L.a0 >= 0 ? q[L.a0] : 255;
      p[kBpp + 3] = L.a1 >= 0 ? q[L.a1] : 255;
    }
  }
}

template <RgbOrder O, YuvLayout L>
VELMAR_DSP_LOOP bool ToYuvRun(const ColorSpaceConverter& c, void* dst, void const* src, unsigned int pixelCount, int bpp) {
  // Refused arguments return before anything is written.
  if (!ValidRun(pixelCount, bpp)) return false;
  const Coefficients k = Local(c.coefDir, c.blackLevel);
  auto* q = static_cast<uint8_t*>(dst);
  const auto* p = static_cast<const uint8_t*>(src);
  // The offset is tested once per run, so the choice between 32-bit and 64-bit clamping costs
  // nothing per pixel.
  const bool narrow = NarrowOffset(k.blackLevel);
  if (bpp == 3 && narrow) ToYuvLoop<O, L, 3, true>(k, q, p, pixelCount / 2);
  else if (bpp == 3) ToYuvLoop<O, L, 3, false>(k, q, p, pixelCount / 2);
  else if (narrow) ToYuvLoop<O, L, 4, true>(k, q, p, pixelCount / 2);
  else ToYuvLoop<O, L, 4, false>(k, q, p, pixelCount / 2);
  return true;
}

template <YuvLayout L, RgbOrder O>
VELMAR_DSP_LOOP bool FromYuvRun(const ColorSpaceConverter& c, void* dst, void const* src, unsigned int pixelCount, int bpp) {
  // No narrow variant is needed in this direction, because the black level is taken off before the
  // multiplication instead of being added to a finished sum.
  if (!ValidRun(pixelCount, bpp)) return false;
  const Coefficients k = Local(c.coefInv, c.blackLevel);
  auto* p = static_cast<uint8_t*>(dst);
  const auto* q = static_cast<const uint8_t*>(src);
  if (bpp == 3) FromYuvLoop<L, O, 3>(k, p, q, pixelCount / 2);
  else FromYuvLoop<L, O, 4>(k, p, q, pixelCount / 2);
  return true;
}

// Byte 0 is the low eight bits whatever the byte order of the machine: 0x11223344 gives 44, 33,
// 22, 11. BytesWord is the exact reverse.
void WordBytes(unsigned int w, uint8_t* b) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(w >> (8 * i));
}

unsigned int BytesWord(const uint8_t* b) {
  // The top byte is widened to unsigned first, as a value of 128 or more would otherwise be
  // shifted into the sign bit of an int.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned int>(b[3]) << 24);
}

uint64_t BytesPair(const uint8_t* b) {
  return BytesWord(b) | (static_cast<uint64_t>(BytesWord(b + 4)) << 32);
}

unsigned int ToYuvWord(const ColorSpaceConverter& c, unsigned int w0, unsigned int w1, RgbOrder o,
                       const YuvLayout& l) {
  // q has room for four bytes, so only the layouts of size 4 may be passed. The top byte of each
  // input word is ignored.
  uint8_t p0[4], p1[4], q[4];
  WordBytes(w0, p0);
  WordBytes(w1, p1);
  ToYuvPair(Local(c.coefDir, c.blackLevel), p0, p1, o, l, q);
  return BytesWord(q);
}

// Both alpha bytes 255 unless the layout carries its own.
uint64_t FromYuvBytes(const ColorSpaceConverter& c, const uint8_t* q, const YuvLayout& l, RgbOrder o) {
  // The first pixel fills bytes 0 to 3 and so ends up in the low half of the result, the second in
  // the high half.
  uint8_t p[8];
  FromYuvPair(Local(c.coefInv, c.blackLevel), q, l, o, p, p + 4);
  p[3] = l.a0 >= 0 ? q[l.a0] : 255;
  p[7] = l.a1 >= 0 ? q[l.a1] : 255;
  return BytesPair(p);
}

uint64_t FromYuvWord(const ColorSpaceConverter& c, unsigned int w, const YuvLayout& l, RgbOrder o) {
  uint8_t q[4];
  WordBytes(w, q);
  return FromYuvBytes(c, q, l, o);
}

void ToYuayvaBytes(const ColorSpaceConverter& c, unsigned int w0, unsigned int w1, RgbOrder o,
                   void* dst) {
  uint8_t p0[4], p1[4];
  WordBytes(w0, p0);
  WordBytes(w1, p1);
  auto* q = static_cast<uint8_t*>(dst);
  // Six bytes are written to dst in all: four here and the two alpha bytes, taken from the top
  // byte of each word, below.
  ToYuvPair(Local(c.coefDir, c.blackLevel), p0, p1, o, kYuayva, q);
  q[kYuayva.a0] = p0[3];
  q[kYuayva.a1] = p1[3];
}

}  // namespace

ColorSpaceConverter::ColorSpaceConverter(double kr, double kb, bool fullRange)
    : Kr(kr),
      Kb(kb),
      blackLevel(fullRange ? 0 : 16),
      lumaRange(fullRange ? 255 : 219),
      chromaRange(fullRange ? 255 : 224) {
  // The order matters: both scaling steps read the matrices made by the first call, as well as the
  // ranges set above.
  CalculateColorSpaceMatrices();
  CalculateScaledCoefficientsDir();
  CalculateScaledCoefficientsInv();
}

bool ColorSpaceConverter::CalculateColorSpaceMatrices() {
  // This order of operations fixes the coefficients where a product lies next to a whole number.
  const double g = (1 - Kr) - Kb;
  const double a = 1 / ((1 - Kb) + (1 - Kb));
  const double b = 1 / ((1 - Kr) + (1 - Kr));
  auto& m = matrixDir.e;
  // The luma weights add up to 1 and each chroma row to 0, so grey gets no chroma. With Kr 0.299
  // and Kb 0.114, g is 0.587 and the U row is about -0.169, -0.331, 0.5.
  m[0][0] = Kr, m[0][1] = g, m[0][2] = Kb;
  m[1][0] = (-Kr) * a, m[1][1] = (-g) * a, m[1][2] = 0.5;
  m[2][0] = 0.5, m[2][1] = (-g) * b, m[2][2] = (-Kb) * b;
  return matrixInv.Invert(matrixDir);
}

void ColorSpaceConverter::CalculateScaledCoefficientsDir() {
  // The scaling works on a copy because BiColorSpaceConverter needs matrixDir unscaled. In limited
  // range the luma factor is 219 x 65536 / 255, about 56283.67, so a weight of 0.299 becomes 16828
  // after truncation.
  math::Matrix3x3 m = matrixDir;
  m.ScaleRow(0, (lumaRange * 65536.0) / 255.0);
  m.ScaleRow(1, (chromaRange * 65536.0) / 255.0);
  m.ScaleRow(2, (chromaRange * 65536.0) / 255.0);
  for (int i = 0; i < 9; ++i) coefDir[i] = ToCoefficient(m.e[i / 3][i % 3]);
}

void ColorSpaceConverter::CalculateScaledCoefficientsInv() {
  math::Matrix3x3 m = matrixInv;
  // 16711680 is 255 x 65536. Columns are scaled rather than rows because here the ranges belong to
  // the inputs Y, U and V: limited luma gets a factor of about 76309.04, full range exactly 65536.
  m.ScaleCol(0, 16711680.0 / lumaRange);
  m.ScaleCol(1, 16711680.0 / chromaRange);
  m.ScaleCol(2, 16711680.0 / chromaRange);
  for (int i = 0; i < 9; ++i) coefInv[i] = ToCoefficient(m.e[i / 3][i % 3]);
}

// In the buffer methods n counts pixels, not bytes, and must be even; bpp is 3 or 4. The four-byte
// layouts take 2 x n bytes on the YUV side.
VELMAR_DSP_CLONES bool ColorSpaceConverter::RGB2YUYV(void* d, void const* s, unsigned int n, int bpp) const {
  return ToYuvRun<kRgb, kYuyv>(*this, d, s, n, bpp);
}
VELMAR_DSP_CLONES bool ColorSpaceConverter::BGR2YUYV(void* d, void const* s, unsigned int n, int bpp) const {
  return ToYuvRun<kBgr, kYuyv>(*this, d, s, n, bpp);
}
VELMAR_DSP_CLONES bool ColorSpaceConverter::RGB2UYVY(void* d, void const* s, unsigned int n, int bpp) const {
  return ToYuvRun<kRgb, kUyvy>(*this, d, s, n, bpp);
}
VELMAR_DSP_CLONES bool ColorSpaceConverter::BGR2UYVY(void* d, void const* s, unsigned int n, int bpp) const {
  return ToYuvRun<kBgr, kUyvy>(*this, d, s, n, bpp);
}
VELMAR_DSP_CLONES bool ColorSpaceConverter::YUYV2RGB(void* d, void const* s, unsigned int n, int bpp) const {
  return FromYuvRun<kYuyv, kRgb>(*this, d, s, n, bpp);
}
VELMAR_DSP_CLONES bool ColorSpaceConverter::UYVY2RGB(void* d, void const* s, unsigned int n, int bpp) const {
  return FromYuvRun<kUyvy, kRgb>(*this, d, s, n, bpp);
}
// The alpha layout takes 3 x n bytes on the YUV side, six for each pair.
VELMAR_DSP_CLONES bool ColorSpaceConverter::RGB2YUAYVA(void* d, void const* s, unsigned int n, int bpp) const {
  return ToYuvRun<kRgb, kYuayva>(*this, d, s, n, bpp);
}
VELMAR_DSP_CLONES bool ColorSpaceConverter::BGR2YUAYVA(void* d, void const* s, unsigned int n, int bpp) const {
  return ToYuvRun<kBgr, kYuayva>(*this, d, s, n, bpp);
}
VELMAR_DSP_CLONES bool ColorSpaceConverter::YUAYVA2RGB(void* d, void const* s, unsigned int n, int bpp) const {
  return FromYuvRun<kYuayva, kRgb>(*this, d, s, n, bpp);
}
VELMAR_DSP_CLONES bool ColorSpaceConverter::YUAYVA2BGR(void* d, void const* s, unsigned int n, int bpp) const {
  return FromYuvRun<kYuayva, kBgr>(*this, d, s, n, bpp);
}

unsigned int ColorSpaceConverter::RGB2YUYV(unsigned int w0, unsigned int w1) const {
  return ToYuvWord(*this, w0, w1, kRgb, kYuyv);
}
unsigned int ColorSpaceConverter::BGR2YUYV(unsigned int w0, unsigned int w1) const {
  return ToYuvWord(*this, w0, w1, kBgr, kYuyv);
}
unsigned int ColorSpaceConverter::RGB2UYVY(unsigned int w0, unsigned int w1) const {
  return ToYuvWord(*this, w0, w1, kRgb, kUyvy);
}
unsigned int ColorSpaceConverter::BGR2UYVY(unsigned int w0, unsigned int w1) const {
  return ToYuvWord(*this, w0, w1, kBgr, kUyvy);
}
uint64_t ColorSpaceConverter::YUYV2RGB(unsigned int w) const { return FromYuvWord(*this, w, kYuyv, kRgb); }
uint64_t ColorSpaceConverter::YUYV2BGR(unsigned int w) const { return FromYuvWord(*this, w, kYuyv, kBgr); }
uint64_t ColorSpaceConverter::UYVY2RGB(unsigned int w) const { return FromYuvWord(*this, w, kUyvy, kRgb); }
uint64_t ColorSpaceConverter::UYVY2BGR(unsigned int w) const { return FromYuvWord(*this, w, kUyvy, kBgr); }
void ColorSpaceConverter::RGB2YUAYVA(unsigned int w0, unsigned int w1, void* dst) const {
  ToYuayvaBytes(*this, w0, w1, kRgb, dst);
}
void ColorSpaceConverter::BGR2YUAYVA(unsigned int w0, unsigned int w1, void* dst) const {
  ToYuayvaBytes(*this, w0, w1, kBgr, dst);
}
uint64_t ColorSpaceConverter::YUAYVA2RGB(void const* src) const {
  return FromYuvBytes(*this, static_cast<const uint8_t*>(src), kYuayva, kRgb);
}
uint64_t ColorSpaceConverter::YUAYVA2BGR(void const* src) const {
  return FromYuvBytes(*this, static_cast<const uint8_t*>(src), kYuayva, kBgr);
}

// Only the addresses are kept, so both converters must outlive this object. The combined weights
// are computed here once; if a matrix of either converter changes later,
// CalculateScaledCoefficients has to run again.
BiColorSpaceConverter::BiColorSpaceConverter(const ColorSpaceConverter& toSpace,
                                             const ColorSpaceConverter& fromSpace)
    : to(&toSpace), from(&fromSpace) {
  CalculateScaledCoefficients();
}

void BiColorSpaceConverter::CalculateScaledCoefficients() {
  math::Matrix3x3 p;
  p.Multiply(to->matrixDir, from->matrixInv);
  for (unsigned i = 0; i < 3; ++i) p.ScaleRow(i, 65536.0);
  for (int i = 0; i < 9; ++i) coef[i] = ToCoefficient(p.e[i / 3][i % 3]);
}

namespace {

VELMAR_DSP_LOOP void RematrixRun(const BiColorSpaceConverter& bi, uint8_t* q, const uint8_t* s, size_t pairs,
                 const YuvLayout& l) {
  const ColorSpaceConverter& from = *bi.from;
  const ColorSpaceConverter& to = *bi.to;
  const int32_t* m = bi.coef;
  const int64_t h = to.chromaRange / 2;
  auto luma = [&](uint8_t y) {
    // Source luma is held within its nominal range before the matrix: in limited range a code of
    // 10 counts as 0 and one of 240 as 219.
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(y - int64_t{from.blackLevel}, 0),
                                                  from.lumaRange));
  };
  for (size_t i = 0; i < pairs; ++i, s += 4, q += 4) {
    const int32_t y0 = luma(s[l.y0]), y1 = luma(s[l.y1]);
    const int32_t u = s[l.u] - 128, v = s[l.v] - 128;
    auto outLuma = [&](int32_t y) {
      const int64_t t = std::min<int64_t>(std::max<int64_t>(Dot(m, y, u, v, 0) >> 16, 0), to.lumaRange);
      return static_cast<uint8_t>(to.blackLevel + t);
    };
    const int64_t uo = int64_t{Dot(m + 3, y0, u, v, 0) >> 16} + 128;
    const int64_t vo = int64_t{Dot(m + 6, y1, u, v, 0) >> 16} + 128;
    q[l.y0] = outLuma(y0);
    q[l.y1] = outLuma(y1);
    // Chroma stays within h of the centre 128: a range of 224 gives h = 112 and codes 16 to 240, a
    // range of 255 gives h = 127 and codes 1 to 255.
    q[l.u] = static_cast<uint8_t>(std::min(std::max(uo, 128 - h), 128 + h));
    q[l.v] = static_cast<uint8_t>(std::min(std::max(vo, 128 - h), 128 + h));
  }
}

}  // namespace

VELMAR_DSP_CLONES bool BiColorSpaceConverter::YUYV2YUYV(void* dst, void const* src, unsigned int pixelCount) const {
  // An odd count is refused before anything is written. There is no pixel size to check, as both
  // sides use two bytes per pixel.
  if (pixelCount % 2 != 0) return false;
  RematrixRun(*this, static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), pixelCount / 2, kYuyv);
  return true;
}

VELMAR_DSP_CLONES bool BiColorSpaceConverter::UYVY2UYVY(void* dst, void const* src, unsigned int pixelCount) const {
  if (pixelCount % 2 != 0) return false;
  RematrixRun(*this, static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), pixelCount / 2, kUyvy);
  return true;
}

}  // namespace image
