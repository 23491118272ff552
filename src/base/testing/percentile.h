// percentile.h
//
// Test and bench helper: the p-th percentile of a sample, the value at rank floor(n * p / 100)
// of the sorted values (the largest for p = 100), and 0 for no values. Benches report their
// latencies by it, tests print them.
//
//   state.counters["p99_us"] = testing_stats::Percentile(latencies, 99);
//   const double median = testing_stats::Percentile(ratios, 50);
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace testing_stats {

// `values` by copy: the caller's order stays.
template <class T>
T Percentile(std::vector<T> values, double percent) {
  if (values.empty()) return T{};
  const double at = static_cast<double>(values.size()) * std::max(percent, 0.0) / 100;
  const size_t rank = std::min(values.size() - 1, static_cast<size_t>(at));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}

}  // namespace testing_stats
