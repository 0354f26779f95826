#include "video/gop_rate_control.h"

#include <algorithm>
#include <cmath>

namespace softcard {

namespace {

// Quantiser steps that halve a picture's bits: about six for H.264 pictures of camera views,
// fewer where coarser steps turn texture or noise into skipped blocks, more on plain pictures.
// Two groups at different quantisers give the scene's own figure, kept within these bounds
// (a change of scene between the two groups can make it anything).
constexpr double kStepsPerHalving = 6.0;
constexpr double kMinStepsPerHalving = 1.5;
constexpr double kMaxStepsPerHalving = 12.0;
// The next group keeps its quantiser unless the estimate moves further than this: a scene
// whose cost sits between two quantisers would otherwise restart its stream at every group.
// What the quantiser it keeps spends too much or too little is carried in the excess and
// tips the estimate over in a later group.
constexpr double kHysteresis = 0.75;
// Steps per group: finer slowly (a simpler moment does not throw the bits away on the next
// busy one), coarser fast (overspending is what the bitrate is a ceiling against).
constexpr int kMaxStepFiner = 6;
constexpr int kMaxStepCoarser = 12;
// A group is cut short once it has spent this many whole budgets of its own.
constexpr double kCutAtBudgets = 2.0;
// Overspending is remembered up to one group's budget and repaid over four groups; savings
// are kept only up to half a group's budget, so that a long simple spell cannot pay for a burst
// later. Repaying faster swings the quantiser past where the scene settles (coarse groups
// after every busy moment).
constexpr double kMaxExcessBudgets = 1.0;
constexpr double kMaxSavedBudgets = 0.5;
constexpr int kRepayGroups = 4;

}  // namespace

GopRateControl::GopRateControl(int64_t bits_per_second, double fps, int group_frames)
    : bits_per_frame_(static_cast<double>(bits_per_second) / fps),
      group_frames_(std::max(group_frames, 1)),
      steps_per_halving_(kStepsPerHalving) {}

bool GopRateControl::begin_frame() {
  const bool ended = frames_ >= group_frames_;
  // At the coarsest quantiser a cut would gain nothing.
  const bool overspent = frames_ > 0 && bits_ > kCutAtBudgets * budget() && qp_ < kMaxQp;
  if (!ended && !overspent) return false;
  const int before = qp_;
  finish_group();
  // An overspent group always gets a coarser quantiser, so a cut always restarts; a group that
  // ended with its quantiser unchanged is followed by libx264's own keyframe.
  if (qp_ == before) return false;
  ++restarts_;
  return true;
}

void GopRateControl::end_frame(size_t bytes, bool keyframe) {
  if (keyframe && frames_ > 0) {
    // A keyframe the count did not expect (the stream was started afresh): what the cut-off
    // group spent still counts against the bitrate.
    add_excess();
    frames_ = 0;
    bits_ = 0.0;
  }
  ++frames_;
  bits_ += 8.0 * static_cast<double>(bytes);
}

void GopRateControl::add_excess() {
  excess_ = std::clamp(excess_ + bits_ - bits_per_frame_ * frames_, -kMaxSavedBudgets * budget(),
                       kMaxExcessBudgets * budget());
}

void GopRateControl::finish_group() {
  add_excess();
  const double want =
      std::max(bits_per_frame_ - excess_ / (kRepayGroups * group_frames_), bits_per_frame_ / 4);
  const double spent = std::max(bits_, 8.0) / std::max(frames_, 1);
  if (last_spent_ > 0 && last_qp_ != qp_ && spent != last_spent_) {
    const double measured = (qp_ - last_qp_) / std::log2(last_spent_ / spent);
    // A coarser quantiser that cost more bits says only that the scene changed.
    if (measured > 0) {
      steps_per_halving_ = std::clamp(measured, kMinStepsPerHalving, kMaxStepsPerHalving);
    }
  }
  last_qp_ = qp_;
  last_spent_ = spent;
  const double estimate = qp_ + steps_per_halving_ * std::log2(spent / want);
  int next = qp_;
  if (std::abs(estimate - qp_) > kHysteresis) next = static_cast<int>(std::lround(estimate));
  next = std::clamp(next, qp_ - kMaxStepFiner, qp_ + kMaxStepCoarser);
  next = std::clamp(next, kFloorQp, kMaxQp);
  int step = next - qp_;
  // A step back against the last one is at most half as long: some pictures (noise, fine
  // texture) go from costly to nearly free within a few quantiser steps, where stepping by the
  // model's full estimate would swing between the two sides at every group. Halving homes in on
  // the edge between them.
  if (step != 0 && (step > 0) != (last_step_ > 0) && last_step_ != 0) {
    const int limit = std::max(1, std::abs(last_step_) / 2);
    step = std::clamp(step, -limit, limit);
  }
  if (step != 0) last_step_ = step;
  qp_ += step;
  frames_ = 0;
  bits_ = 0.0;
}

}  // namespace softcard
