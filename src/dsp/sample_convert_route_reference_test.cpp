// Every channel-routing family, shape and type pair against the slow reference, on random cases.
#include <gtest/gtest.h>

#include "dsp/testing/route_reference.h"

namespace dsp::testing {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kCases = 2000;  // the same cases, cut short: ThreadSanitizer makes each ~40x slower
#elif defined(__has_feature)
constexpr int kCases = __has_feature(thread_sanitizer) ? 2000 : 8000;
#else
constexpr int kCases = 8000;
#endif

TEST(ChannelRouteReferenceTest, RandomCasesMatchTheReferenceInEveryShape) {
  CaseRandom random(0x5EED0020u);  // fixed: a failure names its case and reproduces
  int counts[static_cast<int>(Route::Count)] = {};
  for (int i = 0; i < kCases; ++i) {
    const RouteCase c = MakeRandomRouteCase(random);
    ++counts[static_cast<int>(c.route)];
    const std::string failure = RunRouteCase(c);
    ASSERT_TRUE(failure.empty()) << "case " << i << ": " << failure;
  }
  for (int r = 0; r < static_cast<int>(Route::Count); ++r)
    EXPECT_GT(counts[r], kCases / 25) << RouteName(static_cast<Route>(r));
}

TEST(ChannelRouteReferenceTest, EveryTypePairOfEveryFamily) {
  CaseRandom random(20);
  for (int r = 0; r < static_cast<int>(Route::Count); ++r)
    for (const Format dst : kFormats)
      for (const Format src : kFormats) {
        RouteCase c = MakeRandomRouteCase(random);
        c.route = static_cast<Route>(r);
        c.dst = dst;
        c.src = src;
        c.channels = 5;
        c.mask = 0x16;
        c.frames = 37;
        c.dstOffset = IsWholeBlock(c.route) ? 3 : 0;
        c.srcOffset = IsWholeBlock(c.route) ? 2 : 0;
        c.nullChannel.assign(IsWholeBlock(c.route) ? 5 : 0, false);
        if (IsWholeBlock(c.route)) c.nullChannel[3] = true;
        c.nullDst = c.nullSrc = false;
        c.dstMisalign = dst.bits == 24 ? 1 : 0;
        c.srcMisalign = src.bits == 24 ? 1 : 0;
        FillRouteSources(random, c);
        const std::string failure = RunRouteCase(c);
        EXPECT_TRUE(failure.empty()) << failure;
      }
}

// The value table through the run-time entry of every family (one channel, mask 1).
TEST(ChannelRouteReferenceTest, ValueTableInEveryFamily) {
  struct Row {
    Format dst, src;
    std::vector<double> in, out;  // stored values as EncodeSample and DecodeSample take them
  };
  const Row rows[] = {
      {{32, true}, {8, false}, {128, 0, 255}, {0.0, -1.0, 0.9921875}},
      {{16, false}, {64, true}, {70000.0, -70000.0}, {32767, -32768}},
      {{8, false}, {64, true}, {20000000.0}, {255}},
      {{16, false}, {32, true}, {1.0, -1.0, 0.5}, {32767, -32768, 16384}},
      {{8, false}, {32, true}, {1.0, -1.0, 0.0}, {255, 0, 128}},
      {{32, false}, {24, false}, {-8388608}, {-2147483648.0}},
      {{64, true}, {24, false}, {-8388608}, {-1.0}},
  };
  for (int r = 0; r < static_cast<int>(Route::Count); ++r)
    for (const Row& row : rows) {
      RouteCase c;
      c.route = static_cast<Route>(r);
      c.dst = row.dst;
      c.src = row.src;
      c.frames = row.in.size();
      c.channels = 1;
      c.mask = 1;
      c.srcBytes.emplace_back(row.in.size() * SampleSize(row.src));
      for (std::size_t i = 0; i < row.in.size(); ++i)
        EncodeSample(row.src, row.in[i], c.srcBytes[0].data() + i * SampleSize(row.src));
      bool result = false;
      const auto out = RunRouteRuntime(c, result);
      EXPECT_TRUE(result) << RouteName(c.route);
      ASSERT_EQ(out.size(), 1u) << RouteName(c.route);
      for (std::size_t i = 0; i < row.out.size(); ++i)
        EXPECT_EQ(DecodeSample(row.dst, out[0].data() + i * SampleSize(row.dst)), row.out[i])
            << RouteName(c.route) << " sample " << i << " from " << row.in[i];
    }
}

}  // namespace
}  // namespace dsp::testing
