// Tests of the qzpeople plugin through its C interface, loaded with dlopen as the application
// loads it: real pedestrians in a street frame presented as the software card presents frames,
// the options, bad input, and two instances on two threads.
//
// testdata/street_frame.jpg is frame 300 of examples/data/vtest.avi of Debian's opencv-doc
// package (768x576, a plaza seen from above): six people, boxed by eye below.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz_plugin.h"

namespace {

// The five exports, looked up once.
struct Api {
  int32_t (*version)();
  int32_t (*init)(const char*, int32_t, void**);
  int32_t (*infer)(void*, const plugin_image_t*, plugin_result_t*);
  int32_t (*release)(void*, plugin_result_t*);
  int32_t (*deinit)(void*);
};

const Api& api() {
  static const Api loaded = [] {
    void* lib = dlopen(QZPEOPLE_PATH, RTLD_NOW);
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

// NV12 frame in host memory with padded rows, as a card image would have.
struct Frame {
  Frame(int w, int h, int pad = 64) : width(w), height(h), stride(w + pad) {
    data.assign(static_cast<size_t>(stride) * h * 3 / 2, 128);
  }
  // The picture scaled to the frame's size (aspect ratio not kept, as the software card scales
  // every source to 1920x1080) and converted with BT.601 limited range.
  static Frame from_bgr(const cv::Mat& bgr, int w, int h) {
    Frame f(w, h);
    cv::Mat scaled;
    cv::Mat i420;
    cv::resize(bgr, scaled, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(scaled, i420, cv::COLOR_BGR2YUV_I420);
    const uint8_t* y = i420.data;
    const uint8_t* u = y + static_cast<size_t>(w) * h;
    const uint8_t* v = u + static_cast<size_t>(w) * h / 4;
    for (int r = 0; r < h; ++r) std::memcpy(&f.data[r * f.stride], y + r * w, w);
    uint8_t* uv = f.data.data() + static_cast<size_t>(f.stride) * h;
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        uv[r * f.stride + 2 * c] = u[r * (w / 2) + c];
        uv[r * f.stride + 2 * c + 1] = v[r * (w / 2) + c];
      }
    return f;
  }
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
  explicit Plugin(const char* options) { rc_ = api().init(options, 0, &handle_); }
  explicit Plugin(const std::string& options) : Plugin(options.c_str()) {}
  ~Plugin() {
    if (handle_ != nullptr) api().deinit(handle_);
  }
  int init_rc() const { return rc_; }
  void* handle() const { return handle_; }

  // Runs one frame; copies the result out and releases it as the host does.
  int infer(const plugin_image_t& image, std::vector<plugin_detection_t>* out) {
    plugin_result_t result{};
    const int rc = api().infer(handle_, &image, &result);
    out->assign(result.items, result.items + result.count);
    api().release(handle_, &result);
    return rc;
  }
  std::vector<plugin_detection_t> run(Frame& frame) {
    std::vector<plugin_detection_t> out;
    EXPECT_EQ(infer(frame.image(), &out), 0);
    return out;
  }

 private:
  void* handle_ = nullptr;
  int rc_ = -1;
};

struct Box {
  double x1, y1, x2, y2;
};

// The people of the street frame, in its own 768x576 pixels.
const Box kPeople[] = {{185, 160, 220, 235}, {238, 160, 272, 222}, {295, 158, 330, 233},
                       {310, 200, 355, 298}, {575, 158, 610, 235}, {615, 160, 650, 233}};

double iou(const plugin_detection_t& d, const Box& b) {
  const double ix = std::max(0.0, std::min<double>(d.x2, b.x2) - std::max<double>(d.x1, b.x1));
  const double iy = std::max(0.0, std::min<double>(d.y2, b.y2) - std::max<double>(d.y1, b.y1));
  const double inter = ix * iy;
  const double uni = (d.x2 - d.x1) * (d.y2 - d.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

// The street frame as a 1920x1080 NV12 frame, and its people in that frame's pixels.
Frame& street() {
  static Frame frame = [] {
    const cv::Mat bgr = cv::imread(STREET_FRAME);
    if (bgr.empty()) throw std::runtime_error("cannot read " STREET_FRAME);
    return Frame::from_bgr(bgr, 1920, 1080);
  }();
  return frame;
}
std::vector<Box> street_people() {
  std::vector<Box> boxes;
  for (const Box& b : kPeople)
    boxes.push_back({b.x1 * 2.5, b.y1 * 1.875, b.x2 * 2.5, b.y2 * 1.875});
  return boxes;
}

// The street is a 4:3 camera: detection undoes the stretch to 16:9 (source_aspect), at a scale
// that brings its people (about 140 frame pixels tall) to the detector's window size.
const std::string kStreetOptions = R"({"scale":0.75,"source_aspect":1.3333333})";

// People found (IoU >= 0.5 with one of the boxes) and boxes that are nobody (IoU < 0.3 with
// every person).
void score_against_people(const std::vector<plugin_detection_t>& d, int* found, int* stray) {
  const std::vector<Box> people = street_people();
  *found = 0;
  *stray = 0;
  for (const Box& p : people)
    *found += std::any_of(d.begin(), d.end(), [&](const auto& x) { return iou(x, p) >= 0.5; });
  for (const auto& x : d)
    *stray +=
        std::none_of(people.begin(), people.end(), [&](const Box& p) { return iou(x, p) >= 0.3; });
}

// Same detections in the same order.
bool same_detections(const std::vector<plugin_detection_t>& a,
                     const std::vector<plugin_detection_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.x1 == y.x1 && x.y1 == y.y1 && x.x2 == y.x2 && x.y2 == y.y2 && x.score == y.score &&
           x.class_id == y.class_id && x.track_id == y.track_id;
  });
}

TEST(PeoplePlugin, ExportsVersionTwo) { EXPECT_EQ(api().version(), 2); }

TEST(PeoplePlugin, FindsThePeopleOfARealStreetFrame) {
  for (const std::string& options : std::vector<std::string>{
           kStreetOptions, R"({"scale":0.75,"source_aspect":1.3333333,"colour":true})"}) {
    SCOPED_TRACE(options);
    Plugin plugin(options);
    ASSERT_EQ(plugin.init_rc(), 0);
    const auto d = plugin.run(street());
    int found = 0;
    int stray = 0;
    score_against_people(d, &found, &stray);
    EXPECT_GE(found, 5) << "of 6";
    EXPECT_EQ(stray, 0);
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].class_id, 0);
      EXPECT_EQ(d[i].track_id, -1);
      EXPECT_GT(d[i].score, 0.0f);
      EXPECT_LE(d[i].score, 1.0f);
      if (i > 0) {
        EXPECT_GE(d[i - 1].score, d[i].score) << "best first";
      }
    }
  }
}

