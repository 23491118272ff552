/*
 * Checks pixel conversion in both directions and re-matrixing between colour spaces, using four
 * shared converters that are built once and only read. Coefficient tables are pinned first.
 * Reference then repeats the pixel arithmetic in 64 bits from a converter's own coefficients, so a
 * mismatch against it points at the conversion code and not at the matrix. Random pairs compare
 * the layouts and word forms with it, and two exhaustive tests cover 24-bit input. Long runs are
 * instead compared with the word forms, and the last test feeds weights that give no usable
 * matrix.
 */
#include "dsp/color_space_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using image::BiColorSpaceConverter;
using image::ColorSpaceConverter;

// Function-local statics are built on first call, so kAll below can take their addresses while it
// is being initialised itself.
const ColorSpaceConverter& Bt601() { static const ColorSpaceConverter c(0.299, 0.114, false); return c; }
const ColorSpaceConverter& Bt709() { static const ColorSpaceConverter c(0.2126, 0.0722, false); return c; }
const ColorSpaceConverter& Bt2020() { static const ColorSpaceConverter c(0.2627, 0.0593, false); return c; }
// Same weights as Bt601 with full range, so these two differ only in scaling and black level.
const ColorSpaceConverter& Jpeg() { static const ColorSpaceConverter c(0.299, 0.114, true); return c; }
const ColorSpaceConverter* const kAll[] = {&Bt601(), &Bt709(), &Bt2020(), &Jpeg()};

using Bytes = std::vector<uint8_t>;

// The conversion rules in 64-bit arithmetic, unclamped where the test wants to see the range.
struct Reference {
  // Held by reference and read at call time: the converter must outlive the Reference, and its
  // coefficients are taken as given. CoefficientTables is what checks those.
  const ColorSpaceConverter& c;
  // Adding 32768, half of 65536, before the shift rounds to nearest. White in Bt601: (16828 +
  // 33038 + 6416) * 255 + 32768 = 14384678, shifted right by 16 gives 219, plus black 16 is 235.
  int64_t Luma(int r, int g, int b) const {
    const int32_t* d = c.coefDir;
    return ((int64_t{d[0]} * r + int64_t{d[1]} * g + int64_t{d[2]} * b + 32768) >> 16) + c.blackLevel;
  }
  // Row 1 is Cb and row 2 is Cr. The sum can be negative, and the shift then rounds down: red in
  // Bt601 has Cb -9713 * 255 + 32768 = -2444047, which shifts to -38 and becomes 90 once 128 is
  // added.
  int64_t Chroma(int row, int r, int g, int b) const {
    const int32_t* d = c.coefDir + 3 * row;
    return ((int64_t{d[0]} * r + int64_t{d[1]} * g + int64_t{d[2]} * b + 32768) >> 16) + 128;
  }
  static uint8_t Clamp(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }
  // Y0, U, Y1, V of a pixel pair given as R, G, B bytes.
  std::array<uint8_t, 4> ToYuv(const uint8_t* p0, const uint8_t* p1) const {
    // The pair shares one U and one V, taken from the average colour, while each pixel keeps its
    // own luma. The + 1 rounds halves up: 10 and 11 average to 11.
    const int r = (p0[0] + p1[0] + 1) >> 1, g = (p0[1] + p1[1] + 1) >> 1, b = (p0[2] + p1[2] + 1) >> 1;
    return {Clamp(Luma(p0[0], p0[1], p0[2])), Clamp(Chroma(1, r, g, b)), Clamp(Luma(p1[0], p1[1], p1[2])),
            Clamp(Chroma(2, r, g, b))};
  }
  // Offsets come off before the multiplication, and a positive sum is rounded up, not to nearest.
  // Limited white needs this: 76309 * 219 = 16711671 is 9 short of 255 * 65536, so a plain shift
  // would give 254.
  uint8_t Rgb(int row, int y, int u, int v) const {
    const int32_t* m = c.coefInv + 3 * row;
    const int64_t sum = int64_t{m[0]} * (y - c.blackLevel) + int64_t{m[1]} * (u - 128) + int64_t{m[2]} * (v - 128);
    // Negative sums are caught first because std::min bounds only the top; a negative result would
    // wrap in the cast to uint8_t.
    return sum < 0 ? 0 : static_cast<uint8_t>(std::min<int64_t>((sum + 65535) >> 16, 255));
  }
  // R, G, B of both pixels of Y0, U, Y1, V.
  std::array<uint8_t, 6> FromYuv(int y0, int u, int y1, int v) const {
    return {Rgb(0, y0, u, v), Rgb(1, y0, u, v), Rgb(2, y0, u, v),
            Rgb(0, y1, u, v), Rgb(1, y1, u, v), Rgb(2, y1, u, v)};
  }
};

