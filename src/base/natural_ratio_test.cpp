/*
 * Checks the fraction type, the count rescaling and the double-precision helpers, mostly with
 * tables of inputs and expected outputs. Expected terms are compared one by one where a result's
 * exact form matters, because operator== treats 1/2 and 2/4 as equal. Output variables and targets
 * start with values the call should replace or leave alone, so a missing write or an unwanted one
 * shows up. The limits of int64 and of 32-bit terms get cases of their own.
 */
#include "base/natural_ratio.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json_value.h"

namespace {

using ratio::NaturalRatio32;

// The two int64 limits are not symmetric: the magnitude of kMin is one more than kMax, so negating
// kMin would overflow.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ResampleCounterTest, RescalesWithRoundingAndOverflow) {
  struct Case {
    int64_t count;
    NaturalRatio32 from, to;
    ratio::Rounding mode;
    bool ok;
    int64_t result;
  };
  // The table covers each rounding mode on both signs, zero terms, and results at or past the
  // limits. An overflow reports kMax even when the count is negative, as with kMin doubled. In the
  // last row the factor is (D + 12) / D with D = 4294967279 and the count is D - 1, so the exact
  // result is D + 11 - 12/D, which truncates to 4294967289.
  const Case cases[] = {
      {48000, {1, 48000}, {1, 1000}, ratio::RoundTowardZero, true, 1000},
      {1, {1, 48000}, {1, 44100}, ratio::RoundTowardZero, true, 0},
      {1, {1, 48000}, {1, 44100}, ratio::RoundDown, true, 0},
      {1, {1, 48000}, {1, 44100}, ratio::RoundUp, true, 1},
      // Rounding is relative to the number line, so negative counts mirror positive ones.
      {-1, {1, 2}, {1, 1}, ratio::RoundTowardZero, true, 0},
      {-1, {1, 2}, {1, 1}, ratio::RoundUp, true, 0},
      {-1, {1, 2}, {1, 1}, ratio::RoundDown, true, -1},
      {-1, {1, 2}, {1, 1}, ratio::RoundNearest, true, -1},
      {1, {1, 2}, {1, 1}, ratio::RoundTowardZero, true, 0},
      {1, {1, 2}, {1, 1}, ratio::RoundUp, true, 1},
      {1, {1, 2}, {1, 1}, ratio::RoundDown, true, 0},
      {1, {1, 2}, {1, 1}, ratio::RoundNearest, true, 1},
      {kMin, {1, 25}, {2, 50}, ratio::RoundTowardZero, true, kMin},
      {kMin, {2, 1}, {1, 1}, ratio::RoundTowardZero, false, kMax},
      {kMax, {1, 25}, {1001, 30000}, ratio::RoundTowardZero, false, kMax},
      {kMax, {1001, 30000}, {1, 25}, ratio::RoundTowardZero, true, 7693829507409692152},
      {kMin, {1, 2}, {1, 1}, ratio::RoundTowardZero, true, kMin / 2},
      {5, {0, 1}, {1, 1}, ratio::RoundTowardZero, false, 0},
      {5, {1, 0}, {1, 1}, ratio::RoundTowardZero, false, 0},
      {5, {1, 1}, {0, 1}, ratio::RoundTowardZero, false, 0},
      {5, {1, 1}, {1, 0}, ratio::RoundTowardZero, false, 0},
      {0, {1, 3}, {1, 7}, ratio::RoundUp, true, 0},
      // 25 fps frames to 30000/1001 fps: 100 frames are 119.88 frames.
      {100, {1, 25}, {1001, 30000}, ratio::RoundNearest, true, 120},
      {100, {1, 25}, {1001, 30000}, ratio::RoundTowardZero, true, 119},
      // Terms near 2^32 make the reduced products exceed 2^32: still exact, no false overflow.
      {1'000'000, {4294967291u, 4294967279u}, {1, 1}, ratio::RoundTowardZero, true, 1'000'000},
      {4294967278, {4294967291u, 4294967279u}, {1, 1}, ratio::RoundTowardZero, true, 4294967289},
  };
  for (const auto& c : cases) {
    // A nonzero start value proves that the call writes the result even when it returns false for
    // an invalid ratio.
    int64_t result = 12345;
    EXPECT_EQ(ratio::ResampleCounter(c.count, c.from, c.to, result, c.mode), c.ok)
        << c.count << " " << c.from.numerator << "/" << c.from.denominator << " mode " << c.mode;
    EXPECT_EQ(result, c.result) << c.count << " mode " << c.mode;
  }
}

