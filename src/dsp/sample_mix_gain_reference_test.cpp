// Differential test: every mixing, down-mixing and gain function against a slow reference
// written from the rules, sample by sample, on random blocks with guard bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/internal/sample_kernel.h"
#include "dsp/sample_convert_copy.h"
#include "dsp/testing/sample_bytes.h"

namespace dsp {
namespace {

using testing::DecodeSample;
using testing::EncodeSample;
using testing::Format;
using testing::GuardedBuffer;
using testing::SampleSize;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Format kMixDestinations[] = {{32, true}, {64, true}};

bool IsInteger(Format f) { return !f.isFloat; }
// 16 bits give 2^-15. The cast to int comes before the minus, so the exponent is negated as a
// signed number.
double Scale(Format f) { return f.isFloat ? 1.0 : std::ldexp(1.0, -static_cast<int>(f.bits - 1)); }
// The signed raw value of an integer sample (8-bit centred on 128), or the float value.
double Raw(Format f, const unsigned char* p) { return DecodeSample(f, p) - (f.bits == 8 && !f.isFloat ? 128 : 0); }

// The value one sample converts to by the one-sample rule, as a double that is exact for D.
double Converted(Format d, Format s, const unsigned char* p) {
  // The scaled integer is exact in double, as raw values have at most 32 bits. The one rounding is
  // the cast to float for a 32-bit destination.
  const double v = IsInteger(s) ? Raw(s, p) * Scale(s) : DecodeSample(s, p);
  return d.bits == 32 ? static_cast<double>(static_cast<float>(v)) : v;
}

// Bytes are compared first, so 0.0 and -0.0 count as different. Two NaNs of a floating format
// count as equal whatever their payload.
bool SameSample(Format f, const unsigned char* a, const unsigned char* b) {
  if (std::memcmp(a, b, SampleSize(f)) == 0) return true;
  return f.isFloat && std::isnan(DecodeSample(f, a)) && std::isnan(DecodeSample(f, b));
}

// Each draw advances the one generator. With a fixed seed a failing round can be run again, but
// adding or moving a draw changes what is drawn after it.
class Random {
 public:
  explicit Random(unsigned seed) : _rng(seed) {}
  // n must be at least 1: the upper bound is inclusive, and n - 1 would wrap for 0.
  unsigned Below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(_rng); }
  // Integer samples: any bit pattern. Float samples: mostly ordinary, sometimes special.
  void Fill(Format f, unsigned char* p, size_t count) {
    // Below(10) indexes this table, so both must change together. -1e-310 is subnormal as a
    // double, and two samples of 3e38 overflow a float sum.
    const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e308, -1e-310, 1.0, -1.0, 3e38};
    for (size_t i = 0; i < count; ++i, p += SampleSize(f)) {
      if (!f.isFloat) {
        for (size_t b = 0; b < SampleSize(f); ++b) p[b] = static_cast<unsigned char>(_rng());
      } else if (Below(16) == 0) {
        EncodeSample(f, specials[Below(10)], p);
      } else {
        EncodeSample(f, std::uniform_real_distribution<double>(-2, 2)(_rng), p);
      }
    }
  }
  unsigned Mask() {
    // A third of the masks come from here: none, low channels, channels 0 and 31 together, and
    // bits beyond the channel count, as ~7u has for blocks of up to three channels.
    const unsigned masks[] = {0u, 1u, 2u, 5u, 0xFFu, ~0u, 0x80000001u, ~7u};
    return Below(3) == 0 ? masks[Below(8)] : static_cast<unsigned>(_rng());
  }
  // A quarter of the draws give 1000 to 5000 frames, the others 0 to 67, so empty and very short
  // blocks turn up too.
  unsigned long Frames() { return Below(4) == 0 ? 1000 + Below(4001) : Below(68); }
  unsigned Channels() {
    // 0 must write nothing, 32 is where building a mask by shifting needs its own case, and 33 and
    // 40 exceed what a mask can name.
    const unsigned counts[] = {0, 1, 2, 3, 4, 5, 6, 8, 31, 32, 33, 40};
    return counts[Below(12)];
  }
  double Gain(double threshold) {
    // The threshold and its nearest neighbours on both sides show which way a comparison at the
    // limit goes. 0.0078125 is 2^-7, just above the 8-bit threshold of 0.007812, and
    // 3.0517578125e-05 is 2^-15, just above the 16-bit one. Below(16) relies on the number of
    // entries.
    const double gains[] = {0.0, 1.0, -1.0, kNaN, kInf, -kInf, 1e308, 0.5, -0.707, 2.0,
                            threshold, std::nextafter(threshold, 0.0), std::nextafter(threshold, 1.0),
                            -threshold, 0.0078125, 3.0517578125e-05};
    return Below(4) == 0 ? std::uniform_real_distribution<double>(-3, 3)(_rng) : gains[Below(16)];
  }

