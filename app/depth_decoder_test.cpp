#include "depth_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>

namespace trelvo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Colour of level `level` of OpenCV's inferno map.
cv::Vec3b inferno(int level) {
  cv::Mat one(1, 1, CV_8UC1, cv::Scalar(level)), coloured;
  cv::applyColorMap(one, coloured, cv::COLORMAP_INFERNO);
  return coloured.at<cv::Vec3b>(0, 0);
}

const cv::Vec3b kBlack(0, 0, 0);

// The single output of a depth model, h x w, every value `fill`.
struct DepthOutput {
  DepthOutput(int h, int w, float fill) : values(h, w, CV_32F, cv::Scalar(fill)) {
    qz_runner_tensor_t t;
    t.name = "depth";
    t.shape = {1, 1, static_cast<uint32_t>(h), static_cast<uint32_t>(w)};
    t.size = static_cast<int32_t>(values.total() * sizeof(float));
    t.host_addr = values.data;
    tensors.push_back(t);
  }
  cv::Mat values;
  std::vector<qz_runner_tensor_t> tensors;
};

// A square input whose whole area is the frame.
InputPlacement whole(int side) {
  InputPlacement p;
  p.input_width = p.input_height = p.resized_width = p.resized_height = side;
  return p;
}

// A 1920x1080 frame centred in a 518x518 input: 291 rows of frame below 113 rows of padding.
InputPlacement centred_518() {
  InputPlacement p;
  p.input_width = p.input_height = 518;
  p.scale = 518.0f / 1920.0f;
  p.pad_y = 113;
  p.resized_width = 518;
  p.resized_height = 291;
  return p;
}

TEST(DepthDecoder, CutsTheFramesFootprintOutOfA518Map) {
  // Near padding (depth 0.001) around a vertical ramp from depth 1 (row 113) to 291 (row 403):
  // if the padding took part, it would set the high percentile and nothing would be bright.
  DepthOutput out(518, 518, 0.001f);
  for (int r = 0; r < 291; ++r) out.values.row(113 + r).setTo(1.0f + r);
  const cv::Mat image = decode_depth(out.tensors, centred_518());
  ASSERT_EQ(image.size(), cv::Size(518, 291));
  ASSERT_EQ(image.type(), CV_8UC3);
  EXPECT_EQ(image.at<cv::Vec3b>(0, 0), inferno(255)) << "nearest row of the frame";
  EXPECT_EQ(image.at<cv::Vec3b>(0, 517), inferno(255));
  EXPECT_EQ(image.at<cv::Vec3b>(290, 0), inferno(0)) << "farthest row of the frame";
}

TEST(DepthDecoder, EqualValuesMapToTheBottomOfTheColourMap) {
  // Inverses from 0.1 to 33333: from 32 on the minimum spread no longer changes lo in single
  // precision, and for large lo a product lo x scale subtracted late would not cancel.
  for (const float depth : {10.0f, 2.0f, 0.37f, 0.01f, 0.0013f, 3e-5f}) {
    DepthOutput out(4, 8, depth);
    out.values.at<float>(2, 3) = 0.0f;
    const cv::Mat image = decode_depth(out.tensors, whole(8));
    ASSERT_EQ(image.size(), cv::Size(8, 4));
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 8; ++c)
        EXPECT_EQ(image.at<cv::Vec3b>(r, c), r == 2 && c == 3 ? kBlack : inferno(0))
            << depth << " at " << r << "," << c;
  }
}

TEST(DepthDecoder, PercentilesOfValidValuesOnly) {
  // 100 valid pixels with inverses 1..100 (depth 1/k), shuffled, next to 100 invalid ones of
  // one kind. lo is the 3rd smallest inverse (3), hi the 99th (99): a level is
  // (k - 3) x 255 / 96, and the invalid pixels are black and change neither.
  const struct {
    int k, level;
  } levels[] = {{1, 0}, {2, 0}, {3, 0}, {4, 3}, {50, 125}, {98, 252}, {99, 255}, {100, 255}};
  const float denormal = 1e-39f;  // its inverse is infinite
  for (const float invalid : {0.0f, -0.0f, -2.0f, kInf, -kInf, kNaN, denormal}) {
    DepthOutput out(20, 10, invalid);
    std::vector<int> where(100);
    std::iota(where.begin(), where.end(), 0);
    std::shuffle(where.begin(), where.end(), std::mt19937(7));
    for (int k = 1; k <= 100; ++k) out.values.at<float>(where[k - 1]) = 1.0f / k;
    InputPlacement p = whole(10);
    p.input_height = p.resized_height = 20;
    const cv::Mat image = decode_depth(out.tensors, p);
    ASSERT_EQ(image.size(), cv::Size(10, 20));
    for (const auto& l : levels)
      EXPECT_EQ(image.at<cv::Vec3b>(where[l.k - 1]), inferno(l.level))
          << "inverse " << l.k << " next to " << invalid;
    for (int i = 100; i < 200; ++i)
      EXPECT_EQ(image.at<cv::Vec3b>(i), kBlack) << invalid << " at " << i;
  }
}

TEST(DepthDecoder, Failures) {
  const uint32_t huge = 1u << 31;
  const struct {
    const char* name;
    std::function<void(std::vector<qz_runner_tensor_t>&, InputPlacement&)> spoil;
    const char* message;
  } cases[] = {
      {"two outputs", [](auto& t, auto&) { t.push_back(t[0]); }, "Depth outputs"},
      {"no output", [](auto& t, auto&) { t.clear(); }, "Depth outputs"},
      {"two channels", [](auto& t, auto&) { t[0].shape[1] = 2; }, "Depth layout"},
      {"batch of two", [](auto& t, auto&) { t[0].shape[0] = 2; }, "Depth layout"},
      {"three dimensions", [](auto& t, auto&) { t[0].shape.pop_back(); }, "Depth layout"},
      {"one float short", [](auto& t, auto&) { t[0].size -= 4; }, "Depth layout"},
      {"no host mirror", [](auto& t, auto&) { t[0].host_addr = nullptr; }, "Depth layout"},
      {"2^31 x 2^31",
       [huge](auto& t, auto&) {
         t[0].shape = {1, 1, huge, huge};
       },
       "Depth layout"},
      {"frame beyond the input", [](auto&, auto& p) { p.pad_y = 300; }, "Depth placement"},
      {"no input size", [](auto&, auto& p) { p.input_width = 0; }, "Depth placement"},
      {"only the padding is valid",
       [](auto& t, auto&) {
         cv::Mat(518, 518, CV_32F, t[0].host_addr).rowRange(113, 404).setTo(-1.0f);
       },
       "Depth has no finite positive values"},
  };
  for (const auto& c : cases) {
    DepthOutput out(518, 518, 2.0f);
    InputPlacement p = centred_518();
    c.spoil(out.tensors, p);
    try {
      decode_depth(out.tensors, p);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace trelvo
