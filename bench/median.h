#pragma once

#include <algorithm>
#include <vector>

namespace qx14::bench {

// The middle value (the mean of the two middle ones for an even count); v must not be empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace qx14::bench