 private:
  std::mt19937 _rng;
};

// Packed 24-bit and 8-bit blocks may start at any address; the others are aligned for their type.
size_t Misalignment(Format f, Random& rnd) { return SampleSize(f) % 2 == 1 ? rnd.Below(2) : 0; }

// ---- Reference rules.

void RefMixSample(Format d, unsigned char* dp, Format s, const unsigned char* sp, double gD, double gS) {
  const double kept = DecodeSample(d, dp) * gD;
  double added;
  if (IsInteger(s)) {
    // Raw value, gain, scale, in that order and without folding, so the folded mixers have to
    // match it bit for bit. With gain 1.7e308 and a raw value of 2 the first product is infinite
    // and stays so.
    added = Raw(s, sp) * gS * Scale(s);
  } else {
    double v = DecodeSample(s, sp);
    if (s.bits == 64 && d.bits == 32) v = static_cast<float>(v);
    added = v * gS;
  }
  EncodeSample(d, kept + added, dp);
}

void RefMix(Format d, unsigned char* dst, Format s, const unsigned char* src, unsigned long frames,
            unsigned channels, bool byMask, unsigned mask, double gD, double gS) {
  if (byMask && (channels == 0 || channels > 32)) return;
  // Without a mask this value isn't consulted: the test in the loop stops at byMask, which also
  // avoids a shift by 32 or more in blocks of 33 or 40 channels.
  const unsigned selection = !byMask ? ~0u : channels == 32 ? mask : mask & ((1u << channels) - 1);
  for (unsigned long f = 0; f < frames; ++f)
    for (unsigned j = 0; j < channels; ++j)
      if (!byMask || (selection >> j & 1)) {
        // The destination index counts the channels the mask skips, but src moves on only after a
        // sample is used, since the source holds just the selected channels.
        RefMixSample(d, dst + (f * channels + j) * SampleSize(d), s, src, gD, gS);
        src += SampleSize(s);
      }
}

void RefDownMix(Format d, unsigned char* dst, Format s, const unsigned char* src, unsigned long frames,
                unsigned n) {
  for (unsigned long f = 0; f < frames && n != 0; ++f, dst += SampleSize(d)) {
    const unsigned char* frame = src + f * n * SampleSize(s);
    if (n == 1) {
      EncodeSample(d, Converted(d, s, frame), dst);
    } else if (d.bits == 32) {
      // The running sum must be float here because each addition rounds. Summing in double and
      // rounding at the end could give other last bits than the tested loop.
      float sum = static_cast<float>(Raw(s, frame));
      for (unsigned j = 1; j < n; ++j) sum += static_cast<float>(Raw(s, frame + j * SampleSize(s)));
      EncodeSample(d, sum * (static_cast<float>(Scale(s)) / static_cast<float>(n)), dst);
    } else {
      double sum = Raw(s, frame);
      for (unsigned j = 1; j < n; ++j) sum += Raw(s, frame + j * SampleSize(s));
      // Dividing the scale first is part of the rule: for three channels, sum x (scale / 3) and
      // (sum x scale) / 3 can differ in the last bit.
      EncodeSample(d, sum * (Scale(s) / n), dst);
    }
  }
}

void RefScattered(Format d, unsigned char* dst, Format s, const unsigned char* const* planes,
                  unsigned long frames, unsigned n) {
  if (n == 0) return;
  // Goes frame by frame where ScatteredSum goes plane by plane. The results agree because each
  // output sample depends only on its own frame and the additions keep their order: p0, then p2,
  // then p1 for three planes.
  for (unsigned long i = 0; i < frames; ++i) {
    unsigned char* out = dst + i * SampleSize(d);
    EncodeSample(d, Converted(d, s, planes[0] + i * SampleSize(s)), out);
    for (unsigned j = n - 1; j >= 1; --j) {
      const double add = Converted(d, s, planes[j] + i * SampleSize(s));
      if (d.bits == 32)
        EncodeSample(d, static_cast<float>(DecodeSample(d, out)) + static_cast<float>(add), out);
      else
        EncodeSample(d, DecodeSample(d, out) + add, out);
    }
  }
}

