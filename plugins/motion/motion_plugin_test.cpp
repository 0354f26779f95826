// Tests of the qzmotion plugin through its C interface, loaded with dlopen as the application
// loads it: synthetic NV12 frames with known moving rectangles, the options, bad input, two
// instances on two threads, and a real encoded scene from the scene generator.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "clip_reader.h"
#include "h264_writer.h"
#include "qz_plugin.h"
#include "scene_model.h"
#include "scene_painter.h"

namespace {

// The five exports, looked up once.
struct Api {
  // By the tests here, init and infer return 0 on success and non-zero when they refuse their
  // input. The parameter lists must match the plugin's C exports, since the pointers are cast from
  // untyped symbols and nothing checks them at compile time.
  int32_t (*version)();
  int32_t (*init)(const char*, int32_t, void**);
  int32_t (*infer)(void*, const plugin_image_t*, plugin_result_t*);
  int32_t (*release)(void*, plugin_result_t*);
  int32_t (*deinit)(void*);
};

// The function-local static runs the lambda on first use, and concurrent first calls wait for it.
// A failed dlopen throws, so the next call tries again. The library is never closed, which keeps
// the pointers valid for the whole process.
const Api& api() {
  static const Api loaded = [] {
    void* lib = dlopen(QZMOTION_PATH, RTLD_NOW);
    if (lib == nullptr) throw std::runtime_error(dlerror());
    Api a{};
    a.version = reinterpret_cast<decltype(a.version)>(dlsym(lib, "qz_plugin_get_api_version"));
    a.init = reinterpret_cast<decltype(a.init)>(dlsym(lib, "qz_plugin_init"));
    a.infer = reinterpret_cast<decltype(a.infer)>(dlsym(lib, "qz_plugin_infer"));
    a.release = reinterpret_cast<decltype(a.release)>(dlsym(lib, "qz_plugin_release_result"));
    a.deinit = reinterpret_cast<decltype(a.deinit)>(dlsym(lib, "qz_plugin_deinit"));
    return a;
  }();
  return loaded;
}

struct Rect {
  int x, y, w, h;
};

// NV12 frame in host memory with padded rows, as a card image would have.
struct Frame {
  Frame(int w, int h, int pad = 64) : width(w), height(h), stride(w + pad) {
    // Luma takes stride * h bytes and the interleaved chroma half as much again: 1920 x 1080 with
    // 64 bytes of padding gives 1984 * 1080 * 3 / 2 = 3214080. The 128 is neutral chroma, and it
    // also stays in the row padding, which clear() and fill() do not touch.
    data.assign(static_cast<size_t>(stride) * h * 3 / 2, 128);
    clear();
  }
  // Static background: a mild diagonal texture around grey 80.
  void clear() {
    // The values run from 70 to 89 and depend only on the position, so every clear() restores the
    // same picture and an unchanged scene shows no difference from the learned background.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) data[y * stride + x] = 70 + (x * 7 + y * 13) % 20;
  }
  // Clips the rectangle to the frame. The default 210 lies 121 to 140 above the background, far
  // over the default threshold of 25.
  void fill(const Rect& r, uint8_t luma = 210) {
    for (int y = std::max(0, r.y); y < std::min(height, r.y + r.h); ++y)
      for (int x = std::max(0, r.x); x < std::min(width, r.x + r.w); ++x)
        data[y * stride + x] = luma;
  }
  // The image borrows the frame's buffer, so it is valid only while the Frame lives and `data` is
  // not reallocated. The chroma plane starts right after `height` padded luma rows.
  plugin_image_t image() {
    plugin_image_t im{};
    im.format = 1;
    im.width = width;
    im.height = height;
    im.plane_count = 2;
    im.stride[0] = im.stride[1] = stride;
    im.virt_addr[0] = data.data();
    im.virt_addr[1] = data.data() + static_cast<size_t>(stride) * height;
    im.tag = 4;
    return im;
  }
  int width, height, stride;
  std::vector<uint8_t> data;
};

// One plugin instance, released at the end of its scope.
class Plugin {
 public:
  // A refused init does not fail the test here; callers check init_rc() themselves, so the same
  // class serves tests of good and bad options.
  explicit Plugin(const char* options) { rc_ = api().init(options, 0, &handle_); }
  ~Plugin() {
    if (handle_ != nullptr) api().deinit(handle_);
  }
  int init_rc() const { return rc_; }
  void* handle() const { return handle_; }

