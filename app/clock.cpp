/*
 * Turns steady-clock ticks into seconds, meaningful only as differences between readings.
 */
#include "clock.h"

#include <chrono>

namespace trelvo {

double seconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Dividing as double keeps fractions: 1500000000 gives 1.5.
  return static_cast<double>(ns.count()) / 1e9;
}

}  // namespace trelvo