// Written out here, so a limit changed in the gain functions shows up as a mismatch. At 8 bits a
// gain of 2^-7 = 0.0078125 is above 0.007812 and still turns -128 into -1, while a constant gain
// of 0.0078 gives silence.
double Threshold(Format f) {
  if (f.isFloat) return f.bits == 64 ? 1.387e-17 : 5.96e-08;
  switch (f.bits) {
    case 8: return 0.007812;
    case 16: return 3.051e-05;
    case 24: return 1.192e-07;
    default: return 4.656e-10;
  }
}

// One sample scaled by g; inDouble: the linear ramp's arithmetic for 16- and 8-bit samples.
void RefScale(Format f, unsigned char* p, double g, bool inDouble) {
  if (f.isFloat) {
    if (f.bits == 64) EncodeSample(f, DecodeSample(f, p) * g, p);
    else EncodeSample(f, static_cast<float>(DecodeSample(f, p)) * static_cast<float>(g), p);
    return;
  }
  const double top = std::ldexp(1.0, f.bits - 1);
  double v;
  // The precision can change the truncated result. For a raw value of 100 and gain 0.29 the float
  // product rounds to 29, while the double one is 28.999999999999996 and is cut to 28.
  if (f.bits >= 24 || inDouble) v = Raw(f, p) * g;
  else v = static_cast<float>(Raw(f, p)) * static_cast<float>(g);
  double r;
  // The limits come first, so infinities saturate; NaN fails both comparisons and reaches its own
  // test. At 16 bits 30000 x 2 becomes 32767, and a product of -3.5 is cut toward zero to -3.
  if (v > top - 1) r = top - 1;
  else if (v < -top) r = -top;
  else if (std::isnan(v)) r = 0;
  else r = std::trunc(v);
  EncodeSample(f, r + (f.bits == 8 ? 128 : 0), p);
}

// GainMatchesReference casts a number from 0 to 2 to this type, so a further kind needs that range
// widened.
enum class GainKind { Plain, Lin, Log };

// Unsigned 8-bit silence is the centre value 128; in the other formats it is zero bytes.
void RefSilence(Format f, unsigned char* p) {
  std::memset(p, f.bits == 8 && !f.isFloat ? 128 : 0, SampleSize(f));
}

// One gain holds for a whole frame and moves on after it, whether or not the mask skips channels.
// With equal or nearly equal end gains both fades turn into a plain gain of g0.
void RefGain(Format f, unsigned char* data, unsigned long frames, unsigned channels, bool byMask,
             unsigned mask, GainKind kind, double g0, double g1) {
  if (frames == 0 || channels == 0 || (byMask && mask == 0)) return;
  const double t = Threshold(f);
  // Channels from 32 up can't be selected and stay as they are; unlike mixing by mask, a wide
  // block isn't refused as a whole. The test of j must come before the shift.
  auto selected = [&](unsigned j) { return !byMask || (j < 32 && (mask >> j & 1)); };
  // The negated form also stops on a NaN gain, for which the comparison is false.
  if (kind == GainKind::Log && !(g0 > t && g1 > t)) return;
  // At 16 bits a fade from 0.5 to 0.50001 is constant, as 0.00001 is less than 3.051e-05. Two
  // equal infinities differ by NaN, which isn't below the threshold, so they take the ramp.
  const bool constant = kind == GainKind::Plain || std::fabs(g0 - g1) < t;
  double g = g0, step = 0, factor = 1;
  // From 1 to 0 over 4 frames the step is -0.25 and the gains are 1, 0.75, 0.5 and 0.25.
  if (!constant && kind == GainKind::Lin) step = (g1 - g0) / frames;
  // From 1 to 1/16 over 4 frames the factor is about 0.5, giving 1, 0.5, 0.25 and 0.125.
  if (!constant && kind == GainKind::Log) factor = std::exp(std::log(g1 / g0) / frames);
  for (unsigned long fr = 0; fr < frames; ++fr) {
    for (unsigned j = 0; j < channels; ++j) {
      if (!selected(j)) continue;
      unsigned char* p = data + (fr * channels + j) * SampleSize(f);
      // Only a constant gain is silenced; a ramp passing near zero still multiplies. The
      // comparison is strict, so a gain of exactly t or -t scales the samples.
      if (constant && std::fabs(g0) < t) RefSilence(f, p);
      else RefScale(f, p, g, !constant && kind == GainKind::Lin);
    }
    // The gain must be accumulated by one addition per frame. g0 + fr x step rounds differently,
    // which can show after many frames.
    if (kind == GainKind::Lin) g += step;
    if (kind == GainKind::Log) g *= factor;
    if (constant) g = g0;
  }
}

