#include "base/testing/percentile.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

TEST(PercentileTest, RankOfTheSortedValues) {
  std::vector<double> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1.0);  // 1 .. 100
  std::vector<double> shuffled{5, 1, 4, 2, 3};
  struct Case {
    const std::vector<double>* values;
    double percent;
    double expected;
  };
  const std::vector<double> none, one{7};
  const Case cases[] = {
      {&none, 50, 0},  // nothing measured
      {&one, 0, 7},        {&one, 99, 7},
      {&shuffled, 0, 1},   {&shuffled, 50, 3},   // the order given does not matter
      {&shuffled, 99, 5},  {&shuffled, 100, 5},  // past the last rank: the largest
      {&shuffled, -5, 1},  {&hundred, 50, 51},   // the upper of the two middle values
      {&hundred, 99, 100}, {&hundred, 1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, testing_stats::Percentile(*c.values, c.percent))
        << c.values->size() << " values, p" << c.percent;
  }
  EXPECT_EQ((std::vector<double>{5, 1, 4, 2, 3}), shuffled) << "the caller's values were reordered";
  EXPECT_EQ(3.5f, testing_stats::Percentile(std::vector<float>{3.5f, 1.5f}, 99));
}

}  // namespace
