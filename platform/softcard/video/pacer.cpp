#include "video/pacer.h"

#include <cmath>

namespace softcard {
namespace {

constexpr auto kLateReset = std::chrono::milliseconds(100);

}  // namespace

void Pacer::wait_turn() {
  const Clock::time_point now = Clock::now();
  if (since_anchor_ > 0) {
    const auto offset =
        std::chrono::nanoseconds(std::llround(static_cast<double>(since_anchor_) * 1e9 / fps_));
    const Clock::time_point deadline = anchor_ + offset;
    if (now <= deadline + kLateReset) {
      stop_.sleep_until(deadline);
      ++since_anchor_;
      return;
    }
  }
  anchor_ = now;
  since_anchor_ = 1;
}

}  // namespace softcard