// ---- The functions under test, through the dispatchers.

bool RunGain(Format f, unsigned char* data, unsigned long frames, unsigned channels, bool byMask,
             unsigned mask, GainKind kind, double g0, double g1) {
  const unsigned b = f.bits;
  const bool fl = f.isFloat;
  switch (kind) {
    case GainKind::Plain:
      return byMask ? ApplyGainInterleavedByMask(data, b, fl, frames, channels, mask, g0)
                    : ApplyGain(data, b, fl, frames, channels, g0);
    case GainKind::Lin:
      return byMask ? ApplyLinGainFadeInterleavedByMask(data, b, fl, frames, channels, mask, g0, g1)
                    : ApplyLinGainFade(data, b, fl, frames, channels, g0, g1);
    case GainKind::Log:
      return byMask ? ApplyLogGainFadeInterleavedByMask(data, b, fl, frames, channels, mask, g0, g1)
                    : ApplyLogGainFade(data, b, fl, frames, channels, g0, g1);
  }
  return false;
}

::testing::AssertionResult SameBlock(Format f, const GuardedBuffer& got, const std::vector<unsigned char>& want) {
  // The guards are checked first because the sample comparison below can't see writes outside the
  // block.
  if (!got.GuardsIntact()) return ::testing::AssertionFailure() << "guard bytes written";
  for (size_t i = 0; i < want.size(); i += SampleSize(f))
    if (!SameSample(f, got.data() + i, want.data() + i))
      return ::testing::AssertionFailure() << "sample " << i / SampleSize(f) << " differs";
  return ::testing::AssertionSuccess();
}

// Each round draws a case, copies the destination before mixing, lets the reference work on the
// copy and the dispatcher on the original, and compares. An empty shape must still return true and
// leave the block unaltered.
TEST(MixReferenceTest, MixMatchesReference) {
  Random rnd(2101);
  for (int round = 0; round < 800; ++round) {
    const Format d = kMixDestinations[rnd.Below(2)];
    const Format s = testing::kFormats[rnd.Below(6)];
    const unsigned long frames = rnd.Frames();
    const unsigned channels = rnd.Channels();
    const bool byMask = rnd.Below(2) == 0;
    const unsigned mask = rnd.Mask();
    const double gD = rnd.Gain(1e-3), gS = rnd.Gain(1e-3);
    // Channels per source frame. The source is filled for just this many, so code that took one
    // sample per destination channel would read past its end. A masked call on more than 32
    // channels reads nothing, hence 0.
    const unsigned sel = byMask ? (channels > 32 ? 0 : std::popcount(channels == 32 ? mask : mask & ((1u << channels) - 1))) : channels;
    const size_t dstSamples = frames * channels, srcSamples = frames * sel;
    GuardedBuffer dst(dstSamples * SampleSize(d), 0, 0);
    std::vector<unsigned char> src(srcSamples * SampleSize(s) + 1);
    rnd.Fill(d, dst.data(), dstSamples);
    rnd.Fill(s, src.data(), srcSamples);
    std::vector<unsigned char> want(dst.data(), dst.data() + dst.size());
    RefMix(d, want.data(), s, src.data(), frames, channels, byMask, mask, gD, gS);
    const bool ok = byMask ? ConvertAddInterleavedChannelsByMask(dst.data(), d.bits, d.isFloat, src.data(), s.bits,
                                                                 s.isFloat, frames, channels, mask, gD, gS)
                           : ConvertAddInterleavedChannels(dst.data(), d.bits, d.isFloat, src.data(), s.bits,
                                                           s.isFloat, frames, channels, gD, gS);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(SameBlock(d, dst, want)) << "round " << round << " d" << d.bits << " s" << s.bits << s.isFloat
                                         << " frames " << frames << " ch " << channels << " mask " << mask
                                         << " gains " << gD << " " << gS;
  }
}