// class_id, max_detections and min_score act on the same detections: relabelled, cut to the
// best ones, or filtered by score.
TEST(PeoplePlugin, OptionsShapeTheResult) {
  Plugin all(kStreetOptions);
  ASSERT_EQ(all.init_rc(), 0);
  const auto full = all.run(street());
  ASSERT_GE(full.size(), 3u);

  Plugin relabelled(R"({"scale":0.75,"source_aspect":1.3333333,"class_id":5})");
  const auto d5 = relabelled.run(street());
  ASSERT_EQ(d5.size(), full.size());
  for (size_t i = 0; i < d5.size(); ++i) {
    EXPECT_EQ(d5[i].class_id, 5);
    EXPECT_EQ(d5[i].x1, full[i].x1);
    EXPECT_EQ(d5[i].score, full[i].score);
  }

  Plugin two(R"({"scale":0.75,"source_aspect":1.3333333,"max_detections":2})");
  const auto d2 = two.run(street());
  ASSERT_EQ(d2.size(), 2u);
  EXPECT_EQ(d2[0].score, full[0].score);
  EXPECT_EQ(d2[1].score, full[1].score);

  // A threshold between the best and the worst score keeps exactly those above it.
  const float cut = (full.front().score + full.back().score) / 2.0f;
  ASSERT_LT(full.back().score, full.front().score);
  Plugin strict("{\"scale\":0.75,\"source_aspect\":1.3333333,\"min_score\":" + std::to_string(cut) +
                "}");
  const auto strong = strict.run(street());
  const auto expected =
      std::count_if(full.begin(), full.end(), [&](const auto& x) { return x.score >= cut; });
  EXPECT_EQ(static_cast<long>(strong.size()), expected);
  EXPECT_GT(strong.size(), 0u);
  EXPECT_LT(strong.size(), full.size());
}

TEST(PeoplePlugin, InitRefusesBadOptions) {
  for (const char* text : {"",
                           "{",
                           "[1, 2]",
                           "5",
                           "\"scale\"",
                           R"({"scale":0})",
                           R"({"scale":2.5})",
                           R"({"scale":"big"})",
                           R"({"win_stride":12})",
                           R"({"win_stride":0})",
                           R"({"win_stride":8.5})",
                           R"({"pyramid_scale":1.0})",
                           R"({"min_score":1.0})",
                           R"({"min_score":-0.1})",
                           R"({"group_threshold":-1})",
                           R"({"colour":1})",
                           R"({"source_aspect":-1})",
                           R"({"max_detections":0})",
                           R"({"min_area":100})",
                           R"({"scael":0.5})"}) {
    void* handle = reinterpret_cast<void*>(0x1);
    EXPECT_NE(api().init(text, 0, &handle), 0) << text;
    EXPECT_EQ(handle, nullptr) << text;
  }
  for (const char* text :
       {"null", "{}", R"({"scale":1,"win_stride":16,"pyramid_scale":1.2,"hit_threshold":-0.5})",
        R"({"group_threshold":0,"min_score":0,"colour":false,"class_id":-3})",
        R"({"scale":2.0,"source_aspect":0})"}) {
    Plugin plugin(text);
    EXPECT_EQ(plugin.init_rc(), 0) << text;
    EXPECT_NE(plugin.handle(), nullptr) << text;
  }
  Plugin no_text(nullptr);
  EXPECT_EQ(no_text.init_rc(), 0);
  EXPECT_NE(api().init("null", 0, nullptr), 0);
}

