/*
 * Exercises the tracker facade end to end against the real C interface, along with the scalar
 * Kalman filter and the colour function. Most tracker tests feed hand-made boxes frame by frame
 * and compare corners, identities or result counts; the smoothing tests also read the filter state
 * through smoothing_state(). Expected numbers follow from the defaults q = 1 and r = 20 and from
 * the fixed saturation and brightness of the colours, so changing any of those constants means
 * recomputing them here.
 */
#include "qz_bytetrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qzpipeline {
namespace tracking {
namespace {

using ai::Detection;

// The trailing -1 fills the last field of ai::Detection, which Update does not read; it takes only
// corners, score and class.
Detection Det(float x1, float y1, float x2, float y2, float score = 0.9f, int32_t class_id = 0) {
  return Detection{x1, y1, x2, y2, score, class_id, -1};
}

ByteTrackOptions Options(int fps, int buffer, float min_score, bool smoothing) {
  ByteTrackOptions o;
  o.fps = fps;
  o.buffer_frames = buffer;
  o.min_score = min_score;
  o.smoothing = smoothing;
  return o;
}

bool Finite(const TrackedObject& t) {
  return std::isfinite(t.x1) && std::isfinite(t.y1) && std::isfinite(t.x2) && std::isfinite(t.y2) &&
         std::isfinite(t.score);
}

// The class 3 box goes in first and comes out second, which shows that results follow class order
// and not input order. Both tracks are reported on the very first frame.
TEST(ByteTrack, ReturnsCornersScoreClassAndIdentity) {
  ByteTrack tracker(Options(30, 90, 0, false));
  const auto out = tracker.Update({Det(10, 20, 40, 80, 0.75f, 3), Det(100, 20, 140, 80, 0.9f, 1)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].class_id, 1);  // ascending class
  EXPECT_EQ(out[1].class_id, 3);
  EXPECT_FLOAT_EQ(out[1].x1, 10);
  EXPECT_FLOAT_EQ(out[1].y1, 20);
  EXPECT_FLOAT_EQ(out[1].x2, 40);
  EXPECT_FLOAT_EQ(out[1].y2, 80);
  EXPECT_EQ(out[1].score, 0.75f);
  EXPECT_GE(out[0].track_id, 1);
  EXPECT_NE(out[0].track_id, out[1].track_id);
  EXPECT_EQ(TrackedObject().class_id, -1);
  EXPECT_EQ(TrackedObject().track_id, 0);
}

// Tracks born in the first frame are reported at once, while the box that appears in frame 2 is
// held back until a second match in frame 3 confirms it. Its shift by one pixel still overlaps
// enough to match.
TEST(ByteTrack, OnlyConfirmedTracksAreReported) {
  ByteTrack tracker(Options(30, 90, 0, false));
  const auto first = tracker.Update({Det(0, 0, 50, 50)});
  ASSERT_EQ(first.size(), 1u);
  auto out = tracker.Update({Det(0, 0, 50, 50), Det(300, 0, 350, 50)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, first[0].track_id);
  out = tracker.Update({Det(0, 0, 50, 50), Det(301, 0, 351, 50)});
  EXPECT_EQ(out.size(), 2u);
  out = tracker.Update({Det(301, 0, 351, 50)});
  ASSERT_EQ(out.size(), 1u);  // the first track lost its detection and drops out at once
  EXPECT_NE(out[0].track_id, first[0].track_id);
}

// The limit is inclusive: 0.8 against a minimum of 0.8 is tracked, 0.79 is not.
TEST(ByteTrack, MinScoreFiltersBeforeTracking) {
  ByteTrack tracker(Options(30, 90, 0.8f, false));
  const auto out = tracker.Update({Det(0, 0, 50, 50, 0.79f), Det(100, 0, 150, 50, 0.8f)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].x1, 100);
}

// Object A keeps class 0's tracker running; object B leaves after frame 1 and comes back.
// With an effective buffer of 30 frames at 30 fps it is lost from frame 2 and can still be found
// in frame 32 (matching comes before ageing), but is gone by frame 33.
TEST(ByteTrack, NonPositiveRatesMeanThirty) {
  for (const auto& options : {Options(0, -5, 0, false), Options(30, 30, 0, false)}) {
    // Frame 32 is the last one in which B can return with its old identity. In frame 33 it counts
    // as a new, unconfirmed track, so only A is reported.
    for (const auto& [back_in, kept] : {std::pair<int, bool>{32, true}, {33, false}}) {
      SCOPED_TRACE(options.fps);
      SCOPED_TRACE(back_in);
      ByteTrack tracker(options);
      const auto first = tracker.Update({Det(0, 0, 50, 50), Det(300, 0, 350, 50)});
      ASSERT_EQ(first.size(), 2u);
      for (int f = 2; f < back_in; f++) ASSERT_EQ(tracker.Update({Det(0, 0, 50, 50)}).size(), 1u);
      const auto out = tracker.Update({Det(0, 0, 50, 50), Det(300, 0, 350, 50)});
      if (kept) {
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1].track_id, first[1].track_id);
      } else {
        EXPECT_EQ(out.size(), 1u);
      }
    }
  }
  // With fps 0 read as 30, the idle limit is 30 * 10 = 300 frames.
  ByteTrack smoothed(Options(0, -5, 0, true));
  ASSERT_NE(smoothed.smoothing_state(), nullptr);
  EXPECT_EQ(smoothed.smoothing_state()->max_idle_frames, 300);
  EXPECT_EQ(ByteTrack(Options(25, 75, 0, false)).smoothing_state(), nullptr);
}

// The width 10 - 40 is raised to 0, so x2 comes back equal to x1, while the height of 60 is kept.
TEST(ByteTrack, InvertedBoxHasZeroWidth) {
  ByteTrack tracker(Options(30, 90, 0, false));
  const auto out = tracker.Update({Det(40, 20, 10, 80)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].x1, 40);
  EXPECT_FLOAT_EQ(out[0].x2, 40);
  EXPECT_FLOAT_EQ(out[0].y2, 80);
}

// Boxes lie on a grid of ten per row, far enough apart not to overlap, so position i in the output
// can be checked by its corner: i = 63 is at x = 300, y = 600. The last six of the seventy are cut
// off.
TEST(ByteTrack, TakesAtMostSixtyFourDetections) {
  std::vector<Detection> in;
  for (int i = 0; i < 70; i++) {
    const float x = 100.0f * (i % 10);
    const float y = 100.0f * (i / 10);
    in.push_back(Det(x, y, x + 50, y + 50));
  }
  // Placed among the first entries on purpose: if it used up a slot, only 63 good boxes would
  // remain.
  in.insert(in.begin() + 3, Det(5000, 0, 5050, 50, 0.1f));  // below min_score: takes no slot
  ByteTrack tracker(Options(30, 90, 0.5f, false));
  const auto out = tracker.Update(in);
  ASSERT_EQ(out.size(), 64u);
  for (int i = 0; i < 64; i++) {
    EXPECT_FLOAT_EQ(out[i].x1, 100.0f * (i % 10)) << i;
    EXPECT_FLOAT_EQ(out[i].y1, 100.0f * (i / 10)) << i;
  }
}

// Covers each way a bad number can get in. The NaN score fails the score test, the -inf bottom
// edge would otherwise clamp to height 0, and the pair -3e38 and 3e38 is finite but its width
// overflows to infinity.
TEST(ByteTrack, NonFiniteDetectionsAreIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Detection> in = {Det(nan, 0, 50, 50),    Det(0, inf, 50, 50),
                               Det(0, 0, inf, 50),     Det(0, 0, 50, -inf),
                               Det(0, 0, 50, 50, nan), Det(-3e38f, 0, 3e38f, 50)};
  // Sixty-four good detections after the bad ones: none of them may lose its slot.
  for (int i = 0; i < 64; i++) in.push_back(Det(100.0f * i, 0, 100.0f * i + 50, 50));
  // Smoothing is on because a non-finite value that reached a filter would stay in its state and
  // spoil later frames too.
  ByteTrack tracker(Options(30, 90, 0, true));
  for (int f = 0; f < 3; f++) {
    const auto out = tracker.Update(in);
    ASSERT_EQ(out.size(), 64u);
    for (const TrackedObject& t : out) ASSERT_TRUE(Finite(t));
  }
}

// The first box has zero height throughout; the second collapses in every third frame and is 60
// high otherwise, so the association meets empty boxes as well as sudden size changes. Past frame
// 0 only finiteness is checked, since the number of tracks may vary.
TEST(ByteTrack, ZeroHeightBoxesStayFinite) {
  ByteTrack tracker(Options(30, 90, 0, true));
  for (int f = 0; f < 30; f++) {
    const float x = 10.0f + 3 * f;
    const float h = f % 3 == 0 ? 0.0f : 60.0f;
    const auto out = tracker.Update({Det(x, 20, x + 30, 20), Det(x + 200, 20, x + 230, 20 + h)});
    for (const TrackedObject& t : out) ASSERT_TRUE(Finite(t)) << "frame " << f;
    if (f == 0) {
      ASSERT_EQ(out.size(), 2u);
      EXPECT_NEAR(out[0].y2 - out[0].y1, 0.0f, 1e-2f);
    }
  }
}

// The second step predicts 10 with zero velocity, so the residual is 71 - 10 = 61. That makes the
// value 10 + 41 = 51 and the velocity 20.
TEST(Kf1, FirstStepPassesThroughThenGainIs41Over61) {
  Kf1 kf{};
  EXPECT_EQ(kf.step(10, 1, 20), 10);
  EXPECT_TRUE(kf.initialized);
  EXPECT_EQ(kf.p00, 20);
  EXPECT_EQ(kf.p11, 20);
  const float second = kf.step(71, 1, 20);
  EXPECT_FLOAT_EQ(second, 10 + 41.0f / 61.0f * 61);  // predicted variance 1 + 20 + 20
  EXPECT_FLOAT_EQ(kf.velocity, 20.0f / 61.0f * 61);  // k1 = 20 / 61
  // (1 - k0) * pp00, that is 20 / 61 * 41, about 13.4: below the initial 20, since a second
  // measurement adds certainty.
  EXPECT_FLOAT_EQ(kf.p00, 20.0f / 61.0f * 41);
}

// Runs the same detections through a raw and a smoothing tracker, so the raw output serves as the
// measurement the filters saw. If x1 goes from 10 to 16, the smoothed value is 10 + 6 * 41 / 61,
// about 14.03. Score and class must pass through unfiltered.
TEST(ByteTrack, SmoothingBlendsSecondBoxWithGain41Over61) {
  const std::vector<std::vector<Detection>> frames = {
      {Det(10, 20, 40, 80), Det(300, 20, 330, 90, 0.9f, 2)},
      {Det(16, 22, 46, 86), Det(305, 24, 335, 92, 0.9f, 2)},
  };
  ByteTrack raw(Options(30, 90, 0, false));
  ByteTrack smooth(Options(30, 90, 0, true));
  std::vector<std::vector<TrackedObject>> r, s;
  for (const auto& frame : frames) {
    r.push_back(raw.Update(frame));
    s.push_back(smooth.Update(frame));
  }
  ASSERT_EQ(r[1].size(), 2u);
  ASSERT_EQ(s[1].size(), 2u);
  const float gain = 41.0f / 61.0f;
  for (int i = 0; i < 2; i++) {
    EXPECT_FLOAT_EQ(s[0][i].x1, r[0][i].x1);  // first sight: unchanged
    EXPECT_FLOAT_EQ(s[0][i].y2, r[0][i].y2);
    EXPECT_NEAR(s[1][i].x1, r[0][i].x1 + gain * (r[1][i].x1 - r[0][i].x1), 1e-4f);
    EXPECT_NEAR(s[1][i].y1, r[0][i].y1 + gain * (r[1][i].y1 - r[0][i].y1), 1e-4f);
    EXPECT_NEAR(s[1][i].x2, r[0][i].x2 + gain * (r[1][i].x2 - r[0][i].x2), 1e-4f);
    EXPECT_NEAR(s[1][i].y2, r[0][i].y2 + gain * (r[1][i].y2 - r[0][i].y2), 1e-4f);
    EXPECT_EQ(s[1][i].score, r[1][i].score);
    EXPECT_EQ(s[1][i].class_id, r[1][i].class_id);
  }
}

// fps 1 gives max_idle_frames 10: an entry last seen in frame 1 survives frame 11 (idle 10)
// and is dropped in frame 12. Empty updates count as frames.
TEST(ByteTrack, SmoothingForgetsIdleTracks) {
  ByteTrack tracker(Options(1, 30, 0, true));
  // Points into the tracker, so the later checks see its state change with each Update.
  const SmoothState* state = tracker.smoothing_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->max_idle_frames, 10);
  EXPECT_EQ(state->process_noise, 1.0f);
  EXPECT_EQ(state->measurement_noise, 20.0f);
  ASSERT_EQ(tracker.Update({Det(0, 0, 50, 50)}).size(), 1u);
  EXPECT_EQ(state->boxes.size(), 1u);
  // Ten empty updates bring frame_index from 1 to 11, an idle time of exactly 10, which is not yet
  // over the limit.
  for (int f = 2; f <= 11; f++) EXPECT_TRUE(tracker.Update({}).empty());
  EXPECT_EQ(state->frame_index, 11);
  EXPECT_EQ(state->boxes.size(), 1u);
  EXPECT_TRUE(tracker.Update({}).empty());
  EXPECT_EQ(state->frame_index, 12);
  EXPECT_TRUE(state->boxes.empty());
}