// Source gains where x x gS x 2^-k leaves the normal range, next to ones where it does not, with
// destination gains of 1 and others: integer sources into both destinations, plain and by mask.
TEST(MixReferenceTest, MixGainsAtTheRangeEnds) {
  // 3.3e-310, 1.37 x 2^-1000, 1.7e308, 1.9 x 2^900 and -1.3 x 2^950 lie outside the limits of
  // Foldable and need ExactMix; 1.5 x 2^-900, 1.9 x 2^-899 and exactly 2^900 lie inside and are
  // folded.
  const double gains[] = {3.3e-310, std::ldexp(1.37, -1000), std::ldexp(1.5, -900), std::ldexp(1.9, -899),
                          1.7e308,  std::ldexp(1.9, 900),    std::ldexp(1.0, 900),  -std::ldexp(1.3, 950)};
  // 1.0 selects the mixer without a destination multiply where the source gain can be folded, 0.75
  // the one with it, and NaN must not be taken for 1.
  const double destinationGains[] = {1.0, 0.75, kNaN};
  Random rnd(2102);
  const unsigned long frames = 67;
  // Two channels with mask 1 reach the loop for mono into one side of stereo; without a mask the
  // same block is one flat run.
  const unsigned channels = 2;
  for (const Format d : kMixDestinations)
    for (const Format s : testing::kFormats)
      for (double gS : gains)
        for (double gD : destinationGains)
          for (bool byMask : {false, true}) {
            // A floating source has a scale of 1, so there is no order of multiplies to test.
            if (s.isFloat) continue;
            GuardedBuffer dst(frames * channels * SampleSize(d), 0, 0);
            std::vector<unsigned char> src(frames * channels * SampleSize(s) + 1);
            rnd.Fill(d, dst.data(), frames * channels);
            rnd.Fill(s, src.data(), frames * channels);
            std::vector<unsigned char> want(dst.data(), dst.data() + dst.size());
            RefMix(d, want.data(), s, src.data(), frames, channels, byMask, 1u, gD, gS);
            ASSERT_TRUE(byMask ? ConvertAddInterleavedChannelsByMask(dst.data(), d.bits, d.isFloat, src.data(), s.bits,
                                                                     s.isFloat, frames, channels, 1u, gD, gS)
                               : ConvertAddInterleavedChannels(dst.data(), d.bits, d.isFloat, src.data(), s.bits,
                                                               s.isFloat, frames, channels, gD, gS));
            ASSERT_TRUE(SameBlock(d, dst, want)) << "d" << d.bits << " s" << s.bits << " gains " << gD << " " << gS
                                                 << " by mask " << byMask;
          }
}

TEST(MixReferenceTest, DownMixMatchesReference) {
  Random rnd(2110);
  for (int round = 0; round < 800; ++round) {
    const Format d = kMixDestinations[rnd.Below(2)];
    const Format s = testing::kFormats[rnd.Below(6)];
    const unsigned long frames = rnd.Frames();
    const unsigned channels = rnd.Channels();
    GuardedBuffer dst(frames * SampleSize(d), 0x33, 0);
    std::vector<unsigned char> src(frames * channels * SampleSize(s) + 1);
    rnd.Fill(s, src.data(), frames * channels);
    // Copied from the untouched destination, so with no channels the call must leave the bytes as
    // they were.
    std::vector<unsigned char> want(dst.data(), dst.data() + dst.size());
    const bool scattered = rnd.Below(2) == 0;
    if (scattered) {
      // Planes apart from each other, in reverse order in memory.
      std::vector<const unsigned char*> planes(channels);
      // With three channels plane 0 starts at 2 x frames, plane 1 at frames and plane 2 at 0, so
      // code that read on from plane 0 instead of following the pointers would not match.
      for (unsigned j = 0; j < channels; ++j) planes[j] = src.data() + (channels - 1 - j) * frames * SampleSize(s);
      RefScattered(d, want.data(), s, planes.data(), frames, channels);
      ASSERT_TRUE(ConvertMixScatteredChannels(dst.data(), d.bits, d.isFloat,
                                              reinterpret_cast<const void**>(planes.data()), s.bits, s.isFloat,
                                              frames, channels));
    } else {
      RefDownMix(d, want.data(), s, src.data(), frames, channels);
      ASSERT_TRUE(MixConvertSamples(dst.data(), d.bits, d.isFloat, src.data(), s.bits, s.isFloat, frames, channels));
    }
    ASSERT_TRUE(SameBlock(d, dst, want)) << "round " << round << " d" << d.bits << " s" << s.bits << s.isFloat
                                         << " frames " << frames << " ch " << channels << " scattered " << scattered;
  }
}