TEST(ResampleCounterTest, LargeCountsAtTheEdgeOfOverflow) {
  int64_t result = 0;
  // Doubling just below the limit fits; one more does not.
  EXPECT_TRUE(ratio::ResampleCounter(kMax / 2, {2, 1}, {1, 1}, result, ratio::RoundTowardZero));
  // kMax is 2^63 - 1, so kMax / 2 is 2^62 - 1 and doubling it gives 2^63 - 2. One more in the
  // count would give 2^63, just past the limit.
  EXPECT_EQ(result, kMax - 1);
  EXPECT_FALSE(ratio::ResampleCounter(kMax / 2 + 1, {2, 1}, {1, 1}, result, ratio::RoundTowardZero));
  EXPECT_EQ(result, kMax);
  // 3/2 of a large odd count rounds within range.
  EXPECT_TRUE(ratio::ResampleCounter(kMax / 3 * 2 - 1, {3, 2}, {1, 1}, result, ratio::RoundUp));
  // With T = kMax / 3, the count is 2T - 1 and the exact result 3T - 1.5. RoundUp gives 3T - 1;
  // truncation would give 3T - 2.
  EXPECT_EQ(result, kMax / 3 * 3 - 1);
}

TEST(NaturalRatioTest, ValuesAndRounding) {
  EXPECT_EQ(NaturalRatio32(5, 2).GetRoundedNearest(), 3u);
  EXPECT_EQ(NaturalRatio32(7, 3).GetRoundedNearest(), 2u);
  EXPECT_EQ(NaturalRatio32(7, 3).GetRoundedUp(), 3u);
  EXPECT_EQ(NaturalRatio32(7, 3).GetRoundedDown(), 2u);
  // The sum is 2^33 - 4, exactly twice the denominator. Wrapped to 32 bits it would be 0xFFFFFFFC,
  // below the denominator, and the result would be 0.
  EXPECT_EQ(NaturalRatio32(0xFFFFFFFF, 0xFFFFFFFE).GetRoundedUp(), 2u);  // sum in 64 bits
  const NaturalRatio32 invalid(1, 0);
  EXPECT_EQ(invalid.GetRoundedNearest(), 0u);
  EXPECT_EQ(invalid.GetRoundedUp(), 0u);
  EXPECT_EQ(invalid.GetRoundedDown(), 0u);
  EXPECT_EQ(invalid.GetValue(), 0.0);
  EXPECT_EQ(invalid.GetScaledValue(3.0), 0.0);
  // The inverse divides by the numerator, so here it is the zero numerator that has to yield 0.0,
  // although 0/5 itself is a valid ratio.
  EXPECT_EQ(NaturalRatio32(0, 5).GetInversionValue(), 0.0);
  EXPECT_DOUBLE_EQ(NaturalRatio32(1, 4).GetValue(), 0.25);
  EXPECT_DOUBLE_EQ(NaturalRatio32(1, 4).GetInversionValue(), 4.0);
  EXPECT_DOUBLE_EQ(NaturalRatio32(3, 4).GetScaledValue(8.0), 6.0);
  const NaturalRatio32 inv = NaturalRatio32(1001, 30000).GetInversion();
  EXPECT_EQ(inv.numerator, 30000u);
  EXPECT_EQ(inv.denominator, 1001u);
}

TEST(NaturalRatioTest, Comparisons) {
  EXPECT_TRUE(NaturalRatio32(2, 50) == NaturalRatio32(1, 25));
  EXPECT_FALSE(NaturalRatio32(2, 50) != NaturalRatio32(1, 25));
  // Both cross products are 0, so zeros with different denominators are equal and neither is less.
  EXPECT_FALSE(NaturalRatio32(0, 5) < NaturalRatio32(0, 3));
  EXPECT_TRUE(NaturalRatio32(1, 25) < NaturalRatio32(1, 24));
  EXPECT_TRUE(NaturalRatio32(1, 4) < 0.3);
  // The literal's type picks the overload. 0.25 is exact in float and double alike, so this checks
  // that the comparison is strict.
  EXPECT_FALSE(NaturalRatio32(1, 4) < 0.25f);
  EXPECT_TRUE(NaturalRatio32(5, 2) < 3u);
  // 6/2 equals 3, and the integer overload compares 6 with 3 * 2, so equality again is not less.
  EXPECT_FALSE(NaturalRatio32(6, 2) < 3ul);
  EXPECT_FALSE(NaturalRatio32(5, 2) < -3);  // negative integers are never above a ratio
  EXPECT_FALSE(NaturalRatio32(0, 2) < -1l);
  EXPECT_TRUE(NaturalRatio32(5, 2) < 3l);
}