  // Runs one frame; copies the result out and releases it as the host does.
  int infer(const plugin_image_t& image, std::vector<plugin_detection_t>* out) {
    // Zeroed first, so a call that fails without filling it still leaves an empty range to copy.
    plugin_result_t result{};
    const int rc = api().infer(handle_, &image, &result);
    // The copy has to come before the release, after which the items no longer belong to the
    // caller.
    out->assign(result.items, result.items + result.count);
    api().release(handle_, &result);
    return rc;
  }
  std::vector<plugin_detection_t> run(Frame& frame) {
    std::vector<plugin_detection_t> out;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(infer(frame.image(), &out), 0);
    return out;
  }

 private:
  void* handle_ = nullptr;
  int rc_ = -1;
};

// Box matches the rectangle to within one subsampling block on every edge.
void expect_box(const plugin_detection_t& d, const Rect& r, int tolerance = 4) {
  // The tolerance is the default scale. A rectangle from x = 302 to 505 half covers the block at
  // 300 and covers a quarter of the one at 504; both means differ by more than 25, so the box runs
  // from 300 to 508.
  EXPECT_NEAR(d.x1, r.x, tolerance);
  EXPECT_NEAR(d.y1, r.y, tolerance);
  EXPECT_NEAR(d.x2, r.x + r.w, tolerance);
  EXPECT_NEAR(d.y2, r.y + r.h, tolerance);
}

// Must follow the default of MotionOptions::warmup_frames; with a smaller number here, the tests'
// first rectangle would still fall into the warm-up and be learned as background.
constexpr int kWarmup = 5;  // default warm-up frames

// Clears the frame first, so rectangles drawn earlier are gone. With the default count, the next
// frame run is the first that can yield a detection.
void warm_up(Plugin& plugin, Frame& frame, int frames = kWarmup) {
  frame.clear();
  for (int i = 0; i < frames; ++i) EXPECT_TRUE(plugin.run(frame).empty()) << "warm-up frame " << i;
}

TEST(MotionPlugin, ExportsVersionTwo) { EXPECT_EQ(api().version(), 2); }

TEST(MotionPlugin, FollowsAMovingRectangleAndLeavesNoTrail) {
  Plugin plugin("null");
  ASSERT_EQ(plugin.init_rc(), 0);
  Frame frame(1920, 1080);
  warm_up(plugin, frame);
  for (int k = 0; k < 12; ++k) {
    // Edges off the 4-pixel grid on purpose.
    const Rect r{302 + 37 * k, 501, 203, 81};
    frame.clear();
    frame.fill(r);
    const auto d = plugin.run(frame);
    ASSERT_EQ(d.size(), 1u) << "frame " << k;
    expect_box(d[0], r);
    // For k = 0 the box is 208 x 84 = 17472 pixels: wider than tall and below the default
    // truck_area of 30000, hence a car.
    EXPECT_EQ(d[0].class_id, 2);
    EXPECT_FLOAT_EQ(d[0].score, 0.9f);
    EXPECT_EQ(d[0].track_id, -1);
  }
  // Where the rectangle was, the background was not taught its colour.
  frame.clear();
  // At 37 pixels a step, a 203-pixel rectangle covers a spot for at most six frames. At the
  // foreground rate of 0.002 that moves the background by under 2 levels, well below the
  // threshold.
  EXPECT_TRUE(plugin.run(frame).empty());
}

// Shapes and options decide classes, filtering and order (largest box first).
TEST(MotionPlugin, ClassesAndFiltersFollowTheOptions) {
  // All edges are multiples of 4, so the default blocks fit them exactly. The areas are 4800,
  // 16000, 48000 and 1600. The square is no person because its height must exceed its width, and
  // it just passes the default min_area of 1500.
  const Rect tall{100, 100, 40, 120};
  const Rect wide{400, 300, 200, 80};
  const Rect big{900, 600, 400, 120};
  const Rect square{1500, 200, 40, 40};
  struct Case {
    const char* options;
    std::vector<Rect> rects;
    std::vector<int> classes;  // expected, largest box first
  };
  // With person_aspect 4 the tall shape fails 120 > 160 and falls through to car. With truck_area
  // 10000 the wide one becomes a truck, while the tall one stays a person because shape is tested
  // first. Threshold 200 exceeds the largest possible difference, 140.
  const Case cases[] = {
      {"null", {tall}, {0}},
      {"{}", {wide}, {2}},
      {"null", {big}, {7}},
      {"null", {tall, wide, big}, {7, 2, 0}},
      {R"({"person_class":10,"car_class":11,"truck_class":12,"truck_area":10000})",
       {tall, wide},
       {12, 10}},
      {R"({"person_aspect":4})", {tall}, {2}},
      {"null", {square}, {2}},
      {R"({"min_area":2000})", {square, wide}, {2}},
      {R"({"max_detections":2})", {tall, wide, big}, {7, 2}},
      {R"({"threshold":200})", {wide}, {}},
      {R"({"scale":1})", {wide}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Plugin plugin(c.options);
    ASSERT_EQ(plugin.init_rc(), 0);
    Frame frame(1920, 1080);
    warm_up(plugin, frame);
    for (const Rect& r : c.rects) frame.fill(r);
    const auto d = plugin.run(frame);
    std::vector<int> classes;
    for (const auto& item : d) classes.push_back(item.class_id);
    EXPECT_EQ(classes, c.classes);
    std::vector<Rect> by_size = c.rects;
    std::stable_sort(by_size.begin(), by_size.end(),
                     [](const Rect& a, const Rect& b) { return a.w * a.h > b.w * b.h; });
    // Boxes pair with rectangles by index only when nothing was filtered out; both lists are
    // sorted largest first.
    if (c.classes.size() == c.rects.size()) {
      for (size_t i = 0; i < d.size(); ++i) expect_box(d[i], by_size[i]);
    }
  }
  Plugin half("{\"score\":0.5}");
  Frame frame(640, 360);
  warm_up(half, frame);
  frame.fill({100, 100, 120, 50});
  const auto d = half.run(frame);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FLOAT_EQ(d[0].score, 0.5f);
}

TEST(MotionPlugin, InitRefusesBadOptions) {
  // The first two are not valid JSON and the next three are JSON but no object. The rest fail on
  // range, type or fraction, and the last on an unknown name.
  for (const char* text : {"", "{", "[1, 2]", "5", "\"scale\"", R"({"scale":0})",
                           R"({"scale":2.5})", R"({"scale":17})", R"({"threshold":"high"})",
                           R"({"threshold":300})", R"({"score":0})", R"({"learning_rate":-0.1})",
                           R"({"warmup_frames":0})", R"({"min_area":null})", R"({"sclae":4})"}) {
    // Starts non-null, so the check below proves that a refused init itself clears the handle.
    void* handle = reinterpret_cast<void*>(0x1);
    EXPECT_NE(api().init(text, 0, &handle), 0) << text;
    EXPECT_EQ(handle, nullptr) << text;
  }
  // A whole number written as 4.0 counts as an integer, min_area may be exactly 0, and class ids
  // may be negative.
  for (const char* text :
       {"null", "{}", R"({"scale":2,"min_area":0,"truck_class":-3})", R"({"scale":4.0})"}) {
    Plugin plugin(text);
    EXPECT_EQ(plugin.init_rc(), 0) << text;
    EXPECT_NE(plugin.handle(), nullptr) << text;
  }
  Plugin no_text(nullptr);
  EXPECT_EQ(no_text.init_rc(), 0);
  EXPECT_NE(api().init("null", 0, nullptr), 0);
}

TEST(MotionPlugin, InferRefusesUnusableImagesAndKeepsWorking) {
  Plugin plugin("null");
  ASSERT_EQ(plugin.init_rc(), 0);
  Frame frame(640, 360);
  struct Bad {
    const char* what;
    void (*spoil)(plugin_image_t&);
  };
  // Each entry spoils a fresh valid image. At the default scale of 4, a 3 x 3 image holds no whole
  // block (3 / 4 = 0), and a width of 2^31 does not fit a signed 32-bit int.
  const Bad bad[] = {
      {"packed BGR", [](plugin_image_t& im) { im.format = 3; }},
      {"unknown format", [](plugin_image_t& im) { im.format = 0; }},
      {"no luma plane", [](plugin_image_t& im) { im.virt_addr[0] = nullptr; }},
      {"no planes", [](plugin_image_t& im) { im.plane_count = 0; }},
      {"zero width", [](plugin_image_t& im) { im.width = 0; }},
      {"zero height", [](plugin_image_t& im) { im.height = 0; }},
      {"short stride", [](plugin_image_t& im) { im.stride[0] = im.width - 1; }},
      {"smaller than a block", [](plugin_image_t& im) { im.width = im.height = 3; }},
      {"huge", [](plugin_image_t& im) { im.width = 1u << 31; }},
  };
  for (const Bad& b : bad) {
    plugin_image_t im = frame.image();
    b.spoil(im);
    // Filled with junk, so a count of 0 afterwards shows that the refused call reset it.
    plugin_result_t result{reinterpret_cast<plugin_detection_t*>(0x1), 99};
    EXPECT_NE(api().infer(plugin.handle(), &im, &result), 0) << b.what;
    EXPECT_EQ(result.count, 0u) << b.what;
    api().release(plugin.handle(), &result);
  }
  plugin_image_t im = frame.image();
  plugin_result_t result{};
  EXPECT_NE(api().infer(plugin.handle(), nullptr, &result), 0);
  EXPECT_NE(api().infer(plugin.handle(), &im, nullptr), 0);
  EXPECT_NE(api().infer(nullptr, &im, &result), 0);

  // The refused calls left the instance as it was.
  warm_up(plugin, frame);
  frame.fill({100, 100, 120, 50});
  EXPECT_EQ(plugin.run(frame).size(), 1u);
}

TEST(MotionPlugin, NewFrameSizeStartsANewBackground) {
  Plugin plugin("null");
  ASSERT_EQ(plugin.init_rc(), 0);
  Frame large(1920, 1080);
  warm_up(plugin, large);
  Frame small(1280, 720);
  // The size change restarts the frame count, so the second size needs its own full warm-up; the
  // 480 x 270 background of the first would not fit the new 320 x 180 plane.
  warm_up(plugin, small);
  small.fill({200, 200, 200, 80});
  EXPECT_EQ(plugin.run(small).size(), 1u);
}

// Two instances with different settings and scenes, driven at the same time from two threads,
// each see only their own scene.
TEST(MotionPlugin, InstancesOnTwoThreadsStayIndependent) {
  std::atomic<int> ready{0};
  auto drive = [&](const char* options, bool horizontal, int expected_class, int* good) {
    Plugin plugin(options);
    // Both instances exist before either analyses a frame.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    // Checked only after the wait: a thread that left before raising `ready` would keep the other
    // spinning forever.
    ASSERT_EQ(plugin.init_rc(), 0);
    Frame frame(1920, 1080);
    warm_up(plugin, frame);
    for (int k = 0; k < 40; ++k) {
      // Both paths stay inside the frame for all 40 steps: the last right edge is 100 + 41 * 39 +
      // 200 = 1899 and the last bottom edge 60 + 22 * 39 + 150 = 1068.
      const Rect r =
          horizontal ? Rect{100 + 41 * k, 200, 200, 90} : Rect{1500, 60 + 22 * k, 50, 150};
      frame.clear();
      frame.fill(r);
      const auto d = plugin.run(frame);
      if (d.size() == 1 && d[0].class_id == expected_class && std::abs(d[0].x1 - r.x) <= 4 &&
          std::abs(d[0].y1 - r.y) <= 4 && std::abs(d[0].x2 - (r.x + r.w)) <= 4 &&
          std::abs(d[0].y2 - (r.y + r.h)) <= 4)
        ++*good;
    }
  };
  // Each thread writes its own counter, and both are read only after the joins, so they need not
  // be atomic.
  int good_a = 0;
  int good_b = 0;
  std::thread a(drive, "null", true, 2, &good_a);
  std::thread b(drive, R"({"scale":2,"person_class":9})", false, 9, &good_b);
  a.join();
  b.join();
  EXPECT_EQ(good_a, 40);
  EXPECT_EQ(good_b, 40);
}

double iou(const plugin_detection_t& d, const scene::Box& b) {
  // Each overlap is clamped at zero, otherwise two negative ones would multiply into a positive
  // area. Two 10 x 10 boxes shifted by 5 along one axis give 50 / 150, a third.
  const double ix = std::max(0.0, std::min<double>(d.x2, b.x2) - std::max<double>(d.x1, b.x1));
  const double iy = std::max(0.0, std::min<double>(d.y2, b.y2) - std::max<double>(d.y1, b.y1));
  const double inter = ix * iy;
  const double uni = (d.x2 - d.x1) * (d.y2 - d.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

// A generated scene, encoded to H.264, decoded and scaled to 1920x1080 NV12 as the software card
// presents frames: every object fully in view is found with its class, and nearly every box
// belongs to an object.
TEST(MotionPlugin, FindsTheObjectsOfAnEncodedScene) {
  av_log_set_level(AV_LOG_ERROR);  // keep the encoder's statistics out of the test log
  scene::SceneSettings s;
  s.width = 640;
  s.height = 360;
  s.seconds = 6.0;
  s.seed = 21;
  s.vehicles = 10;
  s.pedestrians = 2;
  const scene::SceneModel model = scene::SceneModel::plan(s);
  // Removed however the test ends.
  struct TempFile {
    ~TempFile() { std::filesystem::remove(path); }
    std::string path;
  } file{(std::filesystem::path(::testing::TempDir()) /
          ("motion_scene_" + std::to_string(getpid()) + ".mp4"))
             .string()};
  const std::string& path = file.path;
  {
    const scene::ScenePainter painter(model);
    scene::H264Writer writer(path, s.width, s.height, s.fps);
    cv::Mat bgr;
    for (int k = 0; k < model.frame_count(); ++k) {
      painter.render(k, bgr);
      writer.write(bgr);
    }
    // The clip is finished and the writer destroyed before the reader below opens the same path.
    writer.finish();
  }
  scene::ClipReader reader(path, 1920, 1080);
  // The factor is 3 for both axes, since 1080 / 360 equals 1920 / 640.
  const double f = 1920.0 / s.width;

  Plugin plugin("null");
  ASSERT_EQ(plugin.init_rc(), 0);
  // No row padding, because the reader is handed the whole buffer and image() must then describe
  // rows of exactly 1920 bytes.
  Frame frame(1920, 1080, 0);
  int in_view = 0;
  int found = 0;
  int right_class = 0;
  int boxes = 0;
  int explained = 0;
  std::vector<int> kinds_found(8, 0);
  for (int k = 0; reader.next(frame.data); ++k) {
    const auto d = plugin.run(frame);
    // Warm-up frames still go through the plugin; only the scoring skips them. `k` also selects
    // the model time, so decoded frames must match the rendered ones one to one.
    if (k < kWarmup) continue;
    const double t = model.frame_time(k);
    std::vector<scene::Box> visible;
    for (const scene::SceneObject& o : model.objects()) {
      if (!model.visible(o, t)) continue;
      scene::Box b = scene::SceneModel::box_at(o, t);
      b = {b.x1 * f, b.y1 * f, b.x2 * f, b.y2 * f};
      // Clipped boxes of partly visible objects are kept to explain detections, while the test
      // below uses the unclipped box and counts only objects fully in view.
      visible.push_back({std::max(0.0, b.x1), std::max(0.0, b.y1), std::min(1920.0, b.x2),
                         std::min(1080.0, b.y2)});
      if (b.x1 < 0.0 || b.x2 > 1920.0 || b.y1 < 0.0 || b.y2 > 1080.0) continue;
      ++in_view;
      const auto best = std::max_element(
          d.begin(), d.end(), [&](const auto& x, const auto& y) { return iou(x, b) < iou(y, b); });
      // `best` is the end iterator when the frame has no detections, so that is tested before it
      // is dereferenced.
      if (best == d.end() || iou(*best, b) < 0.7) continue;
      ++found;
      const int expected = o.kind == scene::Kind::person                                ? 0
                           : o.kind == scene::Kind::truck || o.kind == scene::Kind::bus ? 7
                                                                                        : 2;
      right_class += best->class_id == expected;
      kinds_found[scene::coco_class(o.kind)] += 1;
    }
    for (const auto& item : d) {
      ++boxes;
      explained += std::any_of(visible.begin(), visible.end(),
                               [&](const scene::Box& b) { return iou(item, b) > 0.3; });
    }
  }
  // Without this floor, a scene with no countable objects would pass the ratios below as 0 >= 0.
  ASSERT_GT(in_view, 300);
  EXPECT_GE(found, 0.97 * in_view);
  EXPECT_GE(right_class, 0.97 * found);
  EXPECT_GE(explained, 0.97 * boxes);
  // The scene put each kind in front of the detector.
  for (int cls : {0, 1, 2, 3, 7}) EXPECT_GT(kinds_found[cls], 0) << "class " << cls;
}

}  // namespace