TEST(MixReferenceTest, GainMatchesReference) {
  Random rnd(2121);
  for (int round = 0; round < 1500; ++round) {
    const Format f = testing::kFormats[rnd.Below(6)];
    const unsigned long frames = rnd.Frames();
    const unsigned channels = rnd.Channels();
    const bool byMask = rnd.Below(2) == 0;
    const unsigned mask = rnd.Mask();
    const auto kind = static_cast<GainKind>(rnd.Below(3));
    const double g0 = rnd.Gain(Threshold(f));
    const double g1 = rnd.Below(4) == 0 ? g0 : rnd.Gain(Threshold(f));
    GuardedBuffer data(frames * channels * SampleSize(f), 0, Misalignment(f, rnd));
    rnd.Fill(f, data.data(), frames * channels);
    std::vector<unsigned char> want(data.data(), data.data() + data.size());
    RefGain(f, want.data(), frames, channels, byMask, mask, kind, g0, g1);
    ASSERT_TRUE(RunGain(f, data.data(), frames, channels, byMask, mask, kind, g0, g1));
    ASSERT_TRUE(SameBlock(f, data, want)) << "round " << round << " f" << f.bits << f.isFloat << " frames "
                                          << frames << " ch " << channels << " mask " << mask << " kind "
                                          << static_cast<int>(kind) << " gains " << g0 << " " << g1;
  }
}

// Long linear fades whose gains cross a power of two or zero, step by exactly half an ulp (a
// tie at every addition) or by a fraction of one: the gains must be the serial additions'.
TEST(MixReferenceTest, LinearFadeGainsFollowSerialAdditions) {
  struct Case {
    double g0, g1;
    unsigned long frames;
  };
  const double tie = std::ldexp(1.0, -41);  // 4096 frames: a step of 2^-53, half an ulp at 1
  const double odd = 1.0 + std::ldexp(1.0, -52);  // a tie from here rounds up, to even
  // From 1.0 a step of 2^-53 is a tie that rounds back to even, so the gain stays 1.0 through 4096
  // frames. From odd the first tie goes up to 1 + 2^-51, which is even, and the gain stays there.
  // From 1.0 with three times that step it climbs by 2^-51 per frame. Computing g0 + i x step
  // would give other gains.
  const Case cases[] = {
      {0.9, 0.1, 5000},          {0.9, 1.1, 4099},   {1.0, 0.5, 4096},
      {0.3, -0.3, 3001},         {-0.75, -1.5, 4097}, {1.0, 1.0 + tie, 4096},
      {2.0, 2.0 + tie, 4096},    {1.0, 1.0 + 3 * tie, 4096}, {2.0 - tie, 2.0 + tie, 4096},
      {1e-300, 3e-300, 2000},    {1.0, 1.0 + 1e-9, 4500},    {0.5, 0.5 - 1e-7, 2049},
      {odd, odd + tie, 4096},    {odd, odd + 3 * tie, 4096}, {-odd, -odd - tie, 4096},
  };
  Random rnd(2124);
  // Double samples take the gain unrounded; with float samples the cast of the gain would hide
  // differences in its last bits.
  const Format f{64, true};
  for (const Case& c : cases) {
    for (unsigned channels : {1u, 2u, 3u}) {
      GuardedBuffer data(c.frames * channels * SampleSize(f), 0, 0);
      rnd.Fill(f, data.data(), c.frames * channels);
      std::vector<unsigned char> want(data.data(), data.data() + data.size());
      RefGain(f, want.data(), c.frames, channels, false, 0, GainKind::Lin, c.g0, c.g1);
      ASSERT_TRUE(RunGain(f, data.data(), c.frames, channels, false, 0, GainKind::Lin, c.g0, c.g1));
      ASSERT_TRUE(SameBlock(f, data, want)) << c.g0 << " to " << c.g1 << " over " << c.frames << " ch " << channels;
    }
  }
}

