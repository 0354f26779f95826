// Channel internals on the software card: frame intake, stopping, which channels track, the
// crossing counter with the real tracker, and the overlap rule for unconfirmed detections.
#include "channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "qz_bytetrack.h"
#include "qzcl_manager.h"
#include "run_state.h"
#include "test_support/capture.h"
#include "test_support/process.h"
#include "test_support/scenes.h"

namespace trelvo {
namespace {

using nlohmann::json;
using qzpipeline::ai::Detection;

Detection box(float x1, float y1, float x2, float y2, int32_t class_id, int64_t track = -1) {
  Detection d;
  d.x1 = x1;
  d.y1 = y1;
  d.x2 = x2;
  d.y2 = y2;
  d.score = 0.9f;
  d.class_id = class_id;
  d.track_id = track;
  return d;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qzcl_Dev_Init(0), 0);
    running.store(true);
  }
  void TearDown() override { running.store(false); }

  static json config(const std::string& kind) {
    return {{"name", "cam"}, {"title", "Cam"}, {"source_name", "test"}, {"kind", kind}};
  }
};

TEST_F(ChannelTest, FullRenderQueueDropsItsOldestFrame) {
  Channel channel(config("vehicle"), 0, 30);
  std::vector<ImagePtr> frames;
  for (int i = 0; i < 5; ++i) {
    frames.push_back(nv12(64, 32));
    channel.on_frame(frames.back());
  }
  {
    MutexLock lock(channel.mutex);
    ASSERT_EQ(channel.render_queue.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(channel.render_queue[i].first, i + 1);
      EXPECT_EQ(channel.render_queue[i].second, frames[i + 1]);
    }
    EXPECT_EQ(channel.render_replaced.load(), 1u);
    // The AI only ever sees the newest frame.
    EXPECT_EQ(channel.latest, frames[4]);
    EXPECT_EQ(channel.frame_counter, 5u);
  }

  running.store(false);
  channel.stop();
  channel.stop();
  MutexLock lock(channel.mutex);
  EXPECT_TRUE(channel.render_queue.empty());
  EXPECT_EQ(channel.latest, nullptr);
}

TEST_F(ChannelTest, BadFrameRatesAreRefused) {
  for (const json& fps : {json(0), json(-25), json(1e-9)}) {
    json c = config("vehicle");
    c["source_fps"] = fps;
    EXPECT_THROW(Channel(c, 0, 30), std::runtime_error) << fps;
  }
  json c = config("vehicle");
  c["source_fps"] = "25";
  try {
    Channel channel(c, 0, 30);
    FAIL();
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_STREQ(e.what(), "[json.exception.type_error.302] type must be number, but is string");
  }
}

TEST_F(ChannelTest, CountAndPcdChannelsAlwaysTrack) {
  const std::string dir = testing::temp_dir("channel-trackers");
  const std::string plugin = std::string(TRELVO_BINARY_DIR) + "/plugins/testing/libqztest_test.so";
  struct Case {
    const char* kind;
    json enable_tracking;  // null: absent
    bool tracked;
  };
  const Case cases[] = {{"count", nullptr, true}, {"count", 1, true},
                        {"pcd", false, true},     {"vehicle", nullptr, false},
                        {"vehicle", true, true},  {"helmet", false, false}};
  for (const Case& c : cases) {
    json entry = config(c.kind);
    entry["plugin"] = plugin;
    entry["input"] = testing::small_scene().video;
    entry["output"] = dir + "/out.mp4";
    if (!c.enable_tracking.is_null()) entry["enable_tracking"] = c.enable_tracking;
    Channel channel(entry, 0, 10);
    channel.init();
    EXPECT_EQ(channel.tracker != nullptr, c.tracked) << c.kind << " " << c.enable_tracking;
    running.store(false);
    channel.stop();
    running.store(true);
  }
  // A number where a boolean belongs is an error where the key is read...
  json bad = config("vehicle");
  bad["plugin"] = plugin;
  bad["enable_tracking"] = 1;
  try {
    Channel(bad, 0, 10).init();
    FAIL();
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_STREQ(e.what(), "[json.exception.type_error.302] type must be boolean, but is number");
  }
}

