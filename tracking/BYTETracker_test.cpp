/*
 * Drives the tracker through update with hand-placed boxes and checks both the returned copies and
 * its public lists and settings. Most cases build up state over several calls, so the number and
 * order of updates matter: a track born in the first update is confirmed at once, a later one only
 * after a second match. The static list, IoU and duplicate helpers are called directly on
 * hand-made tracks. Identities come from a counter shared by the whole process, so tests compare
 * them with each other and never with fixed numbers, except where the test sets them itself.
 */
#include "BYTETracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds a detection from left, top, width and height, whereas TrackAt below takes corner
// coordinates. Members not set here stay zero.
track_object_t Object(float left, float top, float width, float height, float score,
                      void* user_data = nullptr) {
  track_object_t o{};
  o.score = score;
  o.box[0] = left;
  o.box[1] = top;
  o.box[2] = width;
  o.box[3] = height;
  o.user_data = user_data;
  return o;
}

std::vector<STrack> Update(BYTETracker& tracker, const std::vector<track_object_t>& objects) {
  return tracker.update(objects.data(), static_cast<int>(objects.size()));
}

std::vector<STrack> UpdateEmpty(BYTETracker& tracker) { return tracker.update(nullptr, 0); }

// For the 100x100 box at the origin, a copy shifted right by s pixels has IoU distance
// 2s / (101 + s) (boxes count inclusive pixels).
track_object_t Shifted(float s, float score) { return Object(s, 0, 100, 100, score); }

TEST(BYTETracker, LostBufferScalesWithFrameRate) {
  struct Case {
    int fps, buffer, expected;
  };
  // 25 / 30 * 75 is 62.5 and 29 / 30 * 1 is about 0.97, so these two rows show that the result is
  // truncated, not rounded.
  for (const Case& c : {Case{25, 75, 62}, Case{30, 90, 90}, Case{30, 30, 30}, Case{60, 30, 60},
                        Case{15, 30, 15}, Case{29, 1, 0}}) {
    EXPECT_EQ(BYTETracker(c.fps, c.buffer).max_lost_frames, c.expected)
        << c.fps << " fps, " << c.buffer;
  }
  const BYTETracker t(30, 30);
  EXPECT_EQ(t.high_score_threshold, 0.35f);
  EXPECT_EQ(t.new_track_threshold, 0.6f);
  EXPECT_EQ(t.first_match_threshold, 0.8f);
  EXPECT_EQ(t.frame_count, 0);
}

TEST(BYTETracker, FirstFrameConfirmsConfidentDetections) {
  BYTETracker tracker(30, 30);
  // The 0.5 box counts as high-confidence (at least 0.35) but stays under the 0.6 needed to start
  // a track, so two of the three are reported.
  const auto out = Update(tracker, {Object(0, 0, 50, 50, 0.9f), Object(200, 0, 50, 50, 0.7f),
                                    Object(400, 0, 50, 50, 0.5f)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].tlwh, (TrackBox{0, 0, 50, 50}));
  EXPECT_EQ(out[1].tlwh, (TrackBox{200, 0, 50, 50}));
  EXPECT_EQ(out[1].track_id, out[0].track_id + 1);
  EXPECT_TRUE(out[0].activated && out[1].activated);
  EXPECT_EQ(out[0].score, 0.9f);
  EXPECT_EQ(tracker.frame_count, 1);
}

TEST(BYTETracker, NewTrackThresholdIsInclusive) {
  BYTETracker tracker(30, 30);
  // Both scores pass the 0.35 split, so only the starting threshold separates them.
  const auto out = Update(tracker, {Object(0, 0, 50, 50, 0.6f), Object(200, 0, 50, 50, 0.5999f)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].score, 0.6f);
}

