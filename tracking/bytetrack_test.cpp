/*
 * Drives the C interface end to end: detections go into a frame record, one call tracks them, and
 * the results are read back from the same record. The fixture creates a new handle for each test,
 * so no tracks carry over between tests. Identities come from a process-wide counter and are
 * therefore compared only with each other.
 */
#include "bytetrack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Each box is 40 by 80, so objects placed 200 pixels apart cannot overlap. Value initialisation
// leaves track_id at 0 and user_data null until a test sets them.
track_object_t Object(int32_t class_id, float left, float top = 0, float score = 0.9f) {
  track_object_t o{};
  o.class_id = class_id;
  o.score = score;
  o.box[0] = left;
  o.box[1] = top;
  o.box[2] = 40;
  o.box[3] = 80;
  return o;
}

// Owns a handle and a frame record (about 5 KB, kept off the stack).
class CApi : public testing::Test {
 protected:
  void SetUp() override { handle = bytetracker_create(30, 30); }
  void TearDown() override { bytetracker_release(&handle); }

  // Takes at most BYTETRACK_MAX_OBJECTS objects, the capacity of the frame record. The record is
  // reused from call to call, while the returned vector is a copy that later calls leave alone.
  std::vector<track_object_t> Track(const std::vector<track_object_t>& objects) {
    frame->count = static_cast<int32_t>(objects.size());
    for (size_t i = 0; i < objects.size(); i++) frame->objects[i] = objects[i];
    // A count no call produces, so the one from the previous frame cannot pass for a new result.
    frame->result_count = -1;
    bytetracker_track(handle, frame.get());
    return std::vector<track_object_t>(frame->results, frame->results + frame->result_count);
  }

  bytetrack_handle_t* handle = nullptr;
  std::unique_ptr<track_frame_t> frame = std::make_unique<track_frame_t>();
};

TEST_F(CApi, ClassesAreTrackedSeparatelyInAscendingOrder) {
  int a = 0, b = 0, c = 0;
  // Class 2 comes first in the input, yet class 0 must lead the output; the two objects of class 2
  // keep their order.
  std::vector<track_object_t> in = {Object(2, 0), Object(0, 200), Object(2, 400)};
  in[0].user_data = &a;
  in[1].user_data = &b;
  in[2].user_data = &c;
  in[0].track_id = 777;  // ignored on input
  const auto out = Track(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].class_id, 0);
  EXPECT_EQ(out[0].user_data, &b);
  EXPECT_EQ(out[1].class_id, 2);
  EXPECT_EQ(out[1].user_data, &a);
  EXPECT_EQ(out[2].class_id, 2);
  EXPECT_EQ(out[2].user_data, &c);
  // Class 0's tracker ran first, so it handed out the first identity of the three.
  EXPECT_EQ(out[1].track_id, out[0].track_id + 1);
  EXPECT_EQ(out[2].track_id, out[0].track_id + 2);
  EXPECT_FLOAT_EQ(out[0].box[0], 200);
  EXPECT_FLOAT_EQ(out[0].box[2], 40);
  EXPECT_FLOAT_EQ(out[0].box[3], 80);
  EXPECT_EQ(out[0].score, 0.9f);
}

TEST_F(CApi, UserDataStaysWithTheTrack) {
  int first = 0, later = 0;
  std::vector<track_object_t> in = {Object(0, 0)};
  in[0].user_data = &first;
  const auto start = Track(in);
  // The second detection lies only 2 pixels away and so matches the track. Its score replaces the
  // old one, but its pointer must not.
  in[0].user_data = &later;
  in[0].box[0] = 2;
  in[0].score = 0.8f;
  const auto out = Track(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, start[0].track_id);
  EXPECT_EQ(out[0].user_data, &first);
  EXPECT_EQ(out[0].score, 0.8f);
  // With one predict and one update at height 80, the position variance is 64 + 25 + 16 = 105 and
  // the measurement variance 16. The box thus moves 105 / 121 of the way, to about 1.74.
  EXPECT_GT(out[0].box[0], 0);  // the filtered box, not the detection
  EXPECT_LT(out[0].box[0], 2);
}