TEST_F(ChannelTest, LineSideHasAnInclusiveDeadBand) {
  const auto lx = static_cast<float>(0.5 * 1920.0);
  const auto db = static_cast<float>(0.015 * 1920.0);
  EXPECT_EQ(lx - db, 931.2f);
  EXPECT_EQ(lx + db, 988.8f);
  struct Case {
    float cx;
    int32_t side;
  };
  const Case cases[] = {{500, -1},   {std::nextafter(931.2f, 0.f), -1},   {931.2f, 0}, {960, 0},
                        {988.8f, 0}, {std::nextafter(988.8f, 2000.f), 1}, {1500, 1}};
  for (const Case& c : cases) EXPECT_EQ(Channel::line_side(c.cx, lx, db), c.side) << c.cx;
}

TEST_F(ChannelTest, OverlapMatchesOnlyAboveThreeTenths) {
  const Detection track = box(0, 0, 10, 10, 2, 5);
  struct Case {
    Detection raw;
    bool match;
  };
  const Case cases[] = {
      {box(0, 0, 10, 3, 2), false},    // IoU exactly 0.3
      {box(0, 0, 10, 3.1f, 2), true},  // just above
      {box(0, 10, 10, 20, 2), false},  // touching: no overlap in height
      {box(20, 0, 30, 10, 2), false},  // no overlap in width
      {box(0, 0, 0, 0, 2), false},     // empty box
  };
  for (const Case& c : cases) EXPECT_EQ(overlaps(track, c.raw), c.match) << c.raw.y2;
}

// A "count" channel with its line in the middle of the frame.
json counter_config() {
  json c = {{"name", "cam"}, {"title", "Cam"}, {"source_name", "test"}, {"kind", "count"}};
  c["line_x"] = 0.5;
  return c;
}

// Moves one detection per call through `xs` (box centres) and returns the crossing events.
std::vector<json> drive(Channel& channel, int32_t class_id, const std::vector<float>& xs) {
  testing::StdoutCapture capture;
  for (float x : xs) {
    std::vector<Detection> detections{box(x - 60, 500, x + 60, 580, class_id)};
    channel.count(detections);
  }
  return capture.events();
}

std::vector<float> path(float from, float to, float step) {
  std::vector<float> xs;
  const float dir = to > from ? step : -step;
  for (float x = from; dir > 0 ? x <= to : x >= to; x += dir) xs.push_back(x);
  return xs;
}

// From `from` to `to` and back again.
std::vector<float> there_and_back(float from, float to, float step) {
  std::vector<float> xs = path(from, to, step);
  const std::vector<float> back = path(to, from, step);
  xs.insert(xs.end(), back.begin(), back.end());
  return xs;
}

TEST_F(ChannelTest, CounterCountsEachTrackOnceInItsFirstDirection) {
  Channel channel(counter_config(), 0, 30);
  channel.tracker = channel.make_tracker();

  // Left to right, then back: one crossing, left_to_right.
  const auto events = drive(channel, 2, there_and_back(500, 1500, 25));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "crossing");
  EXPECT_EQ(events[0]["direction"], "left_to_right");
  EXPECT_EQ(events[0]["lr"], 1);
  EXPECT_EQ(events[0]["rl"], 0);
  EXPECT_GE(events[0]["id"].get<int64_t>(), 1);
  EXPECT_EQ(channel.lr.load(), 1);
  EXPECT_EQ(channel.rl.load(), 0);
}

TEST_F(ChannelTest, CounterIgnoresTheBandPeopleAndFirstSightings) {
  Channel channel(counter_config(), 0, 30);
  channel.tracker = channel.make_tracker();

  // Into the band and back to the same side: nothing.
  EXPECT_TRUE(drive(channel, 7, there_and_back(700, 960, 20)).empty());

  // A person walking across is removed before tracking and never drawn or counted.
  {
    testing::StdoutCapture capture;
    for (float x : path(200, 1800, 40)) {
      std::vector<Detection> detections{box(x - 20, 100, x + 20, 300, 0)};
      channel.count(detections);
      EXPECT_TRUE(detections.empty());
    }
    EXPECT_TRUE(capture.events().empty());
  }
  EXPECT_EQ(channel.lr.load() + channel.rl.load(), 0);

  // A bus first seen on the right, then crossing to the left: right_to_left.
  const auto events = drive(channel, 5, path(1600, 300, 30));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["direction"], "right_to_left");
  EXPECT_EQ(events[0]["rl"], 1);
}

}  // namespace
}  // namespace trelvo
