// Counting and tracking on generated traffic scenes with the shipped motion plugin: the counts
// must equal the scene's ground truth, pass after pass of a looping source, and every object
// must keep one identity while it crosses the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "clip_reader.h"
#include "device_image.h"
#include "plugin.h"
#include "qz_bytetrack.h"
#include "qzcl_manager.h"
#include "test_support/process.h"
#include "test_support/scenes.h"

namespace trelvo::testing {
namespace {

using nlohmann::json;

const std::string kMotionPlugin = std::string(TRELVO_BINARY_DIR) + "/plugins/libqzmotion.so";

// A 30 fps scene: at lower rates a small vehicle moves more than half its width between frames.
Scene counting_scene() {
  // The fixed seed keeps the traffic the same from run to run. The line at 0.55 of the width must
  // match "line_x" in the channel, or the true crossings would refer to another line.
  return generated_scene({"--width", "960", "--height", "540", "--seconds", "8", "--fps", "30",
                          "--seed", "5", "--line-x", "0.55"});
}

TEST(TrelvoCounting, CountsTheSceneCrossingsOnEveryPassOfTheLoop) {
  TRELVO_SKIP_WITHOUT_REAL_TIME();
  const Scene scene = counting_scene();
  const int truth_lr = scene.truth["expected_crossings"]["lr"];
  const int truth_rl = scene.truth["expected_crossings"]["rl"];
  ASSERT_GT(truth_lr + truth_rl, 3);
  const double fps = scene.truth["fps"];
  // Eight seconds at 30 frames a second are 240 frames, so a pass lasts 8,000,000 microseconds.
  const auto pass_us = static_cast<uint64_t>(scene.truth["frames"].get<double>() * 1e6 / fps);

  const std::string dir = temp_dir("counting-loop");
  const json channel{{"name", "road"},
                     {"title", "Count"},
                     {"source_name", "scene"},
                     {"kind", "count"},
                     {"plugin", kMotionPlugin},
                     {"input", scene.video},
                     {"output", dir + "/road.mp4"},
                     {"source_loop_us", pass_us},
                     {"line_x", 0.55}};
  const std::string config = dir + "/config.json";
  write_file(config, json{{"overview", dir + "/overview.mp4"},
                          {"output_fps", 10},
                          {"channels", json::array({channel})}}
                         .dump());
  // Two passes of 8 seconds plus 1.5 make 17.5, so that the second loop reset falls inside the run
  // and closes the second pass.
  const double seconds = 2 * pass_us / 1e6 + 1.5;
  const ProcessResult r = run_trelvo(config, std::to_string(seconds));
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Crossings per pass, split at the loop resets.
  std::vector<std::map<std::string, int>> passes(1);
  std::vector<uint64_t> loops;
  std::set<int64_t> ids;
  int lr = 0, rl = 0;
  for (const json& e : r.events()) {
    if (e["event"] == "count_loop_reset") {
      loops.push_back(e["loop"]);
      // passes starts with one entry and a reset opens the next, so two resets leave passes 0 and
      // 1 complete and a third that may be cut short.
      passes.emplace_back();
    } else if (e["event"] == "crossing") {
      ++passes.back()[e["direction"]];
      // The set is not cleared at a reset, so an id that comes back in a later pass fails too.
      EXPECT_TRUE(ids.insert(e["id"].get<int64_t>()).second) << "track counted twice: " << e;
      lr = e["lr"];
      rl = e["rl"];
    }
  }
  ASSERT_GE(loops.size(), 2u) << r.out;
  EXPECT_EQ(loops[0], 1u);
  EXPECT_EQ(loops[1], 2u);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(passes[pass]["left_to_right"], truth_lr) << "pass " << pass;
    EXPECT_EQ(passes[pass]["right_to_left"], truth_rl) << "pass " << pass;
  }
  // The counts accumulate over the passes.
  EXPECT_GE(lr, 2 * truth_lr);
  EXPECT_GE(rl, 2 * truth_rl);
}

struct Box {
  float x1, y1, x2, y2;
};

// For (0,0)-(10,10) and (5,0)-(15,10) the overlap is 50, the union 100 + 100 - 50 = 150 and the
// result 1/3. Clamping at zero keeps two negative extents from multiplying into a positive area,
// and two empty boxes give 0 instead of a division by zero.
float iou(const Box& a, const Box& b) {
  const float w = std::max(0.f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const float h = std::max(0.f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const float inter = w * h;
  const float uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  return uni > 0 ? inter / uni : 0.f;
}

// Plugin and tracker run here in the test's own process, on the clip's frames one after another,
// so unlike the test above this one does not have to keep up with real time.
TEST(TrelvoCounting, EveryObjectKeepsOneIdentityAcrossTheFrame) {
  ASSERT_EQ(qzcl_Dev_Init(0), 0);
  const Scene scene = counting_scene();
  const double fps = scene.truth["fps"];
  const double width = scene.truth["width"];
  const double height = scene.truth["height"];
  // 960 pixels become 1920, so the scale is 2; one factor serves both axes because 540 to 1080 is
  // the same ratio.
  const float scale = static_cast<float>(1920.0 / width);

  Plugin plugin;
  plugin.init(kMotionPlugin, nullptr);
  qzpipeline::tracking::ByteTrackOptions options;
  options.fps = static_cast<int>(fps);
  options.buffer_frames = static_cast<int>(fps * 3);
  options.min_score = 0;
  options.smoothing = true;
  qzpipeline::tracking::ByteTrack tracker(options);

  scene::ClipReader reader(scene.video, 1920, 1080);
  ImagePtr frame = nv12(1920, 1080);
  std::vector<uint8_t> pixels;
  std::map<int, std::set<int64_t>> identities;  // object id -> track ids that covered it
  std::map<int, int> seen, covered;             // frames fully in view / matched
  for (int k = 0; reader.next(pixels); ++k) {
    ASSERT_EQ(qzcl_Memcpy(reinterpret_cast<void*>(frame->physical_address(0)), pixels.data(),
                          1920 * 1080, 1, 0),
              0);
    // The picture is NV12 without row padding: 1920 * 1080 bytes of luma, then half as many of
    // interleaved chroma.
    ASSERT_EQ(qzcl_Memcpy(reinterpret_cast<void*>(frame->physical_address(1)),
                          pixels.data() + 1920 * 1080, 1920 * 540, 1, 0),
              0);
    const auto tracks = tracker.Update(plugin.run(*frame));
    const double t = k / fps;
    for (const json& object : scene.truth["objects"]) {
      const json& m = object["motion"];
      const double x1 = m["x0"].get<double>() + m["vx"].get<double>() * (t - m["t0"].get<double>());
      const double y1 = m["y0"].get<double>() + m["vy"].get<double>() * (t - m["t0"].get<double>());
      const double x2 = x1 + object["width"].get<double>();
      const double y2 = y1 + object["height"].get<double>();
      if (x1 < 0 || y1 < 0 || x2 > width || y2 > height) continue;  // not wholly in view
      const Box truth{static_cast<float>(x1) * scale, static_cast<float>(y1) * scale,
                      static_cast<float>(x2) * scale, static_cast<float>(y2) * scale};
      const int id = object["id"];
      ++seen[id];
      float best = 0;
      int64_t best_id = -1;
      for (const auto& track : tracks) {
        const float overlap = iou(truth, {track.x1, track.y1, track.x2, track.y2});
        // Starting from 0 with a strict comparison leaves best_id at -1 when nothing overlaps, and
        // the 0.5 threshold below then keeps that -1 out of the identities.
        if (overlap > best) {
          best = overlap;
          best_id = track.track_id;
        }
      }
      if (best > 0.5f) {
        ++covered[id];
        identities[id].insert(best_id);
      }
    }
  }
  // Without this a clip that yielded no frames would pass, as the loop below would have nothing to
  // check.
  ASSERT_FALSE(seen.empty());
  for (const auto& [id, frames] : seen) {
    // An object that was not matched in a single frame gets an empty set here and fails with size
    // 0.
    EXPECT_EQ(identities[id].size(), 1u) << "object " << id << " changed identity";
    // Integer arithmetic rounds the bound down: 99 frames in view need 79 matched.
    EXPECT_GE(covered[id], frames * 8 / 10) << "object " << id << " tracked in too few frames";
  }
}

}  // namespace
}  // namespace trelvo::testing
