#pragma once
// The nearest-rank percentile the window benchmarks report.

#include <algorithm>
#include <cstddef>
#include <vector>

// The value at fraction `p` (0 to 1) of the sorted values; 0 for none.
inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