// With a one-frame buffer a track would be removed after two updates without it; frames without
// the class must not count as updates of that class.
TEST_F(CApi, AbsentClassesAreNotUpdated) {
  bytetrack_handle_t* short_buffer = bytetracker_create(30, 1);
  auto track = [&](const std::vector<track_object_t>& objects) {
    frame->count = static_cast<int32_t>(objects.size());
    for (size_t i = 0; i < objects.size(); i++) frame->objects[i] = objects[i];
    bytetracker_track(short_buffer, frame.get());
    return std::vector<track_object_t>(frame->results, frame->results + frame->result_count);
  };
  const auto start = track({Object(0, 0)});
  // Ten frames pass without class 0, five of them empty and five holding only class 1, well beyond
  // the one-frame buffer.
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(track({}).empty());
    EXPECT_EQ(frame->result_count, 0);
    EXPECT_EQ(track({Object(1, 500)}).size(), 1u);
  }
  const auto out = track({Object(0, 0), Object(1, 500)});
  ASSERT_EQ(out.size(), 2u);
  // The old identity shows that the track was continued and not started anew.
  EXPECT_EQ(out[0].track_id, start[0].track_id);
  bytetracker_release(&short_buffer);
}

TEST_F(CApi, NewClassConfirmsAtOnceExistingClassWaits) {
  Track({Object(0, 0)});
  auto out = Track({Object(0, 0), Object(0, 300), Object(4, 600)});
  ASSERT_EQ(out.size(), 2u);  // class 0's newcomer waits, class 4 is in its first frame
  EXPECT_EQ(out[0].class_id, 0);
  EXPECT_EQ(out[1].class_id, 4);
  // The second sighting of the box at 300 confirms it, so all three objects are reported.
  out = Track({Object(0, 0), Object(0, 300), Object(4, 600)});
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(CApi, InvalidRecordsAreSkipped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The bad values sit in left, top and score, and 2e6 is finite but beyond the limit. A valid
  // record at each end shows that a skipped one does not stop the loop.
  std::vector<track_object_t> in = {
      Object(0, 0),           Object(0, nan),  Object(0, 200, inf), Object(0, 300, 0, nan),
      Object(0, 400, 0, inf), Object(0, 2e6f), Object(0, 600)};
  in.push_back(Object(0, 700));
  in.back().box[3] = inf;
  const auto out = Track(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].box[0], 0);
  EXPECT_FLOAT_EQ(out[1].box[0], 600);
  for (const track_object_t& o : out) {
    for (float v : o.box) EXPECT_TRUE(std::isfinite(v));
  }

  EXPECT_EQ(bytetrack_object_valid(&in[0]), 1);
  EXPECT_EQ(bytetrack_object_valid(&in[1]), 0);
  EXPECT_EQ(bytetrack_object_valid(&in[5]), 0);
  // The limit itself is still accepted.
  track_object_t edge = Object(0, -BYTETRACK_MAX_COORDINATE);
  EXPECT_EQ(bytetrack_object_valid(&edge), 1);
  EXPECT_EQ(bytetrack_object_valid(nullptr), 0);
}

TEST_F(CApi, ZeroHeightBoxesStayFinite) {
  // The second object's height swings between 80 and 0, so its filter has to absorb a jump on
  // every frame.
  for (int f = 0; f < 20; f++) {
    std::vector<track_object_t> in = {Object(0, 10.0f + f), Object(0, 300.0f + f)};
    in[0].box[3] = 0;                  // always flat
    in[1].box[3] = f % 2 ? 0.0f : 80;  // flat every other frame
    const auto out = Track(in);
    for (const track_object_t& o : out) {
      for (float v : o.box) ASSERT_TRUE(std::isfinite(v)) << "frame " << f;
    }
    // Without this check, a frame that reports nothing would pass the loop above unnoticed.
    EXPECT_FALSE(out.empty()) << "frame " << f;
  }
}

TEST(CApiHandle, ReleaseClearsAndToleratesNull) {
  bytetrack_handle_t* handle = bytetracker_create(25, 75);
  ASSERT_NE(handle, nullptr);
  bytetracker_release(&handle);
  EXPECT_EQ(handle, nullptr);
  // The pointer is already null here, so this covers a null handle, and the next call covers a
  // null address.
  bytetracker_release(&handle);
  bytetracker_release(nullptr);
}

}  // namespace
