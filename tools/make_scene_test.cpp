// Tests of the scene generator: the planned motion keeps its promises (separation, empty ends,
// whole passes), the written video is a playable H.264 clip of the asked size and length, and the
// ground truth describes what the decoded frames actually show.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clip_reader.h"
#include "scene_model.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Box of a truth object at time t, computed from the JSON alone.
scene::Box truth_box(const json& o, double t) {
  const json& m = o["motion"];
  const double dt = t - m["t0"].get<double>();
  const double x1 = m["x0"].get<double>() + m["vx"].get<double>() * dt;
  const double y1 = m["y0"].get<double>() + m["vy"].get<double>() * dt;
  return {x1, y1, x1 + o["width"].get<double>(), y1 + o["height"].get<double>()};
}

int run(const std::string& args) {
  const std::string command = std::string(MAKE_SCENE_PATH) + " " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One small clip written by the command-line tool, shared by the tests of this suite.
class MakeSceneClip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::path(::testing::TempDir()) / ("make_scene_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    video_ = (dir_ / "scene.mp4").string();
    ASSERT_EQ(run("--small --seed 11 --vehicles 8 --pedestrians 2 --out " + video_), 0);
    std::ifstream file(dir_ / "scene.json");  // default truth path: the video's name, .json
    ASSERT_TRUE(file.good());
    truth_ = json::parse(file);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static fs::path dir_;
  static std::string video_;
  static json truth_;
};
fs::path MakeSceneClip::dir_;
std::string MakeSceneClip::video_;
json MakeSceneClip::truth_;

TEST_F(MakeSceneClip, VideoIsH264OfTheAskedSizeAndLength) {
  scene::ClipReader reader(video_);
  EXPECT_EQ(reader.info().codec, "h264");
  EXPECT_EQ(reader.info().pixel_format, "yuv420p");
  EXPECT_EQ(reader.info().width, 640);
  EXPECT_EQ(reader.info().height, 360);
  EXPECT_NEAR(reader.info().fps, 30.0, 1e-6);
  std::vector<uint8_t> nv12;
  int frames = 0;
  while (reader.next(nv12)) ++frames;
  EXPECT_EQ(frames, 180);
  EXPECT_EQ(truth_["frames"], 180);
  EXPECT_EQ(truth_["width"], 640);
  EXPECT_EQ(truth_["height"], 360);
}

TEST_F(MakeSceneClip, TruthIsTheModelOfTheSameSettings) {
  scene::SceneSettings s;
  s.width = 640;
  s.height = 360;
  s.seconds = 6.0;
  s.seed = 11;
  s.vehicles = 8;
  s.pedestrians = 2;
  EXPECT_EQ(truth_, scene::SceneModel::plan(s).truth());
  s.seed = 12;
  EXPECT_NE(truth_, scene::SceneModel::plan(s).truth());
}

TEST_F(MakeSceneClip, CrossingsAgreeWithTheMotionAndTheTotals) {
  const double fps = truth_["fps"];
  const double lx = truth_["line_px"];
  int lr = 0;
  int rl = 0;
  int vehicles = 0;
  for (const json& o : truth_["objects"]) {
    const int cls = o["class"];
    const bool vehicle = cls != 0;
    vehicles += vehicle;
    if (vehicle) {
      EXPECT_GT(o["width"].get<double>(), o["height"].get<double>()) << o;
      EXPECT_NE(o["motion"]["vx"].get<double>(), 0.0) << o;
    } else {
      EXPECT_GT(o["height"].get<double>(), o["width"].get<double>()) << o;
    }
    if (o["crossing"].is_null()) {
      EXPECT_FALSE(vehicle) << "every vehicle passes the whole frame, so it crosses: " << o;
      continue;
    }
    const int k = o["crossing"]["frame"];
    const double t = o["crossing"]["time"];
    const bool to_right = o["direction"] == "left_to_right";
    EXPECT_EQ(to_right, o["motion"]["vx"].get<double>() > 0.0) << o;
    auto centre = [&](int frame) {
      const scene::Box b = truth_box(o, frame / fps);
      return (b.x1 + b.x2) / 2.0;
    };
    // Frame k is the first on or past the line, frame k - 1 still before it.
    EXPECT_TRUE(to_right ? centre(k) >= lx : centre(k) <= lx) << o;
    EXPECT_TRUE(to_right ? centre(k - 1) < lx : centre(k - 1) > lx) << o;
    const scene::Box at_t = truth_box(o, t);
    EXPECT_NEAR((at_t.x1 + at_t.x2) / 2.0, lx, 1e-6) << o;
    EXPECT_LE(t * fps, k + 1e-6);
    EXPECT_GT(t * fps, k - 1.0);
    if (vehicle) (to_right ? lr : rl) += 1;
  }
  EXPECT_GE(vehicles, 4) << "the small clip should hold most of the asked vehicles";
  EXPECT_EQ(truth_["expected_crossings"]["lr"], lr);
  EXPECT_EQ(truth_["expected_crossings"]["rl"], rl);
  ASSERT_EQ(truth_["crossings"].size(), static_cast<size_t>(lr + rl));
  for (size_t i = 1; i < truth_["crossings"].size(); ++i)
    EXPECT_LE(truth_["crossings"][i - 1]["time"], truth_["crossings"][i]["time"]);
}

// The decoded frames show every object inside its truth box and nothing outside the boxes, and
// the road is empty in the first and last second.
TEST_F(MakeSceneClip, DecodedFramesShowTheObjectsWhereTheTruthPutsThem) {
  const double fps = truth_["fps"];
  const int W = truth_["width"];
  const int H = truth_["height"];
  scene::ClipReader reader(video_);
  std::vector<uint8_t> nv12;
  ASSERT_TRUE(reader.next(nv12));
  const std::vector<uint8_t> empty(nv12.begin(), nv12.begin() + W * H);
  auto diff = [&](int x, int y) { return std::abs(int(nv12[y * W + x]) - int(empty[y * W + x])); };

  int frame = 0;
  int centres_checked = 0;
  do {
    const double t = frame / fps;
    std::vector<uint8_t> covered(W * H, 0);
    for (const json& o : truth_["objects"]) {
      const scene::Box b = truth_box(o, t);
      // Centre half of the box: solid object colours, far from every background colour.
      const int cx1 = int(std::ceil(b.x1 + 0.25 * (b.x2 - b.x1)));
      const int cx2 = int(std::floor(b.x1 + 0.75 * (b.x2 - b.x1)));
      const int cy1 = int(std::ceil(b.y1 + 0.3 * (b.y2 - b.y1)));
      const int cy2 = int(std::floor(b.y1 + 0.7 * (b.y2 - b.y1)));
      if (cx1 >= 0 && cy1 >= 0 && cx2 < W && cy2 < H) {
        double sum = 0.0;
        for (int y = cy1; y <= cy2; ++y)
          for (int x = cx1; x <= cx2; ++x) sum += diff(x, y);
        EXPECT_GT(sum / ((cx2 - cx1 + 1) * (cy2 - cy1 + 1)), 25.0)
            << "object " << o["id"] << " frame " << frame;
        ++centres_checked;
      }
      // Two pixels of slack for rounding and for compression ringing at the edges.
      for (int y = std::max(0, int(b.y1) - 2); y < std::min(H, int(b.y2) + 3); ++y)
        for (int x = std::max(0, int(b.x1) - 2); x < std::min(W, int(b.x2) + 3); ++x)
          covered[y * W + x] = 1;
    }
    // Outside the boxes only compression noise: small on average, large at a few pixels of
    // sharp static detail at most.
    double outside = 0.0;
    int count = 0;
    int changed = 0;
    for (int i = 0; i < W * H; ++i) {
      if (covered[i]) continue;
      const int d = std::abs(int(nv12[i]) - int(empty[i]));
      outside += d;
      changed += d > 20;
      ++count;
    }
    EXPECT_LT(outside / count, 1.0) << "frame " << frame;
    EXPECT_LE(changed, 40) << "frame " << frame;
    ++frame;
  } while (reader.next(nv12));
  EXPECT_EQ(frame, 180);
  EXPECT_GT(centres_checked, 200);
}

TEST(MakeScene, RejectsBadCommandLines) {
  const std::string out = (fs::path(::testing::TempDir()) / "never_written.mp4").string();
  const std::string o = " --out " + out;
  for (const std::string& args :
       {std::string("--small"), "--width 641 --small" + o, "--seconds 2 --empty 1" + o,
        "--line-x 1.5" + o, "--fps abc" + o, "--crf 60" + o, "--bogus 1" + o, o + " --seed"}) {
    EXPECT_EQ(run(args), 2) << args;
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(run("--help"), 0);
}

// Planning alone, over several sizes and seeds: whole passes inside the clip, empty ends,
// lane discipline and the separation that keeps boxes from merging.
TEST(SceneModel, PlansKeepTheirPromises) {
  struct Case {
    int width, height;
    double seconds;
    uint32_t seed;
  };
  for (const Case& c : {Case{1920, 1080, 20.0, 7}, Case{640, 360, 6.0, 3},
                        Case{1280, 720, 30.0, 99}, Case{1920, 1080, 60.0, 12345}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " seed " +
                 std::to_string(c.seed));
    scene::SceneSettings s;
    s.width = c.width;
    s.height = c.height;
    s.seconds = c.seconds;
    s.seed = c.seed;
    const scene::SceneModel m = scene::SceneModel::plan(s);
    const double u = c.height / 1080.0;
    ASSERT_GE(m.objects().size(), static_cast<size_t>(0.7 * std::lround(0.8 * c.seconds)));
    for (const scene::SceneObject& o : m.objects()) {
      EXPECT_GE(o.t_enter, s.empty_seconds - 1e-9);
      EXPECT_LE(o.t_exit, c.seconds - s.empty_seconds + 1e-9);
      // Wholly outside the frame at both ends of its pass.
      EXPECT_FALSE(m.visible(o, o.t_enter));
      EXPECT_FALSE(m.visible(o, o.t_exit));
      if (o.lane >= 0) {
        const scene::Lane& lane = m.lanes()[o.lane];
        EXPECT_EQ(lane.direction > 0, o.vx > 0.0);
        EXPECT_GE(o.y0, lane.y1);
        EXPECT_LE(o.y0 + o.h, lane.y2);
      }
    }
    for (int k = 0; k < m.frame_count(); ++k) {
      const double t = m.frame_time(k);
      std::vector<scene::Box> boxes;
      for (const scene::SceneObject& o : m.objects())
        if (m.visible(o, t)) boxes.push_back(scene::SceneModel::box_at(o, t));
      if (t < s.empty_seconds || t >= c.seconds - s.empty_seconds) {
        EXPECT_TRUE(boxes.empty()) << t;
      }
      for (size_t i = 0; i < boxes.size(); ++i) {
        for (size_t j = i + 1; j < boxes.size(); ++j) {
          const scene::Box& a = boxes[i];
          const scene::Box& b = boxes[j];
          const double gap_x = std::max(a.x1 - b.x2, b.x1 - a.x2);
          const double gap_y = std::max(a.y1 - b.y2, b.y1 - a.y2);
          EXPECT_TRUE(gap_x >= 64.0 * u || gap_y >= 32.0 * u) << "frame " << k;
        }
      }
    }
  }
}

}  // namespace
