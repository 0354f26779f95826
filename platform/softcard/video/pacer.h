// Live-camera pacing of a decode pipeline: frame k of a schedule is due at the schedule's anchor
// plus k frame periods, absolute times so that rounding never accumulates. A source more than
// kLateReset late (a slow consumer, a network hiccup) starts a new schedule from now instead of
// delivering the backlog in a burst; so does a source that came back after a break.
//
// Threads: set up on the controlling thread before the pipeline thread starts; then only that
// thread uses it.
#pragma once

#include <chrono>
#include <cstdint>

#include "video/stop_signal.h"

namespace softcard {

class Pacer {
 public:
  // `stop` must outlive the pacer: its Stop cuts a wait short.
  explicit Pacer(StopSignal& stop) : stop_(stop) {}

  void set_rate(double fps) { fps_ = fps; }
  // The next frame starts a new schedule.
  void restart() { since_anchor_ = 0; }
  // Waits until the next frame is due (or Stop).
  void wait_turn();

 private:
  using Clock = std::chrono::steady_clock;

  StopSignal& stop_;
  double fps_ = 30.0;          // frames per second of the schedule
  Clock::time_point anchor_;   // when frame 0 of the schedule was due
  uint64_t since_anchor_ = 0;  // frames delivered on the current schedule
};

}  // namespace softcard