TEST(NaturalRatioTest, ReduceAndInvert) {
  // Here changed is the expected return value of Reduce(): false both for terms already coprime
  // and for a ratio with a zero term, which keeps its terms, so 0/5 does not become 0/1.
  struct Case { NaturalRatio32 in; bool changed; uint32_t n, d; };
  const Case cases[] = {
      {{30000, 1001}, false, 30000, 1001},
      {{50, 2}, true, 25, 1},
      {{7, 7}, true, 1, 1},
      {{1, 1}, false, 1, 1},
      {{0, 5}, false, 0, 5},
      {{5, 0}, false, 5, 0},
  };
  for (const auto& c : cases) {
    NaturalRatio32 r = c.in;
    EXPECT_EQ(r.Reduce(), c.changed) << c.in.numerator << "/" << c.in.denominator;
    EXPECT_EQ(r.numerator, c.n);
    EXPECT_EQ(r.denominator, c.d);
  }
  NaturalRatio32 r(3, 8);
  r.Invert();
  EXPECT_EQ(r.numerator, 8u);
  EXPECT_EQ(r.denominator, 3u);
}

TEST(NaturalRatioTest, MultiplyAndDivideByIntegers) {
  struct Case { NaturalRatio32 in; bool multiply; unsigned m; uint32_t n, d; };
  // Expected terms show which factor was cancelled: 6/25 divided by 4 shares 2 with the numerator
  // and becomes 3/50. A zero numerator takes its own path, where 0/25 divided by 4 multiplies the
  // denominator to 100.
  const Case cases[] = {
      {{1, 48000}, true, 48000, 1, 1},
      {{3, 10}, true, 4, 6, 5},
      {{3, 10}, true, 0, 0, 10},
      {{3, 0}, true, 4, 3, 0},   // invalid stays as it is
      {{1, 25}, false, 2, 1, 50},
      {{6, 25}, false, 4, 3, 50},
      {{6, 25}, false, 6, 1, 25},
      {{0, 25}, false, 4, 0, 100},
      {{6, 25}, false, 0, 6, 0},  // dividing by 0 makes it invalid
      {{6, 0}, false, 3, 6, 0},
  };
  for (const auto& c : cases) {
    NaturalRatio32 r = c.in;
    if (c.multiply) r *= c.m;
    else r /= c.m;
    EXPECT_EQ(r.numerator, c.n) << c.in.numerator << "/" << c.in.denominator << (c.multiply ? " * " : " / ") << c.m;
    EXPECT_EQ(r.denominator, c.d) << c.in.numerator << "/" << c.in.denominator << (c.multiply ? " * " : " / ") << c.m;
  }
  NaturalRatio32 r(2, 3);
  r *= NaturalRatio32(3, 4);
  // Ratio by ratio multiplies the terms without reducing them, so 2/3 times 3/4 stays 6/12, and
  // dividing that by 3/5 gives 30/36.
  EXPECT_EQ(r.numerator, 6u);
  EXPECT_EQ(r.denominator, 12u);
  r /= NaturalRatio32(3, 5);
  EXPECT_EQ(r.numerator, 30u);
  EXPECT_EQ(r.denominator, 36u);
}