TEST(ColorSpaceConverterTest, CoefficientTables) {
  struct Case { const ColorSpaceConverter* c; std::array<int32_t, 9> dir, inv; };
  const Case cases[] = {
      {&Bt601(), {16828, 33038, 6416, -9713, -19070, 28784, 28784, -24103, -4681},
       {76309, 0, 104597, 76309, -25674, -53278, 76309, 132201, 0}},
      {&Bt709(), {11965, 40254, 4063, -6595, -22188, 28784, 28784, -26145, -2639},
       {76309, 0, 117489, 76309, -13975, -34924, 76309, 138438, 0}},
      {&Bt2020(), {14785, 38160, 3337, -8038, -20746, 28784, 28784, -26469, -2315},
       {76309, 0, 110013, 76309, -12276, -42626, 76309, 140363, 0}},
      // 65535 first: the computed inverse element is 0.9999999999999999.
      {&Jpeg(), {19595, 38469, 7471, -11058, -21709, 32768, 32768, -27439, -5328},
       {65535, 0, 91881, 65536, -22553, -46801, 65536, 116129, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(std::equal(c.dir.begin(), c.dir.end(), c.c->coefDir)) << c.c->Kr;
    EXPECT_TRUE(std::equal(c.inv.begin(), c.inv.end(), c.c->coefInv)) << c.c->Kr;
  }
  EXPECT_EQ(Bt601().blackLevel, 16);
  EXPECT_EQ(Jpeg().lumaRange, 255);
  EXPECT_EQ(Bt709().chromaRange, 224);
}

TEST(ColorSpaceConverterTest, KnownPixels) {
  const uint8_t whiteBlack[] = {255, 255, 255, 0, 0, 0};
  uint8_t yuyv[4];
  // White and black in one pair: each keeps its own luma, and their grey average leaves both
  // chroma bytes at 128.
  ASSERT_TRUE(Bt601().RGB2YUYV(yuyv, whiteBlack, 2, 3));
  EXPECT_EQ(Bytes(yuyv, yuyv + 4), (Bytes{235, 128, 16, 128}));

  const uint8_t red[] = {255, 0, 0, 255, 0, 0};
  ASSERT_TRUE(Bt601().RGB2YUYV(yuyv, red, 2, 3));
  EXPECT_EQ(Bytes(yuyv, yuyv + 4), (Bytes{81, 90, 81, 240}));
  // In a BGR word red sits in bits 16-23. The result reads from the low byte up as 0x51, 0x5A,
  // 0x51, 0xF0, the same 81, 90, 81, 240 as above.
  EXPECT_EQ(Bt601().BGR2YUYV(0xFF0000u, 0xFF0000u), 0xF0515A51u);
  EXPECT_EQ(Bt601().YUYV2RGB(0xF0515A51u), 0xFF0000FFFF0000FFull);  // 255, 0, 0, A 255 twice

  const uint32_t blue = 0xFF0000u, pureRed = 0x0000FFu;  // RGB words
  // Full-range chroma overshoots by one here: 32768 * 255 + 32768 is exactly 128 * 65536, so Cb
  // for blue and Cr for red reach 256 and must be clamped to 255, not wrapped to 0.
  const uint32_t b = Jpeg().RGB2YUYV(blue, blue), r = Jpeg().RGB2YUYV(pureRed, pureRed);
  EXPECT_EQ(b & 0xFF, 29u);
  EXPECT_EQ((b >> 8) & 0xFF, 255u);
  EXPECT_EQ(r & 0xFF, 76u);
  EXPECT_EQ(r >> 24, 255u);

  for (const ColorSpaceConverter* c : kAll) {
    // The multiplication puts the same luma in bytes 0 and 2, and the addition puts 128 in both
    // chroma bytes. Black 16 gives 0x80108010.
    const unsigned black = c->blackLevel * 0x00010001u + 0x80008000u;
    const unsigned white = (c->blackLevel + c->lumaRange) * 0x00010001u + 0x80008000u;
    EXPECT_EQ(c->YUYV2RGB(black), 0xFF000000FF000000ull) << c->Kr;
    // Jpeg's red row starts with 65535, so its white depends on rounding up: 65535 * 255 + 65535
    // still shifts to 255.
    EXPECT_EQ(c->YUYV2RGB(white), 0xFFFFFFFFFFFFFFFFull) << c->Kr;
    EXPECT_EQ(c->YUYV2RGB(0x80008000u) & 0xFFFFFF, 0u);  // Y 0, below black when limited: no wrap
  }
}

TEST(ColorSpaceConverterTest, BadRunsWriteNothing) {
  const ColorSpaceConverter& c = Bt601();
  using Op = bool (ColorSpaceConverter::*)(void*, void const*, unsigned int, int) const;
  // The member pointer type selects the buffer overload; several of these names also have a word
  // form.
  const Op ops[] = {&ColorSpaceConverter::RGB2YUYV,   &ColorSpaceConverter::BGR2YUYV,
                    &ColorSpaceConverter::RGB2UYVY,   &ColorSpaceConverter::BGR2UYVY,
                    &ColorSpaceConverter::YUYV2RGB,   &ColorSpaceConverter::UYVY2RGB,
                    &ColorSpaceConverter::RGB2YUAYVA, &ColorSpaceConverter::BGR2YUAYVA,
                    &ColorSpaceConverter::YUAYVA2RGB, &ColorSpaceConverter::YUAYVA2BGR};
  const Bytes src(64, 200);
  for (Op op : ops) {
    Bytes dst(64, 7);
    // Three ways to be refused: an odd count, then pixel sizes just below and just above the
    // accepted 3 and 4.
    EXPECT_FALSE((c.*op)(dst.data(), src.data(), 3, 3));
    EXPECT_FALSE((c.*op)(dst.data(), src.data(), 2, 2));
    EXPECT_FALSE((c.*op)(dst.data(), src.data(), 2, 5));
    // An empty run is a success, yet it must leave the buffer alone too, so the check for the fill
    // value 7 covers this call as well.
    EXPECT_TRUE((c.*op)(dst.data(), src.data(), 0, 4));
    EXPECT_EQ(dst, Bytes(64, 7));
  }
  BiColorSpaceConverter bi(Bt709(), Bt601());
  Bytes dst(64, 7);
  EXPECT_FALSE(bi.YUYV2YUYV(dst.data(), src.data(), 5));
  EXPECT_FALSE(bi.UYVY2UYVY(dst.data(), src.data(), 1));
  EXPECT_TRUE(bi.UYVY2UYVY(dst.data(), src.data(), 0));
  EXPECT_EQ(dst, Bytes(64, 7));
}

TEST(ColorSpaceConverterTest, Alpha) {
  const ColorSpaceConverter& c = Bt601();
  const uint8_t rgba[] = {10, 20, 30, 40, 50, 60, 70, 80};
  uint8_t yuayva[6];
  ASSERT_TRUE(c.RGB2YUAYVA(yuayva, rgba, 2, 4));
  // Alpha bytes sit at offsets 2 and 5, after each pixel's luma and chroma, and are copied without
  // scaling.
  EXPECT_EQ(yuayva[2], 40);
  EXPECT_EQ(yuayva[5], 80);
  // With 3-byte pixels there is no alpha to read, so opaque 255 is stored.
  ASSERT_TRUE(c.RGB2YUAYVA(yuayva, rgba, 2, 3));
  EXPECT_EQ(yuayva[2], 255);
  EXPECT_EQ(yuayva[5], 255);

  uint8_t out[8];
  std::memset(out, 9, sizeof out);
  yuayva[2] = 1, yuayva[5] = 2;
  ASSERT_TRUE(c.YUAYVA2RGB(out, yuayva, 2, 4));
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[7], 2);
  std::memset(out, 9, sizeof out);
  ASSERT_TRUE(c.YUAYVA2BGR(out, yuayva, 2, 3));
  EXPECT_EQ(out[6], 9);  // only six bytes written
  // The second pixel occupies bytes 4-7 of the 64-bit pair, which puts its alpha in the top byte.
  EXPECT_EQ(c.YUAYVA2RGB(yuayva) >> 56, 2u);

  const uint8_t yuyv[8] = {100, 90, 110, 160, 120, 140, 130, 120};
  std::memset(out, 9, sizeof out);
  Bytes wide(16, 9);
  ASSERT_TRUE(c.YUYV2RGB(wide.data(), yuyv, 4, 4));
  // YUYV carries no alpha, so each fourth output byte must be 255 and not the old fill value 9.
  for (int i = 3; i < 16; i += 4) EXPECT_EQ(wide[i], 255) << i;
}

// Every layout and word form of every converter agrees with the reference on random pairs.
TEST(ColorSpaceConverterTest, LayoutsAgreeWithReference) {
  // The fixed seed repeats the same pairs on every run, so a failure can be reproduced.
  std::mt19937 rng(21);
  for (const ColorSpaceConverter* c : kAll) {
    const Reference ref{*c};
    for (int n = 0; n < 2000; ++n) {
      uint8_t rgba[8], bgra[8];
      for (uint8_t& b : rgba) b = static_cast<uint8_t>(rng());
      for (int p = 0; p < 2; ++p) {
        bgra[4 * p] = rgba[4 * p + 2], bgra[4 * p + 1] = rgba[4 * p + 1];
        bgra[4 * p + 2] = rgba[4 * p], bgra[4 * p + 3] = rgba[4 * p + 3];
      }
      const uint8_t rgb[6] = {rgba[0], rgba[1], rgba[2], rgba[4], rgba[5], rgba[6]};
      const uint8_t bgr[6] = {bgra[0], bgra[1], bgra[2], bgra[4], bgra[5], bgra[6]};
      const auto want = ref.ToYuv(rgba, rgba + 4);
      // One reference result is rearranged for each layout, so a layout can fail only through its
      // byte order or its own arithmetic.
      const Bytes yuyv{want[0], want[1], want[2], want[3]}, uyvy{want[1], want[0], want[3], want[2]};
      const Bytes yuayva3{want[0], want[1], 255, want[2], want[3], 255};
      const Bytes yuayva4{want[0], want[1], rgba[3], want[2], want[3], rgba[7]};
      uint8_t out[8];
      auto got = [&](int n) { return Bytes(out, out + n); };
      ASSERT_TRUE(c->RGB2YUYV(out, rgb, 2, 3)); EXPECT_EQ(got(4), yuyv);
      ASSERT_TRUE(c->RGB2YUYV(out, rgba, 2, 4)); EXPECT_EQ(got(4), yuyv);
      ASSERT_TRUE(c->BGR2YUYV(out, bgr, 2, 3)); EXPECT_EQ(got(4), yuyv);
      ASSERT_TRUE(c->BGR2YUYV(out, bgra, 2, 4)); EXPECT_EQ(got(4), yuyv);
      ASSERT_TRUE(c->RGB2UYVY(out, rgb, 2, 3)); EXPECT_EQ(got(4), uyvy);
      ASSERT_TRUE(c->BGR2UYVY(out, bgra, 2, 4)); EXPECT_EQ(got(4), uyvy);
      ASSERT_TRUE(c->RGB2YUAYVA(out, rgb, 2, 3)); EXPECT_EQ(got(6), yuayva3);
      ASSERT_TRUE(c->RGB2YUAYVA(out, rgba, 2, 4)); EXPECT_EQ(got(6), yuayva4);
      ASSERT_TRUE(c->BGR2YUAYVA(out, bgra, 2, 4)); EXPECT_EQ(got(6), yuayva4);
      uint32_t w0, w1, b0, b1;
      // On a little-endian host memcpy puts the first byte in bits 0-7, the order the header
      // defines for words. The word comparisons in this test rely on that.
      std::memcpy(&w0, rgba, 4), std::memcpy(&w1, rgba + 4, 4);
      std::memcpy(&b0, bgra, 4), std::memcpy(&b1, bgra + 4, 4);
      uint32_t word;
      std::memcpy(&word, yuyv.data(), 4);
      EXPECT_EQ(c->RGB2YUYV(w0, w1), word);
      EXPECT_EQ(c->BGR2YUYV(b0, b1), word);
      std::memcpy(&word, uyvy.data(), 4);
      EXPECT_EQ(c->RGB2UYVY(w0, w1), word);
      EXPECT_EQ(c->BGR2UYVY(b0, b1), word);
      c->BGR2YUAYVA(b0, b1, out);
      EXPECT_EQ(got(6), yuayva4);
      c->RGB2YUAYVA(w0, w1, out);
      EXPECT_EQ(got(6), yuayva4);

      // Back: the random bytes read as YUV.
      const auto back = ref.FromYuv(rgba[0], rgba[1], rgba[2], rgba[3]);
      const Bytes rgb6(back.begin(), back.end());
      const Bytes bgr6{back[2], back[1], back[0], back[5], back[4], back[3]};
      const Bytes rgbx{back[0], back[1], back[2], 255, back[3], back[4], back[5], 255};
      const Bytes bgrx{back[2], back[1], back[0], 255, back[5], back[4], back[3], 255};
      const uint8_t asUyvy[4] = {rgba[1], rgba[0], rgba[3], rgba[2]};
      // Alpha values 11 and 22 are distinct from each other and from 255, so swapped or defaulted
      // alpha shows up in the YUAYVA2BGR word check below.
      const uint8_t asYuayva[6] = {rgba[0], rgba[1], 11, rgba[2], rgba[3], 22};
      ASSERT_TRUE(c->YUYV2RGB(out, rgba, 2, 3)); EXPECT_EQ(got(6), rgb6);
      ASSERT_TRUE(c->YUYV2RGB(out, rgba, 2, 4)); EXPECT_EQ(got(8), rgbx);
      ASSERT_TRUE(c->UYVY2RGB(out, asUyvy, 2, 3)); EXPECT_EQ(got(6), rgb6);
      ASSERT_TRUE(c->YUAYVA2RGB(out, asYuayva, 2, 3)); EXPECT_EQ(got(6), rgb6);
      ASSERT_TRUE(c->YUAYVA2BGR(out, asYuayva, 2, 3)); EXPECT_EQ(got(6), bgr6);
      uint64_t pair;
      std::memcpy(&word, rgba, 4);
      std::memcpy(&pair, rgbx.data(), 8);
      EXPECT_EQ(c->YUYV2RGB(word), pair);
      std::memcpy(&word, asUyvy, 4);
      EXPECT_EQ(c->UYVY2RGB(word), pair);
      std::memcpy(&pair, bgrx.data(), 8);
      EXPECT_EQ(c->UYVY2BGR(word), pair);
      std::memcpy(&word, rgba, 4);
      EXPECT_EQ(c->YUYV2BGR(word), pair);
      Bytes withAlpha = bgrx;
      withAlpha[3] = 11, withAlpha[7] = 22;
      std::memcpy(&pair, withAlpha.data(), 8);
      EXPECT_EQ(c->YUAYVA2BGR(asYuayva), pair);
      // The checks above are mostly non-fatal, so one bad pair reports every form that disagrees;
      // stopping here avoids repeating that for thousands of pairs.
      if (HasFailure()) return;
    }
  }
}

// All 2^24 colours, each as the first pixel of one pair and the second of another.
TEST(ColorSpaceConverterTest, EveryColourMatchesReference) {
  constexpr uint32_t kColours = 1u << 24, kChunk = 1u << 16;
  Bytes rgb(2 * 3 * kChunk), yuyv(4 * kChunk);
  for (const ColorSpaceConverter* c : kAll) {
    const Reference ref{*c};
    const bool limited = c->blackLevel == 16;
    uint64_t mismatches = 0, outOfRange = 0;
    for (uint32_t base = 0; base < kColours; base += kChunk) {
      for (uint32_t i = 0; i < kChunk; ++i) {
        // An odd multiplier modulo 2^24 maps distinct a to distinct b, so b also passes through
        // each colour exactly once. For a = 0, b is 12345.
        const uint32_t a = base + i, b = (a * 2654435761u + 12345u) & (kColours - 1);
        uint8_t* p = &rgb[6 * i];
        p[0] = a >> 16, p[1] = a >> 8, p[2] = a, p[3] = b >> 16, p[4] = b >> 8, p[5] = b;
      }
      // Each call converts 131072 pixels in one run; 256 such chunks cover the colours without
      // holding them all in memory.
      ASSERT_TRUE(c->RGB2YUYV(yuyv.data(), rgb.data(), 2 * kChunk, 3));
      for (uint32_t i = 0; i < kChunk; ++i) {
        const uint8_t* p = &rgb[6 * i];
        const auto want = ref.ToYuv(p, p + 3);
        // Mismatches are counted and checked once per converter, because an assertion per pair
        // could print millions of failures.
        mismatches += std::memcmp(want.data(), &yuyv[4 * i], 4) != 0;
        // Limited converters must stay within 16-235 and 16-240 before clamping. Full range is
        // left out because its chroma can reach 256.
        if (limited) {
          const int r = (p[0] + p[3] + 1) >> 1, g = (p[1] + p[4] + 1) >> 1, bl = (p[2] + p[5] + 1) >> 1;
          // Only the first pixel's luma is tested, which is enough since each colour comes first
          // once.
          const int64_t y = ref.Luma(p[0], p[1], p[2]), u = ref.Chroma(1, r, g, bl), v = ref.Chroma(2, r, g, bl);
          outOfRange += y < 16 || y > 235 || u < 16 || u > 240 || v < 16 || v > 240;
        }
      }
    }
    // Kr alone would not tell Bt601 from Jpeg, hence the range in the message.
    EXPECT_EQ(mismatches, 0u) << c->Kr << (limited ? " limited" : " full");
    EXPECT_EQ(outOfRange, 0u) << c->Kr;
  }
}

// All 2^24 (Y, U, V): Y as the first luma, its complement as the second.
TEST(ColorSpaceConverterTest, EveryYuvMatchesReference) {
  constexpr uint32_t kCodes = 1u << 24, kChunk = 1u << 16;
  Bytes yuyv(4 * kChunk), rgb(6 * kChunk);
  for (const ColorSpaceConverter* c : kAll) {
    const Reference ref{*c};
    uint64_t mismatches = 0;
    for (uint32_t base = 0; base < kCodes; base += kChunk) {
      for (uint32_t i = 0; i < kChunk; ++i) {
        const uint32_t k = base + i;
        uint8_t* q = &yuyv[4 * i];
        // The bytes of k are Y, U and V from the top down. Complementing Y for the second pixel
        // means that pixel also meets each (Y, U, V) once, paired with a different luma.
        q[0] = k >> 16, q[1] = k >> 8, q[2] = 255 - (k >> 16), q[3] = k;
      }
      ASSERT_TRUE(c->YUYV2RGB(rgb.data(), yuyv.data(), 2 * kChunk, 3));
      for (uint32_t i = 0; i < kChunk; ++i) {
        const uint8_t* q = &yuyv[4 * i];
        const auto want = ref.FromYuv(q[0], q[1], q[2], q[3]);
        mismatches += std::memcmp(want.data(), &rgb[6 * i], 6) != 0;
      }
    }
    EXPECT_EQ(mismatches, 0u) << c->Kr;
  }
}

TEST(BiColorSpaceConverterTest, Coefficients) {
  // Target first, source second. The first column is 65536, 0, 0 for any pair of converters here:
  // luma passes at unit gain and never leaks into chroma.
  BiColorSpaceConverter bi(Bt709(), Bt601());
  const int32_t want[9] = {65536, -7745, -13938, 0, 66757, 7511, 0, 4918, 67195};
  EXPECT_TRUE(std::equal(want, want + 9, bi.coef));
  for (const ColorSpaceConverter* to : kAll)
    for (const ColorSpaceConverter* from : kAll) {
      BiColorSpaceConverter b(*to, *from);
      EXPECT_EQ(b.coef[0], 65536);
      EXPECT_EQ(b.coef[3], 0);
      EXPECT_EQ(b.coef[6], 0);
    }
  // Both sides have the same weights, and the range plays no part in the matrix, so the result is
  // the identity even from limited to full.
  BiColorSpaceConverter jpeg(Jpeg(), Bt601());
  const int32_t identity[9] = {65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
  EXPECT_TRUE(std::equal(identity, identity + 9, jpeg.coef));
}

TEST(BiColorSpaceConverterTest, Rematrixes) {
  struct Case { const ColorSpaceConverter* to; const ColorSpaceConverter* from; Bytes in, out; };
  // Results round down. In the first case luma is 65 * 65536 + 38 * 7745 - 112 * 13938 = 2993094,
  // or 45.67, giving 45 + 16 = 61. The second holds luma 255 at 219, which is 235 - 16, and adds
  // Jpeg's black 0. The last two show that equal colour spaces still clamp: 250 becomes 240 while
  // in-range values pass unchanged.
  const Case cases[] = {
      {&Bt709(), &Bt601(), {81, 90, 81, 240}, {61, 102, 61, 239}},
      {&Jpeg(), &Bt601(), {0, 0, 255, 255}, {0, 1, 219, 255}},  // no stretch; chroma 1..255
      {&Bt601(), &Bt601(), {0, 0, 255, 255}, {16, 16, 235, 240}},
      {&Bt601(), &Bt601(), {100, 30, 200, 250}, {100, 30, 200, 240}},
  };
  for (const auto& c : cases) {
    BiColorSpaceConverter bi(*c.to, *c.from);
    Bytes out(4);
    ASSERT_TRUE(bi.YUYV2YUYV(out.data(), c.in.data(), 2));
    EXPECT_EQ(out, c.out);
    const Bytes uyvyIn{c.in[1], c.in[0], c.in[3], c.in[2]};
    ASSERT_TRUE(bi.UYVY2UYVY(out.data(), uyvyIn.data(), 2));
    EXPECT_EQ(out, (Bytes{c.out[1], c.out[0], c.out[3], c.out[2]}));
  }
}

// Same picture content in the two layouts gives the same samples in the two layouts.
TEST(BiColorSpaceConverterTest, LayoutsAgree) {
  std::mt19937 rng(7);
  Bytes yuyv(4096), uyvy(4096), a(4096), b(4096);
  for (size_t i = 0; i < yuyv.size(); i += 4) {
    for (int k = 0; k < 4; ++k) yuyv[i + k] = static_cast<uint8_t>(rng());
    // Swapping the bytes within each half of the group turns Y0 U Y1 V into U Y0 V Y1.
    uyvy[i] = yuyv[i + 1], uyvy[i + 1] = yuyv[i], uyvy[i + 2] = yuyv[i + 3], uyvy[i + 3] = yuyv[i + 2];
  }
  for (const ColorSpaceConverter* to : kAll)
    for (const ColorSpaceConverter* from : kAll) {
      BiColorSpaceConverter bi(*to, *from);
      // 4096 bytes at two bytes per pixel make 2048 pixels.
      ASSERT_TRUE(bi.YUYV2YUYV(a.data(), yuyv.data(), 2048));
      ASSERT_TRUE(bi.UYVY2UYVY(b.data(), uyvy.data(), 2048));
      for (size_t i = 0; i < a.size(); i += 4)
        ASSERT_TRUE(a[i] == b[i + 1] && a[i + 1] == b[i] && a[i + 2] == b[i + 3] && a[i + 3] == b[i + 2]) << i;
    }
}

// Long runs go through the block code: every buffer form, both pixel sizes, runs ending inside a
// block, and black levels that need the 64-bit addition, pair by pair against the word forms.
TEST(ColorSpaceConverterTest, LongRunsMatchPairForms) {
  using Buffer = bool (ColorSpaceConverter::*)(void*, void const*, unsigned int, int) const;
  using Word = unsigned int (ColorSpaceConverter::*)(unsigned int, unsigned int) const;
  // The pair's two member types pick the buffer overload and the word overload of the same name.
  const std::pair<Buffer, Word> forms[] = {{&ColorSpaceConverter::RGB2YUYV, &ColorSpaceConverter::RGB2YUYV},
                                           {&ColorSpaceConverter::BGR2YUYV, &ColorSpaceConverter::BGR2YUYV},
                                           {&ColorSpaceConverter::RGB2UYVY, &ColorSpaceConverter::RGB2UYVY},
                                           {&ColorSpaceConverter::BGR2UYVY, &ColorSpaceConverter::BGR2UYVY}};
  // Copies, because the shared converters are const. Changing blackLevel afterwards leaves the
  // coefficients as they were built.
  ColorSpaceConverter highBlack = Bt709(), lowBlack = Jpeg(), edgeBlack = Bt601();
  // With black at either end of int32_t, adding a luma can leave the 32-bit range, so a wrapped
  // sum would clamp to the wrong end.
  highBlack.blackLevel = INT32_MAX;
  lowBlack.blackLevel = INT32_MIN;
  edgeBlack.blackLevel = (1 << 30) - 1;
  std::mt19937 rng(2130);
  const ColorSpaceConverter* const converters[] = {&Bt601(), &Jpeg(), &highBlack, &lowBlack, &edgeBlack};
  for (const ColorSpaceConverter* c : converters) {
    for (const auto& [buffer, word] : forms) {
      for (int bpp : {3, 4}) {
        // From a single pair up to 197 pairs; 128 and 130 differ by one pair, so a run is tried
        // with and without that extra tail.
        for (unsigned pixels : {2u, 128u, 130u, 2 * 197u}) {
          Bytes src(pixels * bpp), dst(2 * pixels);
          for (uint8_t& x : src) x = static_cast<uint8_t>(rng());
          ASSERT_TRUE((c->*buffer)(dst.data(), src.data(), pixels, bpp));
          for (unsigned i = 0; i < pixels / 2; ++i) {
            // Builds the word from the three colour bytes only. The first byte goes to bits 0-7,
            // which suits RGB and BGR alike, and a fourth byte is ignored since these layouts hold
            // no alpha.
            auto pixel = [&](unsigned n) {
              const uint8_t* p = &src[n * bpp];
              return p[0] | p[1] << 8 | static_cast<unsigned>(p[2]) << 16;
            };
            unsigned got;
            std::memcpy(&got, &dst[4 * i], 4);
            ASSERT_EQ(got, (c->*word)(pixel(2 * i), pixel(2 * i + 1)))
                << "black " << c->blackLevel << " bpp " << bpp << " pixels " << pixels << " pair " << i;
          }
        }
      }
    }
  }
}

// Weights are not checked, but odd ones must still give defined results.
TEST(ColorSpaceConverterTest, OddWeightsStayDefined) {
  // Weights that add up to 1 leave green with weight 0, so the green column is all zeros and the
  // matrix has no inverse.
  ColorSpaceConverter singular(0.5, 0.5, false);
  for (int32_t k : singular.coefInv) EXPECT_EQ(k, 0);  // inversion failed: zeroed matrix
  EXPECT_FALSE(singular.CalculateColorSpaceMatrices());

  ColorSpaceConverter divByZero(1.0, 0.0, true);  // infinities and NaN in the matrix
  // Converting NaN or infinity straight to an integer is undefined in C++, so each coefficient
  // must be zero, an int32_t limit or an ordinary value. Full-range elements normally stay within
  // 65536, and 70000 leaves a little room.
  for (int32_t k : divByZero.coefDir) EXPECT_TRUE(k == 0 || k == INT32_MAX || k == INT32_MIN || (k > -70000 && k < 70000));
  ColorSpaceConverter huge(1e6, -3e6, true);  // sums overflow 32 bits and wrap
  const Bytes src(24, 255);
  Bytes dst(32);
  for (const ColorSpaceConverter* c : {&singular, &divByZero, &huge}) {
    // Only success is checked, since the pixel values mean nothing with such weights. Eight pixels
    // fill the 24 source bytes at 3 bytes each and the 32 destination bytes at 4 each.
    EXPECT_TRUE(c->RGB2YUYV(dst.data(), src.data(), 8, 3));
    EXPECT_TRUE(c->YUYV2RGB(dst.data(), src.data(), 8, 4));
    BiColorSpaceConverter bi(*c, Bt601());
    EXPECT_TRUE(bi.YUYV2YUYV(dst.data(), src.data(), 8));
  }
}

}  // namespace
