/*
 * Drives single tracks by hand, without a surrounding tracker, through construction, activation,
 * update, loss, re-activation and batch prediction. The tests pass a KalmanFilter to activate
 * before they call update or multi_predict, then read the public fields of the track directly.
 * Identities come from a process-wide counter, so those handed out are compared with each other or
 * with the lower bound 1, not with fixed numbers.
 */
#include "STrack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

namespace {

using byte_kalman::KalmanFilter;

// Covers the covariance as well, because a NaN there may not have reached the box yet.
bool AllFinite(const STrack& t) {
  for (float v : t.tlwh) {
    if (!std::isfinite(v)) return false;
  }
  return t.mean.allFinite() && t.covariance.allFinite();
}

TEST(STrack, NewTrackUsesInputBox) {
  int marker = 0;
  STrack t({10, 20, 30, 60}, 0.8f, &marker);
  EXPECT_EQ(t.state, STrackState::New);
  EXPECT_FALSE(t.activated);
  EXPECT_EQ(t.track_id, 0);
  EXPECT_EQ(t.tlwh, (TrackBox{10, 20, 30, 60}));
  EXPECT_EQ(t.tlbr, (TrackBox{10, 20, 40, 80}));
  EXPECT_EQ(t.user_data, &marker);
}

TEST(STrack, ActivateInFrameOneConfirms) {
  KalmanFilter kf;
  STrack t({10, 20, 30, 60}, 0.8f, nullptr);
  t.activate(kf, 1);
  // The centre is 10 + 30 / 2 = 25 and 20 + 60 / 2 = 50, the aspect ratio 30 / 60 = 0.5. These
  // values are exact in float, so plain equality works.
  const float expected_mean[8] = {25, 50, 0.5f, 60, 0, 0, 0, 0};
  for (int i = 0; i < 8; i++) EXPECT_EQ(t.mean(i), expected_mean[i]) << i;
  EXPECT_TRUE(t.activated);
  EXPECT_EQ(t.state, STrackState::Tracked);
  EXPECT_GE(t.track_id, 1);
  EXPECT_EQ(t.tlwh, (TrackBox{10, 20, 30, 60}));
  EXPECT_EQ(t.tlbr, (TrackBox{10, 20, 40, 80}));
  EXPECT_EQ(t.first_frame, 1);
  EXPECT_EQ(t.end_frame(), 1);

  // The identity is exactly one higher because nothing else draws from the counter between the two
  // activations.
  STrack later({10, 20, 30, 60}, 0.8f, nullptr);
  later.activate(kf, 2);
  EXPECT_FALSE(later.activated);
  EXPECT_EQ(later.state, STrackState::Tracked);
  EXPECT_EQ(later.track_id, t.track_id + 1);
  EXPECT_EQ(later.first_frame, 2);
}

TEST(STrack, UpdateCountsAndReactivateResets) {
  KalmanFilter kf;
  STrack t({10, 20, 30, 60}, 0.8f, nullptr);
  // Frame 2 leaves the track unconfirmed, so the later check of activated shows that update
  // confirmed it.
  t.activate(kf, 2);
  const int id = t.track_id;
  STrack det({12, 20, 30, 60}, 0.5f, nullptr);
  t.update(det, 3);
  t.update(det, 4);
  EXPECT_EQ(t.track_length, 2);
  EXPECT_TRUE(t.activated);
  EXPECT_EQ(t.score, 0.5f);
  EXPECT_EQ(t.end_frame(), 4);
  EXPECT_EQ(t.first_frame, 2);

  t.mark_lost();
  EXPECT_EQ(t.state, STrackState::Lost);
  STrack again({14, 20, 30, 60}, 0.9f, nullptr);
  t.re_activate(again, 9);
  EXPECT_EQ(t.track_length, 0);
  EXPECT_EQ(t.track_id, id);
  EXPECT_EQ(t.state, STrackState::Tracked);
  EXPECT_EQ(t.score, 0.9f);
  EXPECT_EQ(t.end_frame(), 9);
  EXPECT_EQ(t.first_frame, 2);
}

TEST(STrack, MultiPredictStopsHeightVelocityOfLostTracks) {
  KalmanFilter kf;
  STrack tracked({10, 20, 30, 60}, 0.8f, nullptr);
  STrack lost({100, 20, 30, 60}, 0.8f, nullptr);
  tracked.activate(kf, 1);
  lost.activate(kf, 1);
  lost.mark_lost();
  // Activation leaves all velocities at zero, so they are set by hand: index 7 belongs to the
  // height, index 4 to centre x.
  tracked.mean(7) = 2;
  lost.mean(7) = 2;
  tracked.mean(4) = 1;

  std::vector<STrack*> pool = {&tracked, &lost};
  STrack::multi_predict(pool, kf);
  // One step adds velocity to position: height 60 + 2 = 62, centre x 25 + 1 = 26. The lost track
  // drops its height velocity first, so its height stays at 60.
  EXPECT_FLOAT_EQ(tracked.mean(3), 62);
  EXPECT_FLOAT_EQ(tracked.mean(7), 2);
  EXPECT_FLOAT_EQ(tracked.mean(0), 26);
  // The width is aspect times height, 0.5 * 62 = 31, which puts the left edge at 10.5.
  EXPECT_FLOAT_EQ(tracked.tlwh[0], 26 - 0.5f * 62 / 2);  // box refreshed from the mean
  EXPECT_FLOAT_EQ(lost.mean(3), 60);
  EXPECT_EQ(lost.mean(7), 0);
}

TEST(STrack, BoxConversions) {
  TrackBox tlbr = {10, 20, 40, 80};
  const TrackBox tlwh = STrack::tlbr_to_tlwh(tlbr);
  EXPECT_EQ(tlwh, (TrackBox{10, 20, 30, 60}));
  EXPECT_EQ(tlbr, tlwh);  // converted in place
  STrack t(tlwh, 0.5f, nullptr);
  EXPECT_EQ(t.to_xyah(), (TrackBox{25, 50, 0.5f, 60}));
}

// A box without height must not turn into an infinite aspect ratio or a zero measurement noise.
TEST(STrack, DegenerateHeightStaysFinite) {
  STrack flat({10, 20, 30, 0}, 0.9f, nullptr);
  const TrackBox xyah = flat.to_xyah();
  EXPECT_EQ(xyah[3], STrack::min_height);
  EXPECT_FLOAT_EQ(xyah[2], 30 / STrack::min_height);
  // Zero width over min_height gives 0, where 0 / 0 would give NaN.
  EXPECT_EQ(flat.tlwh_to_xyah({10, 20, 0, 0})[2], 0.0f);
  EXPECT_EQ(flat.tlwh_to_xyah({10, 20, 30, -5})[3], STrack::min_height);

  KalmanFilter kf;
  flat.activate(kf, 1);
  ASSERT_TRUE(AllFinite(flat));
  // The width comes back as (30 / 0.001) * 0.001, so rounding calls for a tolerance.
  EXPECT_NEAR(flat.tlwh[0], 10, 1e-3f);
  EXPECT_NEAR(flat.tlwh[2], 30, 1e-3f);
  // Flat, empty and normal boxes alternate, so the measured height jumps between min_height and
  // 40.
  const std::vector<TrackBox> boxes = {
      {11, 20, 30, 0}, {12, 20, 0, 0}, {13, 20, 30, 40}, {14, 20, 30, 0}};
  for (const auto& box : boxes) {
    std::vector<STrack*> pool = {&flat};
    STrack::multi_predict(pool, kf);
    STrack det(box, 0.9f, nullptr);
    flat.update(det, 2);
    ASSERT_TRUE(AllFinite(flat)) << box[0];
  }

  // The reverse case: a normal track meets a flat box, and the measured aspect ratio jumps from
  // 0.5 to about 30000.
  STrack tall({10, 20, 30, 60}, 0.9f, nullptr);
  tall.activate(kf, 1);
  STrack squashed({10, 20, 30, 0}, 0.9f, nullptr);
  tall.update(squashed, 2);
  EXPECT_TRUE(AllFinite(tall));
}

TEST(STrack, IdentitiesAreUniqueAcrossThreads) {
  std::vector<int> a, b;
  // Each thread fills its own vector, so the counter is the only thing they share.
  std::thread ta([&a] {
    for (int i = 0; i < 2000; i++) a.push_back(STrack::next_id());
  });
  std::thread tb([&b] {
    for (int i = 0; i < 2000; i++) b.push_back(STrack::next_id());
  });
  ta.join();
  tb.join();
  std::set<int> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // A duplicate would collapse in the set and leave fewer than 4000 entries.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_GE(*all.begin(), 1);
}

}  // namespace
