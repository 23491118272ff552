/*
 * Checks mixing, down-mixing, gain and fades on interleaved and per-channel sample blocks,
 * comparing results bit for bit or by exact value nearly throughout, so that a change in rounding
 * or in the order of operations shows up as a failure. Each test builds small buffers of its own,
 * runs the functions in place or from source to destination, and compares against values worked
 * out by hand; no state passes between tests. The typed overloads take the format from the pointer
 * type, while the untyped ones take a bit width and a float flag and return false for a format
 * they don't support.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/sample_convert_copy.h"
#include "dsp/testing/sample_bytes.h"

namespace dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MixTest, GainsAndRounding) {
  float f[1] = {0.75f};
  const float f2[1] = {0.75f};
  // The last two arguments are the destination gain, then the source gain: 0.75 x 1 + 0.75 x 1 =
  // 1.5.
  ConvertAddInterleavedChannels(f, f2, 1, 1, 1.0, 1.0);
  EXPECT_EQ(f[0], 1.5f);  // no clamping

  // A double source is rounded to float before it enters a float block.
  float one[1] = {1.0f};
  // As a float this is exactly -1, so the sum is 0; adding in double first would leave -2^-30.
  const double below[1] = {-(1 + std::ldexp(1.0, -30))};
  ConvertAddInterleavedChannels(one, below, 1, 1, 1.0, 1.0);
  EXPECT_EQ(one[0], 0.0f);

  // Two products rounded apart and then added: a fused multiply-add would leave ±2^-104.
  const double e = 1 + std::ldexp(1.0, -52);
  double d[1] = {e};
  const double minus[1] = {-e};
  ConvertAddInterleavedChannels(d, minus, 1, 1, e, e);
  EXPECT_EQ(d[0], 0.0);

  // x x gS x 2^-15 left to right overflows: +inf, where x x 2^-15 x gS would give 5e307.
  double big[1] = {0.25};
  const short half[1] = {16384};
  ConvertAddInterleavedChannels(big, half, 1, 1, 0.0, 1e308);
  EXPECT_EQ(big[0], kInf);

  // No shortcut for gain 0: a destination holding infinity ends as NaN.
  double inf[1] = {kInf};
  // The destination is multiplied even by gain 0, and inf x 0 is NaN, which the source term can't
  // remove.
  ConvertAddInterleavedChannels(inf, half, 1, 1, 0.0, 1.0);
  EXPECT_TRUE(std::isnan(inf[0]));

  // `stored` is the raw sample and `value` the number it must decode to. Unsigned 8-bit is centred
  // on 128, so 255 gives 127/128, and 24-bit -1 fails if its three bytes aren't sign-extended.
  struct Case { testing::Format src; double stored; double value; };
  const Case cases[] = {
      {{8, false}, 128, 0.0},   {{8, false}, 0, -1.0},          {{8, false}, 255, 127.0 / 128},
      {{16, false}, -32768, -1.0}, {{16, false}, 32767, 32767.0 / 32768},
      {{32, false}, -2147483648.0, -1.0}, {{24, false}, -8388608, -1.0},
      {{24, false}, 8388607, 8388607.0 / 8388608}, {{24, false}, -1, -std::ldexp(1.0, -23)},
  };
  for (const auto& c : cases) {
    unsigned char in[8];
    testing::EncodeSample(c.src, c.stored, in);
    double out[1] = {0.5};
    ASSERT_TRUE(ConvertAddInterleavedChannels(out, 64, true, in, c.src.bits, c.src.isFloat, 1, 1, 1.0, 2.0));
    // Destination gain 1 and source gain 2 give 0.5 + 2 x value, so swapped gains would show. For
    // stored 0 in 8 bits that is 0.5 - 2 = -1.5.
    EXPECT_EQ(out[0], 0.5 + 2 * c.value) << c.src.bits << " " << c.stored;
  }
}

TEST(MixTest, ByMask) {
  // 4 channels, mask 5: source pairs go to channels 0 and 2; 1 and 3 keep their bits.
  float dst[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const float src[4] = {10, 20, 30, 40};
  // The source is packed with as many channels as the mask selects, not four: frame 0 is {10, 20},
  // giving 1 + 10 = 11 and 3 + 20 = 23.
  ConvertAddInterleavedChannelsByMask(dst, src, 2, 4, 5u, 1.0, 1.0);
  const float want[8] = {11, 2, 23, 4, 35, 6, 47, 8};
  EXPECT_EQ(std::memcmp(dst, want, sizeof dst), 0);

  // 3 channels, only bits 3-31: nothing, still true.
  float three[3] = {1, 2, 3};
  EXPECT_TRUE(ConvertAddInterleavedChannelsByMask(three, src, 32, true, 1, 3, ~7u, 1.0, 1.0));
  EXPECT_EQ(three[2], 3);

  // 2 channels, mask 7: the selection is 3, every channel: as the plain form.
  float a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 4};
  ConvertAddInterleavedChannelsByMask(a, src, 2, 2, 7u, 0.5, 2.0);
  ConvertAddInterleavedChannels(b, src, 2, 2, 0.5, 2.0);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);

  // 32 channels, bits 0 and 31.
  std::vector<double> wide(64, 1.0);
  const double pair[4] = {1, 2, 3, 4};
  // Source channel 1 must land on channel 31, the highest the mask can name: 1 + 2 = 3 in frame 0,
  // and 1 + 4 = 5 at index 63 in frame 1.
  ConvertAddInterleavedChannelsByMask(wide.data(), pair, 2, 32, 0x80000001u, 1.0, 1.0);
  EXPECT_EQ(wide[0], 2);
  EXPECT_EQ(wide[31], 3);
  EXPECT_EQ(wide[32], 4);
  EXPECT_EQ(wide[63], 5);
  EXPECT_EQ(wide[1], 1);

  // 33 channels: nothing (the plain form takes any count).
  std::vector<double> many(66, 1.0);
  EXPECT_TRUE(ConvertAddInterleavedChannelsByMask(many.data(), 64, true, pair, 64, true, 2, 33, 1u, 1.0, 1.0));
  EXPECT_EQ(many, std::vector<double>(66, 1.0));
  std::vector<double> plain(66, 0.0), ones(66, 1.0);
  ConvertAddInterleavedChannels(plain.data(), ones.data(), 2, 33, 1.0, 1.0);
  EXPECT_EQ(plain, ones);
}

TEST(MixTest, UnsupportedFormatsWriteNothing) {
  testing::GuardedBuffer dst(16);
  const std::vector<unsigned char> before(dst.data(), dst.data() + 16);
  const short src[4] = {1, 2, 3, 4};
  // Captures by reference, so each call looks at the current bytes and guards. One check after the
  // whole run of refused calls is enough, since a write by any of them would be expected to leave
  // a trace.
  auto unchanged = [&] { return std::memcmp(dst.data(), before.data(), 16) == 0 && dst.GuardsIntact(); };
  // Adding needs a float destination: 16-bit and 32-bit integer ones are refused here and below,
  // even with a supported source. Width and float flag count together, so 16 bits is valid as
  // integer but not as float.
  EXPECT_FALSE(ConvertAddInterleavedChannels(dst.data(), 16, false, src, 16, false, 2, 2, 1.0, 1.0));
  EXPECT_FALSE(ConvertAddInterleavedChannels(dst.data(), 32, true, src, 12, false, 2, 2, 1.0, 1.0));
  EXPECT_FALSE(ConvertAddInterleavedChannels(dst.data(), 32, true, src, 16, true, 2, 2, 1.0, 1.0));
  EXPECT_FALSE(ConvertAddInterleavedChannels(reinterpret_cast<float*>(dst.data()), src, 12, false, 2, 2, 1.0, 1.0));
  EXPECT_FALSE(ConvertAddInterleavedChannels(dst.data(), 16, true, src, 2, 2, 1.0, 1.0));
  EXPECT_FALSE(ConvertAddInterleavedChannelsByMask(dst.data(), 32, false, src, 16, false, 2, 2, 1u, 1.0, 1.0));
  EXPECT_FALSE(MixConvertSamples(dst.data(), 16, false, src, 16, false, 2, 2));
  EXPECT_FALSE(MixConvertSamples(dst.data(), 32, false, src, 16, false, 2, 2));
  EXPECT_FALSE(MixConvertSamples(dst.data(), 32, true, src, 16, true, 2, 2));
  EXPECT_FALSE(MixConvertSamples(reinterpret_cast<double*>(dst.data()), src, 2, 2, 12, false));
  const void* planes[2] = {src, src + 2};
  EXPECT_FALSE(ConvertMixScatteredChannels(dst.data(), 32, true, planes, 12, false, 2, 2));
  EXPECT_FALSE(ConvertMixScatteredChannels(dst.data(), 16, false, planes, 16, false, 2, 2));
  EXPECT_FALSE(ApplyGain(dst.data(), 24, true, 2, 2, 0.5));
  EXPECT_FALSE(ApplyLogGainFadeInterleavedByMask(dst.data(), 12, false, 2, 2, 1u, 1.0, 0.5));
  EXPECT_TRUE(unchanged());
  // Supported formats with nothing to do are still true.
  EXPECT_TRUE(ApplyGain(dst.data(), 8, false, 0, 2, 0.5));
  EXPECT_TRUE(ConvertAddInterleavedChannels(dst.data(), 32, true, src, 16, false, 0, 2, 1.0, 1.0));
  EXPECT_TRUE(MixConvertSamples(dst.data(), 64, true, src, 16, false, 2, 0));
  EXPECT_TRUE(unchanged());
}

TEST(DownMixTest, Averages) {
  float f[1];
  const int full[1] = {2147483647};
  MixConvertSamples(f, full, 1, 1);
  EXPECT_EQ(f[0], 1.0f);

  const unsigned char bytes[6] = {255, 255, 255, 1, 128, 128};
  float three[3];
  // Each frame is averaged around the 128 midpoint: (127 + 127) / 128 / 2 = 0.9921875, then 127
  // and -127 cancel, then two silent samples give 0.
  MixConvertSamples(three, bytes, 3, 2);
  EXPECT_EQ(three[0], 0.9921875f);
  EXPECT_EQ(three[1], 0.0f);
  EXPECT_EQ(three[2], 0.0f);

  // The sum times the nearest 1/3, not the sum divided by 3.
  const double d3[3] = {0.2, 1.0, 0.6};
  double d[1];
  MixConvertSamples(d, d3, 1, 3);
  // The nearest double to 1/3 lies just below it, so the result falls under 0.6. The nearest float
  // lies just above, so the float case below ends one step higher than the division.
  EXPECT_EQ(d[0], 0.5999999999999999);
  const float f3[3] = {0.25f, 0.9f, 0.7f};
  MixConvertSamples(f, f3, 1, 3);
  const float sum = (0.25f + 0.9f) + 0.7f;
  EXPECT_EQ(f[0], std::nextafter(sum / 3.0f, 1.0f));
  EXPECT_EQ(f[0], 0.6166666746139526f);

  // One channel of the same type is a byte copy.
  const double nan[2] = {kNaN, -0.0};
  double copy[2];
  MixConvertSamples(copy, nan, 2, 1);
  // Compared as bytes because NaN never equals itself and -0.0 == 0.0 would hide a lost sign.
  EXPECT_EQ(std::memcmp(copy, nan, sizeof nan), 0);
}

TEST(DownMixTest, ScatteredSums) {
  const float ones[1] = {1.0f};
  const float* fp[2] = {ones, ones};
  float f[1];
  // Unlike MixConvertSamples, this form sums without dividing by the channel count, so two
  // full-scale channels reach 2.0 and aren't clamped.
  ConvertMixScatteredChannels(f, fp, 1, 2);
  EXPECT_EQ(f[0], 2.0f);

  const short lowest[1] = {-32768};
  const short* sp[2] = {lowest, lowest};
  double d[1];
  ConvertMixScatteredChannels(d, sp, 1, 2);
  EXPECT_EQ(d[0], -2.0);

  // Last channel first: (1.0 + -1.0) + 2^-53; ascending would give 0.
  const double a[1] = {1.0}, b[1] = {std::ldexp(1.0, -53)}, c[1] = {-1.0};
  const double* dp[3] = {a, b, c};
  ConvertMixScatteredChannels(d, dp, 1, 3);
  // In ascending order 1.0 + 2^-53 is a tie that rounds back to 1.0, and the small term is lost
  // before -1.0 is added.
  EXPECT_EQ(d[0], std::ldexp(1.0, -53));

  // The low byte comes first, so this is -2^23, the 24-bit minimum.
  const Sample24 s24[1] = {{{0x00, 0x00, 0x80}}};
  const Sample24* s24p[1] = {s24};
  ConvertMixScatteredChannels(d, s24p, 1, 1);
  EXPECT_EQ(d[0], -1.0);

  // A null channel pointer writes nothing.
  const double* withNull[3] = {a, nullptr, c};
  // 7 is a marker: skipping just the null channel would store 1.0 + -1.0 = 0 instead. The untyped
  // call leaves it too, yet returns true, as the format is supported.
  d[0] = 7;
  ConvertMixScatteredChannels(d, withNull, 1, 3);
  EXPECT_EQ(d[0], 7);
  const void* untyped[3] = {a, nullptr, c};
  EXPECT_TRUE(ConvertMixScatteredChannels(d, 64, true, untyped, 64, true, 1, 3));
  EXPECT_EQ(d[0], 7);
}

template <class T>
std::vector<T> Gained(std::vector<T> v, double gain) {
  ApplyGain(v.data(), v.size(), 1, gain);
  return v;
}

TEST(GainTest, ScalesAndSaturates) {
  using U8 = std::vector<unsigned char>;
  // Scaling is around 128 and drops the fraction: 127 x 0.5 = 63.5 becomes 63, stored as 191. In
  // 16 bits, -1.5 becomes -1, so the cut is toward zero, not down.
  EXPECT_EQ(Gained(U8{255, 0, 128}, 0.5), (U8{191, 64, 128}));
  EXPECT_EQ(Gained(U8{200}, 2.0), U8{255});
  EXPECT_EQ(Gained(U8{0, 255, 7}, 0.0078), (U8{128, 128, 128}));  // below 0.007812: silence
  using S16 = std::vector<short>;
  EXPECT_EQ(Gained(S16{-3}, 0.5), S16{-1});
  EXPECT_EQ(Gained(S16{20000, -20000}, 3.0), (S16{32767, -32768}));
  EXPECT_EQ(Gained(S16{10}, 0.7), S16{7});  // in float; in double 6.99.. would give 6
  EXPECT_EQ(Gained(std::vector<int>{1 << 30}, 2.0), std::vector<int>{2147483647});
  std::vector<Sample24> s24{{{0x00, 0x00, 0x80}}};
  ApplyGain(s24.data(), 1, 1, 0.5);
  // -2^23 x 0.5 = -2^22, which is 0xC00000 with the top byte last.
  EXPECT_EQ(s24[0].bytes[2], 0xC0);
  EXPECT_EQ(s24[0].bytes[0] | s24[0].bytes[1], 0);
  // A gain this close to zero counts as silence, whatever its sign, instead of leaving -3e-18. A
  // larger negative gain just inverts the signal.
  EXPECT_EQ(Gained(std::vector<double>{3.0}, -1e-18), std::vector<double>{0.0});
  EXPECT_EQ(Gained(std::vector<double>{3.0}, -0.5), std::vector<double>{-1.5});

  // NaN products into integer types give silence, not undefined behaviour.
  EXPECT_EQ(Gained(std::vector<int>{5, -5}, kNaN), (std::vector<int>{0, 0}));
  EXPECT_EQ(Gained(S16{5}, kNaN), S16{0});
  EXPECT_EQ(Gained(U8{5, 250}, kNaN), (U8{128, 128}));
  s24 = {{{1, 2, 3}}};
  ApplyGain(s24.data(), 1, 1, kNaN);
  EXPECT_EQ(s24[0].bytes[0] | s24[0].bytes[1] | s24[0].bytes[2], 0);
  EXPECT_EQ(Gained(S16{0, 0}, kInf), (S16{0, 0}));  // 0 x inf
  // 128 is the 8-bit zero, so this too is 0 x inf, a NaN that must become 128 and not byte 0.
  EXPECT_EQ(Gained(U8{128}, -kInf), U8{128});
}

TEST(GainTest, ByMask) {
  std::vector<short> stereo{100, 100, 100, 100};
  ApplyGainInterleavedByMask(stereo.data(), 2, 2, 2u, 0.5);
  EXPECT_EQ(stereo, (std::vector<short>{100, 50, 100, 50}));
  ApplyGainInterleavedByMask(stereo.data(), 2, 2, 0u, 0.5);
  EXPECT_EQ(stereo, (std::vector<short>{100, 50, 100, 50}));
  std::vector<unsigned char> u8{10, 20, 30, 40};
  // Gain 0 writes the format's silence into the selected channel: 128 for unsigned 8-bit, 0 for
  // 16-bit.
  ApplyGainInterleavedByMask(u8.data(), 2, 2, 2u, 0.0);
  EXPECT_EQ(u8, (std::vector<unsigned char>{10, 128, 30, 128}));
  ApplyGainInterleavedByMask(stereo.data(), 2, 2, 2u, 0.0);
  EXPECT_EQ(stereo, (std::vector<short>{100, 0, 100, 0}));

  std::vector<float> wide(80, 1.0f);
  // More than 32 channels is allowed here, unlike in the masked mix; channels 32 to 39 have no
  // mask bit and stay as they are.
  ApplyGainInterleavedByMask(wide.data(), 2, 40, 0xFFu, 2.0);
  for (unsigned i = 0; i < 80; ++i) EXPECT_EQ(wide[i], i % 40 < 8 ? 2.0f : 1.0f) << i;
}

TEST(GainTest, Fades) {
  std::vector<double> d(4, 1.0);
  // The gain at frame i is g0 + (g1 - g0) x i / frames, so the end gain isn't reached: the last
  // frame gets 0.25. A following block that starts at g1 continues the ramp without repeating a
  // step.
  ApplyLinGainFade(d.data(), 4, 1, 1.0, 0.0);
  EXPECT_EQ(d, (std::vector<double>{1.0, 0.75, 0.5, 0.25}));

  std::vector<double> a(6, 0.8), b(6, 0.8);
  ApplyLinGainFade(a.data(), 3, 2, 0.5, 0.5);
  ApplyGain(b.data(), 3, 2, 0.5);
  EXPECT_EQ(a, b);
  // Both ends are negligible, so the block becomes exact zeros; a computed ramp would leave about
  // 1e-19 in the second frame.
  ApplyLinGainFade(a.data(), 3, 2, 0.0, 1e-18);
  EXPECT_EQ(a, std::vector<double>(6, 0.0));

  std::vector<short> s{1000, 1000};
  // The gain moves by a constant ratio: 0.25^(1/2) = 0.5 at frame 1, giving 500, where a linear
  // fade would be at 0.625 and give 625.
  ApplyLogGainFade(s.data(), 2, 1, 1.0, 0.25);
  EXPECT_EQ(s, (std::vector<short>{1000, 500}));
  std::vector<double> g(2, 1.0);
  ApplyLogGainFade(g.data(), 2, 1, 1.0, 0.25);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_NEAR(g[1], 0.5, 1e-15);
  // A ratio between gains needs both ends positive, so a zero, negative or NaN end leaves the
  // samples untouched.
  for (auto [g0, g1] : {std::pair{1.0, 0.0}, {-1.0, 0.5}, {kNaN, 0.5}}) {
    std::vector<double> same(2, 1.0);
    ApplyLogGainFade(same.data(), 2, 1, g0, g1);
    EXPECT_EQ(same, std::vector<double>(2, 1.0)) << g0;
  }

  // The linear ramp scales 16- and 8-bit samples in double: 0.99999999 stays below 1 there,
  // while the plain gain rounds it to the float 1.0.
  std::vector<short> ramp{1000, 1000};
  ApplyLinGainFade(ramp.data(), 2, 1, 0.99999999, 0.0);
  // 1000 x 0.99999999 = 999.99999, and dropping the fraction gives 999.
  EXPECT_EQ(ramp[0], 999);
  EXPECT_EQ(Gained(std::vector<short>{1000}, 0.99999999), std::vector<short>{1000});

  // By mask: only channel 1 fades.
  std::vector<float> st{1, 1, 1, 1};
  ApplyLinGainFadeInterleavedByMask(st.data(), 2, 2, 2u, 1.0, 0.0);
  EXPECT_EQ(st, (std::vector<float>{1, 1, 1, 0.5f}));
  // Channel 0 now fades in turn, reaching 0.5 at frame 1, while channel 1 keeps the 0.5 left by
  // the linear fade.
  ApplyLogGainFadeInterleavedByMask(st.data(), 2, 2, 1u, 1.0, 0.25);
  EXPECT_EQ(st, (std::vector<float>{1, 1, 0.5f, 0.5f}));
}

}  // namespace
}  // namespace dsp