TEST(ColorForTrackId, StableBrightColours) {
  struct Case {
    uint64_t id;
    uint32_t colour;
  };
  // Pins exact colours, so any change to the hash or to the HSV conversion shows up here. Identity
  // 0 hashes to 0 and gives pure hue 0.
  for (const Case& c : {Case{0, 0xf21818}, Case{1, 0x35f218}, Case{2, 0x184ff2}, Case{7, 0xb1f218},
                        Case{12345, 0x4f18f2}}) {
    EXPECT_EQ(ByteTrack::ColorForTrackId(c.id), c.colour) << c.id;
  }
  // With saturation 0.9 and brightness 0.95, the strongest channel is 0.95 * 255 = 242 and the
  // weakest 0.095 * 255 = 24, whatever the hue.
  for (uint64_t id = 0; id < 5000; id++) {
    const uint32_t colour = ByteTrack::ColorForTrackId(id);
    ASSERT_EQ(colour >> 24, 0u);
    const int channels[3] = {static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xff),
                             static_cast<int>(colour & 0xff)};
    EXPECT_EQ(*std::max_element(channels, channels + 3), 242) << id;
    EXPECT_EQ(*std::min_element(channels, channels + 3), 24) << id;
    // Bits above the low 32 must not affect the colour.
    EXPECT_EQ(ByteTrack::ColorForTrackId(id | (uint64_t{0xabcd} << 32)), colour) << id;
  }
}

}  // namespace
}  // namespace tracking
}  // namespace qzpipeline