TEST(NaturalRatioTest, MinMaxAndDivisions) {
  const NaturalRatio32 half(1, 2), third(1, 3), alsoHalf(2, 4), invalid(1, 0);
  // The denominators differ in all four ratios, so checking that one term tells which argument was
  // returned, even between the equal 1/2 and 2/4.
  EXPECT_EQ(ratio::max(half, third).denominator, 2u);
  EXPECT_EQ(ratio::max(invalid, third).denominator, 3u);
  EXPECT_EQ(ratio::max(half, invalid).denominator, 2u);
  EXPECT_EQ(ratio::max(half, alsoHalf).denominator, 2u);  // a on a tie
  EXPECT_EQ(ratio::min(half, third).denominator, 3u);
  EXPECT_EQ(ratio::min(half, invalid).denominator, 2u);
  EXPECT_EQ(ratio::min(invalid, third).denominator, 3u);
  EXPECT_EQ(ratio::min(half, alsoHalf).denominator, 4u);  // b on a tie

  // 1/2 over 1/3 is 1.5, which the two functions round to 2 and 1.
  EXPECT_EQ(ratio::DivideAndRoundUp(half, third), 2u);
  EXPECT_EQ(ratio::DivideAndRoundDown(half, third), 1u);
  EXPECT_EQ(ratio::DivideAndRoundUp(third, half), 1u);  // below 1 gives 1
  EXPECT_EQ(ratio::DivideAndRoundDown(third, half), 0u);
  EXPECT_EQ(ratio::DivideAndRoundUp(NaturalRatio32(0, 1), half), 0u);
  EXPECT_EQ(ratio::DivideAndRoundDown(half, NaturalRatio32(0, 1)), 0u);
  // Dividing by 1/2 doubles 4294967295 to 8589934590, which does not fit in 32 bits.
  EXPECT_EQ(ratio::DivideAndRoundUp(NaturalRatio32(0xFFFFFFFF, 1), NaturalRatio32(1, 2)), 0u);  // > 32 bits
  EXPECT_EQ(ratio::DivideAndRoundDown(NaturalRatio32(0xFFFFFFFF, 1), NaturalRatio32(1, 2)), 0u);
}

TEST(NaturalRatioTest, JsonForm) {
  JSON::Value v;
  // Starting from a string shows that GetToJson replaces whatever the value held before.
  v = L"old";
  NaturalRatio32(1001, 30000).GetToJson(v);
  EXPECT_EQ(v.GetString(), L"[1001,30000]");
  NaturalRatio32(0xFFFFFFFF, 1).GetToJson(v);
  EXPECT_EQ(v.GetString(), L"[4294967295,1]");

  struct Case { const wchar_t* json; bool ok; uint32_t n, d; };
  const Case cases[] = {
      {L"[1,25]", true, 1, 25},
      {L"[4294967295,0]", true, 0xFFFFFFFF, 0},
      {L"[1,25,3]", false, 7, 9},
      {L"[1.5,2]", false, 7, 9},
      {L"[1]", false, 7, 9},
      {L"{\"n\":1,\"d\":2}", false, 7, 9},
      {L"\"1/25\"", false, 7, 9},
      // Out of the 32-bit range: refused, not thrown, and nothing half-stored.
      {L"[-1,25]", false, 7, 9},
      {L"[1,4294967296]", false, 7, 9},
  };
  for (const auto& c : cases) {
    JSON::Value in;
    // Parsing has to succeed first, so that a false below comes from SetFromJson and not from
    // malformed text.
    ASSERT_TRUE(JSON::Value::Parse(std::wstring(c.json), in)) << c.json;
    // 7/9 appears in no input, so finding it afterwards means that a refused value changed neither
    // term.
    NaturalRatio32 r(7, 9);
    EXPECT_EQ(r.SetFromJson(in), c.ok) << c.json;
    EXPECT_EQ(r.numerator, c.n) << c.json;
    EXPECT_EQ(r.denominator, c.d) << c.json;
  }
}

TEST(MulDivTest, DoublePrecisionHelpers) {
  EXPECT_EQ(MulDiv64(10, 3, 4), 7);
  EXPECT_EQ(MulDiv64(-10, 3, 4), -7);  // truncates toward zero
  EXPECT_EQ(MulShr64(10, 3, 2), 7);
  EXPECT_EQ(MulShr64(-10, 3, 2), -7);
  // The product 4.8e16 lies above 2^53, yet it is a multiple of 2^19, so a double still holds it
  // exactly.
  EXPECT_EQ(MulDiv64(1'000'000'000'000, 48000, 1'000'000'000), 48'000'000);
  // Results beyond 64 bits saturate rather than being undefined.
  EXPECT_EQ(MulDiv64(kMax, kMax, 1), kMax);
  EXPECT_EQ(MulDiv64(kMax, -kMax, 1), kMin);
  // Division by zero follows floating-point rules: 1/0 is infinity and saturates, while 0/0 is NaN
  // and becomes 0.
  EXPECT_EQ(MulDiv64(1, 1, 0), kMax);
  EXPECT_EQ(MulDiv64(0, 1, 0), 0);
}

}  // namespace