// Follows a newcomer in update 2 down both paths: matched again in update 3 it is confirmed,
// unmatched it disappears. The first box is repeated in each update so that its own track stays
// confirmed.
TEST(BYTETracker, LaterTracksNeedASecondMatch) {
  BYTETracker confirmed(30, 30);
  Update(confirmed, {Object(0, 0, 50, 50, 0.9f)});
  auto out = Update(confirmed, {Object(0, 0, 50, 50, 0.9f), Object(300, 0, 50, 50, 0.7f)});
  ASSERT_EQ(out.size(), 1u);  // the newcomer is not reported yet
  const int first = out[0].track_id;
  out = Update(confirmed, {Object(0, 0, 50, 50, 0.9f), Object(302, 0, 50, 50, 0.7f)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].track_id, first);
  EXPECT_GT(out[1].track_id, first);
  // Unconfirmed tracks are not predicted: gain 25 / (25 + 6.25) straight from initiation.
  EXPECT_FLOAT_EQ(out[1].tlwh[0], 300 + 2 * 0.8f);

  BYTETracker dropped(30, 30);
  Update(dropped, {Object(0, 0, 50, 50, 0.9f)});
  Update(dropped, {Object(0, 0, 50, 50, 0.9f), Object(300, 0, 50, 50, 0.7f)});
  out = Update(dropped, {Object(0, 0, 50, 50, 0.9f)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(dropped.tracked.size(), 1u);  // the unconfirmed one is gone, not lost
  EXPECT_TRUE(dropped.lost.empty());
}

// Frame 2 offers a single detection against the frame-1 track at the given IoU distance.
TEST(BYTETracker, AssociationCaps) {
  struct Case {
    const char* name;
    float shift;  // IoU distance 2s / (101 + s)
    float score;
    bool keeps_identity;
  };
  // The last two rows share a shift of 45, distance 90 / 146 = 0.62, which lies between the two
  // caps. The match therefore succeeds or fails purely by which side of 0.35 the score falls.
  const Case cases[] = {
      {"high, distance 0.73 under cap 0.8", 58, 0.9f, true},
      {"high, distance 0.87 over cap 0.8", 78, 0.9f, false},
      {"low, distance 0.33 under cap 0.5", 20, 0.2f, true},
      {"low, distance 0.57 over cap 0.5", 40, 0.2f, false},
      {"exactly 0.35 counts as high", 45, 0.35f, true},
      {"just under 0.35 is low", 45, 0.3499f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BYTETracker tracker(30, 30);
    const auto first = Update(tracker, {Object(0, 0, 100, 100, 0.9f)});
    ASSERT_EQ(first.size(), 1u);
    const auto out = Update(tracker, {Shifted(c.shift, c.score)});
    if (c.keeps_identity) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].track_id, first[0].track_id);
      EXPECT_EQ(out[0].score, c.score);
      EXPECT_TRUE(tracker.lost.empty());
    } else {
      // Nothing is returned in either failing case: an unmatched 0.9 detection starts a track that
      // is still unconfirmed in update 2, and a weak one starts none. The old track moves to lost.
      EXPECT_TRUE(out.empty());
      ASSERT_EQ(tracker.lost.size(), 1u);
      EXPECT_EQ(tracker.lost[0].track_id, first[0].track_id);
    }
  }
}

// An unconfirmed track takes a leftover detection only up to IoU distance 0.7 (IoU 0.3).
TEST(BYTETracker, UnconfirmedCap) {
  for (const auto& [shift, confirmed] : {std::pair<float, bool>{50, true}, {60, false}}) {
    SCOPED_TRACE(shift);  // distance 0.66 and 0.75
    BYTETracker tracker(30, 30);
    // The far box uses up the first update, in which a new track would be confirmed immediately.
    // The box at the origin then arrives in update 2 and is unconfirmed when update 3 tests the
    // cap.
    Update(tracker, {Object(500, 500, 10, 10, 0.9f)});
    Update(tracker, {Object(500, 500, 10, 10, 0.9f), Object(0, 0, 100, 100, 0.9f)});
    const auto out = Update(tracker, {Object(500, 500, 10, 10, 0.9f), Shifted(shift, 0.9f)});
    // Over the cap, the unconfirmed track is dropped and the detection starts another unconfirmed
    // one, leaving just the far track in the output.
    EXPECT_EQ(out.size(), confirmed ? 2u : 1u);
  }
}

