// The raw performance counter that benchmarks time their peers with, so that
// our clock code is not also the thing measuring it.

#ifndef BENCH_QPC_CLOCK_H_
#define BENCH_QPC_CLOCK_H_

#include <windows.h>

#include <cstdint>

namespace bench {

inline int64_t QpcNow() {
  LARGE_INTEGER ticks;
  ::QueryPerformanceCounter(&ticks);
  return ticks.QuadPart;
}

inline double QpcToMicroseconds(int64_t ticks) {
  static const double kFrequency = [] {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart);
  }();
  return static_cast<double>(ticks) * 1e6 / kFrequency;
}

}  // namespace bench

#endif  // BENCH_QPC_CLOCK_H_
