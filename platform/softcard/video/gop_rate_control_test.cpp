// Tests of the encoder's per-group rate control against a model encoder whose pictures cost
// what H.264 pictures roughly do: half the bits for every few quantiser steps (six for camera
// views, fewer for noise, more for flat pictures), keyframes several times a predicted picture.
#include "video/gop_rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using softcard::GopRateControl;

constexpr double kFps = 30.0;
constexpr int kGroup = 60;
constexpr int64_t kBitrate = 3'500'000;
constexpr double kBudget = kBitrate / kFps * kGroup;  // bits of one group at the bitrate

// What the model encoder did over a run.
struct Stream {
  std::vector<double> group_bits;  // bits of each group, keyframe to keyframe
  std::vector<int> group_length;   // its frames
  std::vector<int> group_qp;       // its quantiser
  uint64_t restarts = 0;
};

// Encodes `frames` frames; `complexity(i)` is frame i's bits at quantiser 18 for a predicted
// picture (a keyframe costs five times that), halved by every `steps_per_halving` steps above.
// Keyframes come where libx264 puts them: every kGroup frames of a stream, and first in each
// stream the rate control restarts.
template <typename Complexity>
Stream encode(GopRateControl& rc, int frames, Complexity complexity,
              double steps_per_halving = 6.0) {
  Stream run;
  int since_keyframe = 0;
  for (int i = 0; i < frames; ++i) {
    const bool restart = rc.begin_frame();
    const bool keyframe = i == 0 || restart || since_keyframe == kGroup;
    if (keyframe) {
      since_keyframe = 0;
      run.group_bits.push_back(0);
      run.group_length.push_back(0);
      run.group_qp.push_back(rc.qp());
    }
    const double bits = complexity(i) * (keyframe ? 5.0 : 1.0) *
                        std::exp2((GopRateControl::kFloorQp - rc.qp()) / steps_per_halving);
    rc.end_frame(static_cast<size_t>(bits / 8), keyframe);
    run.group_bits.back() += bits;
    ++run.group_length.back();
    ++since_keyframe;
  }
  run.restarts = rc.restarts();
  return run;
}

// Mean bits per group over groups [from, to), as a share of the budget.
double share_of_budget(const Stream& run, size_t from, size_t to) {
  double bits = 0;
  int frames = 0;
  for (size_t g = from; g < to && g < run.group_bits.size(); ++g) {
    bits += run.group_bits[g];
    frames += run.group_length[g];
  }
  return bits / (kBudget * frames / kGroup);
}

// Steady scenes of several costs: the rate control settles within a few groups, then keeps the
// bitrate, its quantiser moving by at most one step and seldom (each move is a restart); a
// scene cheaper than the budget at the floor stays there and spends less.
TEST(GopRateControl, SettlesOnSteadyScenes) {
  struct Case {
    const char* name;
    double times_budget_at_floor;  // the scene's bits at quantiser 18 over the budget
    double steps_per_halving;      // how fast a coarser quantiser saves bits
    int settled_qp;                // where it must settle: 18 + steps * log2(times)
  };
  const Case cases[] = {
      {"busy camera view", 12.0, 6, 39},
      {"quiet camera view", 3.0, 6, 28},
      {"just over the floor", 1.3, 6, 20},
      {"noise, skipped within a few steps", 64.0, 2, 30},
      {"flat picture, slow to save", 3.0, 10, 34},
      {"simple scene", 0.5, 6, 18},  // under the budget at the floor
      {"plain background", 0.01, 6, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keyframe 5x a predicted picture: a group costs (kGroup + 4) predicted pictures.
    const double per_frame = c.times_budget_at_floor * kBudget / (kGroup + 4);
    GopRateControl rc(kBitrate, kFps, kGroup);
    const Stream run = encode(
        rc, 40 * kGroup, [&](int) { return per_frame; }, c.steps_per_halving);
    ASSERT_GE(run.group_qp.size(), 40u);
    EXPECT_NEAR(run.group_qp.back(), c.settled_qp, 1);
    // Groups after the first few keep their length (the last is cut by the end of the run),
    // their quantiser moving at most by one.
    for (size_t g = 5; g + 1 < run.group_qp.size(); ++g) {
      EXPECT_EQ(run.group_length[g], kGroup) << g;
      EXPECT_LE(std::abs(run.group_qp[g] - run.group_qp[g - 1]), 1) << g;
    }
    if (c.times_budget_at_floor > 1.0) {
      EXPECT_NEAR(share_of_budget(run, 5, 40), 1.0, 0.08);
      EXPECT_LE(run.restarts, 12u);  // a few to settle, then seldom: each is a new stream
    } else {
      EXPECT_EQ(run.group_qp.back(), GopRateControl::kFloorQp);
      EXPECT_LT(share_of_budget(run, 5, 40), 1.0);
      EXPECT_EQ(run.restarts, 1u);  // once, from the first group's quantiser down to the floor
    }
  }
}

// A scene that becomes eight times as busy mid-group: the group is cut short once it has spent
// twice its budget, the next groups are coarser, and the rate is back on budget soon after.
TEST(GopRateControl, CutsAGroupThatOverspends) {
  const double calm = 2.0 * kBudget / (kGroup + 4);
  GopRateControl rc(kBitrate, kFps, kGroup);
  const int change = 20 * kGroup + 10;
  const Stream run = encode(rc, 40 * kGroup, [&](int i) { return i < change ? calm : 8 * calm; });
  // Find the group the change fell in.
  size_t g = 0;
  for (int start = 0; g < run.group_length.size(); start += run.group_length[g++]) {
    if (start + run.group_length[g] > change) break;
  }
  ASSERT_LT(g + 1, run.group_length.size());
  EXPECT_LT(run.group_length[g], kGroup);                // cut short
  EXPECT_LE(run.group_bits[g], 2.6 * kBudget);           // after spending about twice its budget
  EXPECT_GE(run.group_qp[g + 1], run.group_qp[g] + 12);  // as far as one step goes
  EXPECT_NEAR(share_of_budget(run, g + 4, run.group_bits.size()), 1.0, 0.1);
}

// The first frame of a stream is a keyframe the count did not ask for (the encoder's own start);
// a group the encoder started by itself still counts against the bitrate.
TEST(GopRateControl, KeyframesTheCountDidNotExpectStartAGroup) {
  GopRateControl rc(kBitrate, kFps, kGroup);
  const double per_frame = kBudget / kGroup;
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(rc.begin_frame());
    rc.end_frame(static_cast<size_t>(per_frame / 8), i == 0);
  }
  // A keyframe at frame 30: the new group runs to frame 90.
  rc.end_frame(static_cast<size_t>(per_frame / 8), true);
  for (int i = 1; i < kGroup; ++i) {
    EXPECT_FALSE(rc.begin_frame()) << i;
    rc.end_frame(static_cast<size_t>(per_frame / 8), false);
  }
  // At frame 90 the group ends; on budget, the quantiser stays and libx264 makes the keyframe.
  EXPECT_FALSE(rc.begin_frame());
  EXPECT_EQ(rc.qp(), GopRateControl::kInitialQp);
}

}  // namespace