// fps 30, buffer 90: a track last matched in update 1 can be found again up to update 91 and
// is gone after update 92 (92 - 1 > 90).
TEST(BYTETracker, LostTrackIsKeptForTheBuffer) {
  BYTETracker recovering(30, 90);
  const auto first = Update(recovering, {Object(0, 0, 100, 100, 0.9f)});
  // The track turns lost in update 2. Empty updates leave its last matched frame at 1, so its age
  // grows by one per call and is 89 after update 90.
  for (int f = 2; f <= 90; f++) EXPECT_TRUE(UpdateEmpty(recovering).empty());
  auto out = Update(recovering, {Object(0, 0, 100, 100, 0.9f)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, first[0].track_id);
  EXPECT_EQ(out[0].end_frame(), 91);
  EXPECT_TRUE(recovering.lost.empty());

  BYTETracker expiring(30, 90);
  const auto gone = Update(expiring, {Object(0, 0, 100, 100, 0.9f)});
  // One empty update more than above: the age is now exactly 90, which is not yet over the limit.
  for (int f = 2; f <= 91; f++) UpdateEmpty(expiring);
  ASSERT_EQ(expiring.lost.size(), 1u);
  UpdateEmpty(expiring);  // update 92
  EXPECT_TRUE(expiring.lost.empty());
  out = Update(expiring, {Object(0, 0, 100, 100, 0.9f)});
  EXPECT_TRUE(out.empty());  // only a new, unconfirmed track
  ASSERT_EQ(expiring.tracked.size(), 1u);
  EXPECT_NE(expiring.tracked[0].track_id, gone[0].track_id);
}

TEST(BYTETracker, EmptyUpdateLosesConfirmedAndDropsUnconfirmed) {
  BYTETracker tracker(30, 30);
  const auto first = Update(tracker, {Object(0, 0, 50, 50, 0.9f)});
  // The second box starts a track that is still unconfirmed when the empty update comes, so the
  // two tracks end differently: one is lost, the other removed.
  Update(tracker, {Object(0, 0, 50, 50, 0.9f), Object(300, 0, 50, 50, 0.9f)});
  EXPECT_TRUE(UpdateEmpty(tracker).empty());
  EXPECT_TRUE(tracker.tracked.empty());
  ASSERT_EQ(tracker.lost.size(), 1u);
  EXPECT_EQ(tracker.lost[0].track_id, first[0].track_id);
  EXPECT_EQ(tracker.lost[0].state, STrackState::Lost);
  EXPECT_EQ(tracker.frame_count, 3);
}

TEST(BYTETracker, LostTrackIgnoresWeakDetections) {
  BYTETracker tracker(30, 30);
  Update(tracker, {Object(0, 0, 100, 100, 0.9f)});
  UpdateEmpty(tracker);
  // The box fits the lost track exactly, but a score of 0.2 puts it in the second association,
  // which takes only tracks still in state Tracked. Weak detections never start tracks either, so
  // the output is empty.
  EXPECT_TRUE(Update(tracker, {Object(0, 0, 100, 100, 0.2f)}).empty());
  EXPECT_EQ(tracker.lost.size(), 1u);
}

TEST(BYTETracker, UserDataComesFromTheStartingDetection) {
  // Only the addresses serve as markers; the values are not read.
  int a = 0, b = 0;
  BYTETracker tracker(30, 30);
  Update(tracker, {Object(0, 0, 50, 50, 0.9f, &a)});
  const auto out = Update(tracker, {Object(1, 0, 50, 50, 0.9f, &b)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].user_data, &a);
}

// Makes a track with a chosen identity and lifetime without calling activate, so the shared
// counter does not advance. The box is taken by value because tlbr_to_tlwh converts its argument
// in place.
STrack TrackAt(int id, TrackBox tlbr, int first_frame, int last_frame) {
  STrack t(STrack::tlbr_to_tlwh(tlbr), 0.9f, nullptr);
  t.track_id = id;
  t.first_frame = first_frame;
  t.last_frame = last_frame;
  return t;
}

TEST(BYTETracker, DuplicatesKeepTheLongerFollowedTrack) {
  struct Case {
    const char* name;
    int tracked_age, lost_age;
    float lost_shift;  // IoU distance 2s / (101 + s) against the tracked box
    int tracked_left, lost_left;
  };
  // Age is last frame minus first frame. A shift of 2 gives distance 4 / 103 = 0.04, a duplicate;
  // a shift of 9 gives 18 / 110 = 0.16, and both tracks stay.
  const Case cases[] = {
      {"lost is younger", 5, 3, 2, 1, 0},
      {"tracked is younger", 3, 5, 2, 0, 1},
      {"equal age drops the tracked one", 4, 4, 2, 0, 1},
      {"distance 0.16 is no duplicate", 3, 5, 9, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Track 2 overlaps nothing and must survive every case, hence the extra 1 in the expected size
    // and the check on the last element.
    std::vector<STrack> tracked = {TrackAt(1, {0, 0, 100, 100}, 10, 10 + c.tracked_age),
                                   TrackAt(2, {500, 0, 600, 100}, 1, 20)};
    std::vector<STrack> lost = {
        TrackAt(3, {c.lost_shift, 0, 100 + c.lost_shift, 100}, 10, 10 + c.lost_age)};
    std::vector<STrack> resa, resb;
    BYTETracker::remove_duplicate_stracks(resa, resb, tracked, lost);
    EXPECT_EQ(resa.size(), 1u + c.tracked_left);
    EXPECT_EQ(resb.size(), static_cast<size_t>(c.lost_left));
    EXPECT_EQ(resa.back().track_id, 2);
  }
}

TEST(BYTETracker, ListOperations) {
  // Entries that share an identity have different boxes, so the checks can tell which copy was
  // kept.
  std::vector<STrack> a = {TrackAt(5, {0, 0, 1, 1}, 1, 1), TrackAt(2, {0, 0, 1, 1}, 1, 1)};
  std::vector<STrack> b = {TrackAt(2, {9, 9, 10, 10}, 1, 1), TrackAt(7, {0, 0, 1, 1}, 1, 1),
                           TrackAt(7, {5, 5, 6, 6}, 1, 1)};
  const auto joined = BYTETracker::joint_stracks(a, b);
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[0].track_id, 5);
  EXPECT_EQ(joined[1].track_id, 2);
  EXPECT_EQ(joined[1].tlbr[0], 0);  // the first occurrence of an identity wins
  EXPECT_EQ(joined[2].track_id, 7);
  EXPECT_EQ(joined[2].tlbr[0], 0);

  // The pointer form returns addresses of the elements of its inputs, so the result is valid only
  // while those vectors keep their storage.
  std::vector<STrack*> pointers = {&a[0]};
  const auto joined_pointers = BYTETracker::joint_stracks(pointers, b);
  ASSERT_EQ(joined_pointers.size(), 3u);
  EXPECT_EQ(joined_pointers[0], &a[0]);
  EXPECT_EQ(joined_pointers[1], &b[0]);
  EXPECT_EQ(joined_pointers[2], &b[1]);

  // The input order is 9, 5, 2; once 5 is removed the result comes back sorted as 2, 9.
  std::vector<STrack> c = {TrackAt(9, {0, 0, 1, 1}, 1, 1), a[0], a[1]};
  std::vector<STrack> remove = {TrackAt(5, {0, 0, 1, 1}, 1, 1)};
  const auto rest = BYTETracker::sub_stracks(c, remove);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].track_id, 2);  // ascending identity
  EXPECT_EQ(rest[1].track_id, 9);
}

