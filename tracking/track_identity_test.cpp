// Runs alone in its process: the identity counter is process-wide, so any other test would
// consume identities first.
#include <gtest/gtest.h>

#include "bytetrack.h"

namespace {

track_object_t Object(int32_t class_id, float left) {
  track_object_t o{};
  o.class_id = class_id;
  o.score = 0.9f;
  o.box[0] = left;
  o.box[1] = 0;
  o.box[2] = 40;
  o.box[3] = 80;
  return o;
}

TEST(TrackIdentity, StartsAtOneAndIsSharedByAllTrackers) {
  bytetrack_handle_t* first = bytetracker_create(30, 30);
  bytetrack_handle_t* second = bytetracker_create(30, 30);
  static track_frame_t frame;
  frame.objects[0] = Object(3, 0);
  frame.count = 1;
  bytetracker_track(first, &frame);
  ASSERT_EQ(frame.result_count, 1);
  EXPECT_EQ(frame.results[0].track_id, 1);

  // Another class of the same handle, then another handle: never the same identity again.
  frame.objects[0] = Object(3, 0);
  frame.objects[1] = Object(5, 100);
  frame.count = 2;
  bytetracker_track(first, &frame);
  ASSERT_EQ(frame.result_count, 2);
  EXPECT_EQ(frame.results[0].track_id, 1);
  EXPECT_EQ(frame.results[1].track_id, 2);

  frame.objects[0] = Object(3, 0);
  frame.count = 1;
  bytetracker_track(second, &frame);
  ASSERT_EQ(frame.result_count, 1);
  EXPECT_EQ(frame.results[0].track_id, 3);

  bytetracker_release(&first);
  bytetracker_release(&second);
}

}  // namespace