TEST(PeoplePlugin, InferRefusesUnusableImagesAndKeepsWorking) {
  const std::string options = R"({"scale":0.75,"source_aspect":1.3333333,"colour":true})";
  Plugin plugin(options);
  ASSERT_EQ(plugin.init_rc(), 0);
  Frame frame(640, 360);
  struct Bad {
    const char* what;
    void (*spoil)(plugin_image_t&);
  };
  const Bad bad[] = {
      {"packed BGR", [](plugin_image_t& im) { im.format = 3; }},
      {"unknown format", [](plugin_image_t& im) { im.format = 0; }},
      {"no luma plane", [](plugin_image_t& im) { im.virt_addr[0] = nullptr; }},
      {"no planes", [](plugin_image_t& im) { im.plane_count = 0; }},
      {"colour without a chroma plane", [](plugin_image_t& im) { im.plane_count = 1; }},
      {"colour with no chroma address", [](plugin_image_t& im) { im.virt_addr[1] = nullptr; }},
      {"colour with odd width", [](plugin_image_t& im) { im.width = 639; }},
      {"zero width", [](plugin_image_t& im) { im.width = 0; }},
      {"zero height", [](plugin_image_t& im) { im.height = 0; }},
      {"short stride", [](plugin_image_t& im) { im.stride[0] = im.width - 1; }},
      {"huge", [](plugin_image_t& im) { im.width = 1u << 31; }},
  };
  for (const Bad& b : bad) {
    plugin_image_t im = frame.image();
    b.spoil(im);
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

  // A frame too small for one detection window is no error: nobody is in it.
  Frame tiny(100, 100);
  std::vector<plugin_detection_t> none{plugin_detection_t{}};
  EXPECT_EQ(plugin.infer(tiny.image(), &none), 0);
  EXPECT_TRUE(none.empty());

  // The refused calls left the instance working: it finds what a fresh one finds.
  const auto d = plugin.run(street());
  EXPECT_FALSE(d.empty());
  EXPECT_TRUE(same_detections(d, Plugin(options).run(street())));
}

// OpenCV's own multi-scale scan pairs windows with the wrong weights when more than one of its
// worker threads append at once; the plugin's result must not depend on how many threads the
// host lets OpenCV use. Weak windows kept ungrouped give many hits per pyramid level, so a wrong
// pairing shows in nearly every run of the unfixed scan.
TEST(PeoplePlugin, ResultIsTheSameOnOneThreadAndOnMany) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  std::vector<plugin_detection_t> one[2];
  const std::string options[2] = {
      kStreetOptions, R"({"scale":0.6,"group_threshold":0,"min_score":0,"hit_threshold":-1})"};
  for (int k = 0; k < 2; ++k) one[k] = Plugin(options[k]).run(street());
  cv::setNumThreads(std::max(threads, 4));
  for (int k = 0; k < 2; ++k) {
    Plugin plugin(options[k]);
    for (int round = 0; round < 10; ++round)
      EXPECT_TRUE(same_detections(plugin.run(street()), one[k])) << options[k] << " #" << round;
  }
  cv::setNumThreads(threads);
  EXPECT_GT(one[1].size(), one[0].size()) << "the weak windows are there";
}

// Two instances with different settings, driven at the same time from two threads, give what
// each gives alone.
TEST(PeoplePlugin, InstancesOnTwoThreadsStayIndependent) {
  const std::string options[2] = {kStreetOptions,
                                  R"({"scale":0.75,"source_aspect":1.3333333,"class_id":9,)"
                                  R"("win_stride":16})"};
  std::vector<plugin_detection_t> alone[2];
  for (int k = 0; k < 2; ++k) alone[k] = Plugin(options[k]).run(street());
  ASSERT_FALSE(alone[0].empty());

  std::atomic<int> ready{0};
  int same[2] = {0, 0};
  auto drive = [&](int k) {
    Plugin plugin(options[k]);
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int round = 0; round < 3; ++round) {
      const auto d = plugin.run(street());
      same[k] += same_detections(d, alone[k]);
    }
  };
  std::thread a(drive, 0);
  std::thread b(drive, 1);
  a.join();
  b.join();
  EXPECT_EQ(same[0], 3);
  EXPECT_EQ(same[1], 3);
}

}  // namespace