// Every member of the three families gives the same bytes as its dispatcher.
TEST(MixReferenceTest, EveryShapeAgrees) {
  Random rnd(7);
  const unsigned long frames = 37;
  // Mask 5 picks channels 0 and 2, so the masked calls read 2 x 37 = 74 of the 111 source samples.
  const unsigned channels = 3, mask = 5u;
  auto check = [&](auto dtag, auto stag) {
    using D = typename decltype(dtag)::type;
    using S = typename decltype(stag)::type;
    const Format d{SampleTraits<D>::bits, SampleTraits<D>::isFloat}, s{SampleTraits<S>::bits, SampleTraits<S>::isFloat};
    std::vector<S> src(frames * channels);
    // The down-mixes write just the first 37 samples; the other 74 must keep their values in each
    // variant.
    std::vector<D> base(frames * channels);
    rnd.Fill(s, reinterpret_cast<unsigned char*>(src.data()), src.size());
    rnd.Fill(d, reinterpret_cast<unsigned char*>(base.data()), base.size());
    // The interleaved block is reused as three planes of 37 samples, one third of the 111 each.
    const std::vector<const S*> planes{src.data(), src.data() + frames, src.data() + 2 * frames};
    const void** untyped = reinterpret_cast<const void**>(const_cast<const S**>(planes.data()));
    auto same = [&](const std::vector<D>& a, const std::vector<D>& b) {
      for (size_t i = 0; i < a.size(); ++i)
        if (!SameSample(d, reinterpret_cast<const unsigned char*>(&a[i]), reinterpret_cast<const unsigned char*>(&b[i])))
          return false;
      return true;
    };
    // v[0] takes the fully typed call, v[1] a run-time source, v[2] a run-time destination and
    // v[3] both formats at run time.
    std::vector<D> v[4];
    for (auto& x : v) x = base;
    ConvertAddInterleavedChannels(v[0].data(), src.data(), frames, channels, 0.5, -2.0);
    EXPECT_TRUE(ConvertAddInterleavedChannels(v[1].data(), src.data(), s.bits, s.isFloat, frames, channels, 0.5, -2.0));
    EXPECT_TRUE(ConvertAddInterleavedChannels(v[2].data(), d.bits, d.isFloat, src.data(), frames, channels, 0.5, -2.0));
    EXPECT_TRUE(ConvertAddInterleavedChannels(v[3].data(), d.bits, d.isFloat, src.data(), s.bits, s.isFloat, frames,
                                              channels, 0.5, -2.0));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(same(v[0], v[i])) << "add " << d.bits << " " << s.bits << " " << i;
    // Mixing adds to what the block holds, so the four start again from base before the next
    // family.
    for (auto& x : v) x = base;
    ConvertAddInterleavedChannelsByMask(v[0].data(), src.data(), frames, channels, mask, 0.5, -2.0);
    EXPECT_TRUE(ConvertAddInterleavedChannelsByMask(v[1].data(), src.data(), s.bits, s.isFloat, frames, channels, mask,
                                                    0.5, -2.0));
    EXPECT_TRUE(ConvertAddInterleavedChannelsByMask(v[2].data(), d.bits, d.isFloat, src.data(), frames, channels,
                                                    mask, 0.5, -2.0));
    EXPECT_TRUE(ConvertAddInterleavedChannelsByMask(v[3].data(), d.bits, d.isFloat, src.data(), s.bits, s.isFloat,
                                                    frames, channels, mask, 0.5, -2.0));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(same(v[0], v[i])) << "mask " << d.bits << " " << s.bits << " " << i;
    for (auto& x : v) x = base;
    MixConvertSamples(v[0].data(), src.data(), frames, channels);
    EXPECT_TRUE(MixConvertSamples(v[1].data(), src.data(), frames, channels, s.bits, s.isFloat));
    EXPECT_TRUE(MixConvertSamples(v[2].data(), d.bits, d.isFloat, src.data(), frames, channels));
    EXPECT_TRUE(MixConvertSamples(v[3].data(), d.bits, d.isFloat, src.data(), s.bits, s.isFloat, frames, channels));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(same(v[0], v[i])) << "downmix " << d.bits << " " << s.bits << " " << i;
    for (auto& x : v) x = base;
    ConvertMixScatteredChannels(v[0].data(), const_cast<const S**>(planes.data()), frames, channels);
    EXPECT_TRUE(ConvertMixScatteredChannels(v[1].data(), untyped, frames, channels, s.bits, s.isFloat));
    EXPECT_TRUE(ConvertMixScatteredChannels(v[2].data(), d.bits, d.isFloat, const_cast<const S**>(planes.data()),
                                            frames, channels));
    EXPECT_TRUE(ConvertMixScatteredChannels(v[3].data(), d.bits, d.isFloat, untyped, s.bits, s.isFloat, frames,
                                            channels));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(same(v[0], v[i])) << "scattered " << d.bits << " " << s.bits << " " << i;
  };
  auto forSources = [&](auto dtag) {
    kernel::SampleTag<double> a; kernel::SampleTag<float> b; kernel::SampleTag<int> c;
    kernel::SampleTag<Sample24> e; kernel::SampleTag<short> f; kernel::SampleTag<unsigned char> g;
    check(dtag, a), check(dtag, b), check(dtag, c), check(dtag, e), check(dtag, f), check(dtag, g);
  };
  forSources(kernel::SampleTag<double>{});
  forSources(kernel::SampleTag<float>{});

  auto gain = [&](auto tag) {
    using T = typename decltype(tag)::type;
    const Format f{SampleTraits<T>::bits, SampleTraits<T>::isFloat};
    std::vector<T> base(frames * channels);
    rnd.Fill(f, reinterpret_cast<unsigned char*>(base.data()), base.size());
    // Comparing bytes is stricter than SameSample: NaN payloads must agree too.
    auto bytes = [](const std::vector<T>& v) { return std::vector<unsigned char>(
        reinterpret_cast<const unsigned char*>(v.data()), reinterpret_cast<const unsigned char*>(v.data() + v.size())); };
    // a takes the typed calls and b the run-time ones. Neither is reset between the steps, so each
    // function works on the output of the one before.
    std::vector<T> a = base, b = base;
    ApplyGain(a.data(), frames, channels, 0.3);
    ApplyGain(b.data(), f.bits, f.isFloat, frames, channels, 0.3);
    EXPECT_EQ(bytes(a), bytes(b));
    ApplyGainInterleavedByMask(a.data(), frames, channels, mask, 1.7);
    ApplyGainInterleavedByMask(b.data(), f.bits, f.isFloat, frames, channels, mask, 1.7);
    EXPECT_EQ(bytes(a), bytes(b));
    ApplyLinGainFade(a.data(), frames, channels, 0.9, 0.1);
    ApplyLinGainFade(b.data(), f.bits, f.isFloat, frames, channels, 0.9, 0.1);
    EXPECT_EQ(bytes(a), bytes(b));
    ApplyLinGainFadeInterleavedByMask(a.data(), frames, channels, mask, 0.2, 1.1);
    ApplyLinGainFadeInterleavedByMask(b.data(), f.bits, f.isFloat, frames, channels, mask, 0.2, 1.1);
    EXPECT_EQ(bytes(a), bytes(b));
    ApplyLogGainFade(a.data(), frames, channels, 0.9, 0.1);
    ApplyLogGainFade(b.data(), f.bits, f.isFloat, frames, channels, 0.9, 0.1);
    EXPECT_EQ(bytes(a), bytes(b));
    ApplyLogGainFadeInterleavedByMask(a.data(), frames, channels, mask, 0.2, 1.1);
    ApplyLogGainFadeInterleavedByMask(b.data(), f.bits, f.isFloat, frames, channels, mask, 0.2, 1.1);
    EXPECT_EQ(bytes(a), bytes(b));
    // Without this, two variants that both left the block alone would pass.
    EXPECT_NE(bytes(a), bytes(base)) << f.bits;
  };
  gain(kernel::SampleTag<double>{}), gain(kernel::SampleTag<float>{}), gain(kernel::SampleTag<int>{});
  gain(kernel::SampleTag<Sample24>{}), gain(kernel::SampleTag<short>{}), gain(kernel::SampleTag<unsigned char>{});
}

}  // namespace
}  // namespace dsp
