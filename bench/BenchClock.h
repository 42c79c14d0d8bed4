// Timing for the benchmarks: a high-resolution clock and the median of runs.
#pragma once

#include <windows.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace tovi::bench {

inline double Ms() {
  static const LARGE_INTEGER Freq = [] {
    LARGE_INTEGER F;
    QueryPerformanceFrequency(&F);
    return F;
  }();
  LARGE_INTEGER C;
  QueryPerformanceCounter(&C);
  return static_cast<double>(C.QuadPart) * 1000.0 / static_cast<double>(Freq.QuadPart);
}

// Median of Runs timings of Body, in milliseconds.
inline double Median(int Runs, const std::function<void()>& Body) {
  std::vector<double> T;
  for (int I = 0; I < Runs; ++I) {
    double Start = Ms();
    Body();
    T.push_back(Ms() - Start);
  }
  std::sort(T.begin(), T.end());
  return T[T.size() / 2];
}

// Medians of Runs timings each of A and B, taken in turns, so that a load that
// comes and goes on the machine weighs on both alike.
inline std::pair<double, double> MedianPair(int Runs, const std::function<void()>& A, const std::function<void()>& B) {
  std::vector<double> TA, TB;
  for (int I = 0; I < Runs; ++I) {
    double Start = Ms();
    A();
    double Mid = Ms();
    B();
    TB.push_back(Ms() - Mid);
    TA.push_back(Mid - Start);
  }
  std::sort(TA.begin(), TA.end());
  std::sort(TB.begin(), TB.end());
  return {TA[TA.size() / 2], TB[TB.size() / 2]};
}

}  // namespace tovi::bench