TEST(BYTETracker, IouCountsInclusivePixels) {
  // Corners 0 and 9 span 10 pixels, so each box has area 100. Sharing one column gives 10 / (200 -
  // 10), and sharing columns 5 to 9 gives 50 / (200 - 50).
  std::vector<TrackBox> a = {TrackBox{0, 0, 9, 9}};
  std::vector<TrackBox> b = {TrackBox{0, 0, 9, 9}, TrackBox{9, 0, 18, 9}, TrackBox{10, 0, 19, 9},
                             TrackBox{5, 0, 14, 9}};
  const auto iou = BYTETracker::ious(a, b);
  ASSERT_EQ(iou.size(), 1u);
  EXPECT_FLOAT_EQ(iou[0][0], 1.0f);
  EXPECT_FLOAT_EQ(iou[0][1], 10.0f / 190.0f);  // sharing the edge pixel column overlaps
  EXPECT_EQ(iou[0][2], 0.0f);
  EXPECT_FLOAT_EQ(iou[0][3], 50.0f / 150.0f);
  std::vector<TrackBox> none;
  EXPECT_TRUE(BYTETracker::ious(a, none).empty());

  std::vector<STrack*> tracks;
  std::vector<STrack> dets = {TrackAt(1, {0, 0, 9, 9}, 1, 1)};
  // Starting at -1 proves that both sizes are written even though the matrix is empty;
  // linear_assignment needs them to know how many rows and columns there are.
  int rows = -1, cols = -1;
  EXPECT_TRUE(BYTETracker::iou_distance(tracks, dets, rows, cols).empty());
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 1);
}

}  // namespace
