#include "yolo26_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "drawing.h"
#include "yolo26_reference.h"

namespace trelvo {
namespace {

using qzpipeline::ai::Detection;

float threshold() {
  const uint32_t bits = 0xBF58E882u;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

cv::Vec3b colour_of(int class_id) {
  const cv::Scalar c = color(class_id);
  return cv::Vec3b(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]),
                   static_cast<uint8_t>(c[2]));
}

// Host outputs of a segmentation model with a `width` x `height` input and ph x pw prototypes:
// every logit far below the threshold, every distance, coefficient and prototype 0. The frame
// is placed at scale 1 over the whole input unless a test says otherwise.
class SegOutputs {
 public:
  SegOutputs(int width, int height, int ph, int pw) : ph_(ph), pw_(pw) {
    placement.input_width = placement.resized_width = width;
    placement.input_height = placement.resized_height = height;
    for (int h = 0; h < 3; ++h) {
      gh_[h] = height / (8 << h);
      gw_[h] = width / (8 << h);
      const size_t n = static_cast<size_t>(gh_[h]) * gw_[h];
      data_[3 * h].assign(n * 4, 0.0f);
      data_[3 * h + 1].assign(n * 80, -10.0f);
      data_[3 * h + 2].assign(n * 32, 0.0f);
    }
    data_[9].assign(static_cast<size_t>(32) * ph * pw, 0.0f);
    for (int i = 0; i < 10; ++i) {
      qz_runner_tensor_t t;
      t.index = i;
      t.name = "output" + std::to_string(i);
      if (i == 9) {
        t.shape = {1, 32, static_cast<uint32_t>(ph), static_cast<uint32_t>(pw)};
      } else {
        const int h = i / 3;
        const uint32_t last[3] = {4, 80, 32};
        t.shape = {1, static_cast<uint32_t>(gh_[h]), static_cast<uint32_t>(gw_[h]), last[i % 3]};
      }
      t.size = static_cast<int32_t>(data_[i].size() * sizeof(float));
      t.host_addr = data_[i].data();
      tensors.push_back(t);
    }
  }

  int cells(int h) const { return gh_[h] * gw_[h]; }
  float* logits(int h, int cell) { return data_[3 * h + 1].data() + cell * 80; }
  float* distances(int h, int cell) { return data_[3 * h].data() + cell * 4; }
  float* coefficients(int h, int cell) { return data_[3 * h + 2].data() + cell * 32; }
  float* prototype(int c) { return data_[9].data() + static_cast<size_t>(c) * ph_ * pw_; }
  std::vector<float>& data(int i) { return data_[i]; }

  // A candidate at cell (row, col) of head h with the box (x1, y1, x2, y2) in input pixels.
  // Pixel boxes on whole numbers decode exactly: the distances are multiples of 1/stride.
  int object(int h, int row, int col, int class_id, float logit, float x1, float y1, float x2,
             float y2) {
    const int cell = row * gw_[h] + col;
    const float s = static_cast<float>(8 << h);
    const float cx = col + 0.5f, cy = row + 0.5f;
    float* d = distances(h, cell);
    d[0] = cx - x1 / s;
    d[1] = cy - y1 / s;
    d[2] = x2 / s - cx;
    d[3] = y2 / s - cy;
    logits(h, cell)[class_id] = logit;
    return cell;
  }

  // Prototype 0 all 1: an object whose coefficient 0 is 1 gets a mask of value 1 in its box.
  void flat_prototype() { std::fill(prototype(0), prototype(0) + ph_ * pw_, 1.0f); }

  std::vector<Detection> decode(cv::Mat& mask) const {
    return decode_yolo26(tensors, placement, mask);
  }

  std::vector<qz_runner_tensor_t> tensors;
  InputPlacement placement;

 private:
  int ph_, pw_;
  int gh_[3], gw_[3];
  std::array<std::vector<float>, 10> data_;
};

TEST(Yolo26Decoder, ThresholdIsTheSinglePrecisionLogitOfThreeTenths) {
  EXPECT_NEAR(1.0 / (1.0 + std::exp(-threshold())), 0.3, 1e-7);
  const float below = std::nextafter(threshold(), -1.0f);
  const struct {
    float logit;
    size_t detections;
  } cases[] = {{threshold(), 1}, {below, 0}, {std::nextafter(threshold(), 0.0f), 1}};
  for (const auto& c : cases) {
    SegOutputs o(640, 640, 160, 160);
    o.object(0, 5, 5, 7, c.logit, 40, 40, 48, 48);
    cv::Mat mask;
    const std::vector<Detection> d = o.decode(mask);
    ASSERT_EQ(d.size(), c.detections) << c.logit;
    if (d.empty()) continue;
    EXPECT_EQ(d[0].class_id, 7);
    EXPECT_EQ(d[0].track_id, -1);
    EXPECT_FLOAT_EQ(d[0].score, 1.0f / (1.0f + std::exp(-c.logit)));
  }
}

TEST(Yolo26Decoder, FirstLargestLogitGivesTheClass) {
  SegOutputs o(640, 640, 160, 160);
  const int cell = o.object(0, 1, 1, 12, 2.0f, 0, 0, 16, 16);
  o.logits(0, cell)[40] = 2.0f;  // a tie: the first class wins
  o.logits(0, cell)[3] = std::numeric_limits<float>::quiet_NaN();
  cv::Mat mask;
  const std::vector<Detection> d = o.decode(mask);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].class_id, 12);
}

TEST(Yolo26Decoder, OnlyThe300BestCandidatesEnterSuppression) {
  // 300 copies of one box outrank 200 separate boxes. With the cut the copies suppress each
  // other down to one and the separate boxes never get in; without it 29 of them would.
  SegOutputs o(640, 640, 160, 160);
  for (int i = 0; i < 300; ++i) o.object(0, i / 80, i % 80, 0, 3.0f, 0, 0, 80, 80);
  for (int i = 0; i < 200; ++i) {
    const int row = 10 + i / 80, col = i % 80;
    o.object(0, row, col, 0, 1.0f, col * 8, row * 8, col * 8 + 8, row * 8 + 8);
  }
  cv::Mat mask;
  const std::vector<Detection> d = o.decode(mask);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].x2, 80.0f);
}

TEST(Yolo26Decoder, StopsAtThirtyKeptInRankOrder) {
  SegOutputs o(640, 640, 160, 160);
  for (int i = 0; i < 100; ++i) {
    const int row = 2 * (i / 20), col = 2 * (i % 20);
    o.object(0, row, col, i % 3, -0.5f + 0.05f * i, col * 8, row * 8, col * 8 + 8, row * 8 + 8);
  }
  cv::Mat mask;
  const std::vector<Detection> d = o.decode(mask);
  ASSERT_EQ(d.size(), 30u);
  for (size_t i = 0; i < d.size(); ++i) {
    const int object = 99 - static_cast<int>(i);
    EXPECT_EQ(d[i].x1, 16.0f * (object % 20)) << i;
    EXPECT_EQ(d[i].y1, 16.0f * (object / 20)) << i;
  }
}

TEST(Yolo26Decoder, SuppressesOnlySameClassOverlapAboveSevenTenths) {
  // The first box is (0, 0)-(80, 80); the second shares its top, left and right edges.
  const struct {
    const char* name;
    int class_id;
    float bottom;
    size_t kept;
  } cases[] = {
      {"IoU exactly 0.7 (4480 / 6400)", 0, 56, 2},
      {"IoU 0.7125", 0, 57, 1},
      {"identical box, other class", 1, 80, 2},
      {"identical box, same class", 0, 80, 1},
      {"touching edge only", 0, 0, 2},
  };
  for (const auto& c : cases) {
    SegOutputs o(640, 640, 160, 160);
    o.object(0, 0, 0, 0, 3.0f, 0, 0, 80, 80);
    if (c.bottom > 0)
      o.object(0, 0, 1, c.class_id, 2.0f, 0, 0, 80, c.bottom);
    else
      o.object(0, 0, 1, c.class_id, 2.0f, 0, 80, 80, 120);
    cv::Mat mask;
    EXPECT_EQ(o.decode(mask).size(), c.kept) << c.name;
  }
}

TEST(Yolo26Decoder, BoxUnderOnePrototypeCellIsDroppedEntirely) {
  // 640 input pixels over 160 prototype cells: 4 pixels a cell.
  const struct {
    const char* name;
    float x1, y1, x2, y2;
    bool kept;
  } cases[] = {
      {"narrow: 2.25 to 2.75 cells", 9, 40, 11, 80, false},
      {"flat: 2.25 to 2.75 cells", 40, 9, 80, 11, false},
      {"one cell wide", 9, 40, 13, 80, true},
      {"right of the input", 641, 40, 700, 80, false},
  };
  for (const auto& c : cases) {
    SegOutputs o(640, 640, 160, 160);
    o.flat_prototype();
    o.coefficients(0, o.object(0, 5, 5, 2, 1.0f, c.x1, c.y1, c.x2, c.y2))[0] = 1.0f;
    cv::Mat mask;
    const std::vector<Detection> d = o.decode(mask);
    EXPECT_EQ(d.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(cv::countNonZero(mask.reshape(1)) > 0, c.kept) << c.name;
  }
}

TEST(Yolo26Decoder, GridsFollowTheInputSize) {
  // A 640x384 input: 80x48, 40x24 and 20x12 cells (columns x rows). An object in the last cell
  // of the middle head decodes around (39.5, 23.5) x 16.
  SegOutputs wide(640, 384, 96, 160);
  wide.object(1, 23, 39, 1, 2.0f, 624, 368, 640, 384);
  cv::Mat mask;
  const std::vector<Detection> d = wide.decode(mask);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].x1, 624.0f);
  EXPECT_EQ(d[0].y2, 384.0f);

  const struct {
    const char* name;
    int width, height, head;
    uint32_t rows, cols;
  } wrong[] = {
      {"640x384 with rows and columns swapped", 640, 384, 0, 80, 48},
      {"640x640 with the last head at stride 16", 640, 640, 2, 40, 40},
      {"640x640 with one row short", 640, 640, 1, 39, 40},
  };
  for (const auto& c : wrong) {
    SegOutputs o(c.width, c.height, 16, 16);
    for (int k = 0; k < 3; ++k) {
      qz_runner_tensor_t& t = o.tensors[3 * c.head + k];
      t.shape[1] = c.rows;
      t.shape[2] = c.cols;
    }
    try {
      o.decode(mask);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Seg head grid") << c.name;
    }
  }
}

TEST(Yolo26Decoder, LayoutFailuresLeaveTheMaskAlone) {
  // Nothing reaches the threshold here, so the prototype cases also show that the prototype
  // checks run without candidates.
  const uint32_t huge = 1u << 31;
  const struct {
    const char* name;
    std::function<void(SegOutputs&)> spoil;
    const char* message;
  } cases[] = {
      {"nine outputs", [](SegOutputs& o) { o.tensors.pop_back(); },
       "YOLO26 seg requires 10 output tensors"},
      {"eleven outputs", [](SegOutputs& o) { o.tensors.push_back(o.tensors[0]); },
       "YOLO26 seg requires 10 output tensors"},
      {"box tensor of three dimensions", [](SegOutputs& o) { o.tensors[0].shape.pop_back(); },
       "Unexpected seg head layout"},
      {"81 class logits", [](SegOutputs& o) { o.tensors[4].shape[3] = 81; },
       "Unexpected seg head layout"},
      {"16 coefficients", [](SegOutputs& o) { o.tensors[8].shape[3] = 16; },
       "Unexpected seg head layout"},
      {"class logits one cell short", [](SegOutputs& o) { o.tensors[1].size -= 320; },
       "Seg tensor byte size"},
      {"negative byte size", [](SegOutputs& o) { o.tensors[2].size = -128; },
       "Seg tensor byte size"},
      {"coefficients without host mirror", [](SegOutputs& o) { o.tensors[5].host_addr = nullptr; },
       "Seg tensor byte size"},
      {"grid of 2^54 cells",
       [huge](SegOutputs& o) {
         o.placement.input_width = o.placement.input_height = 1 << 30;
         for (int h = 0; h < 3; ++h)
           for (int k = 0; k < 3; ++k) {
             o.tensors[3 * h + k].shape[1] = huge >> (3 + h + 1);
             o.tensors[3 * h + k].shape[2] = huge >> (3 + h + 1);
           }
       },
       "Seg tensor byte size"},
      {"prototypes of three dimensions", [](SegOutputs& o) { o.tensors[9].shape.pop_back(); },
       "Seg proto must be NCHW"},
      {"16 prototypes", [](SegOutputs& o) { o.tensors[9].shape[1] = 16; },
       "Seg proto must be NCHW"},
      {"prototypes one float short", [](SegOutputs& o) { o.tensors[9].size -= 4; }, "Proto bytes"},
      {"prototypes without host mirror", [](SegOutputs& o) { o.tensors[9].host_addr = nullptr; },
       "Proto bytes"},
      {"prototypes of 2^31 x 2^31",
       [huge](SegOutputs& o) {
         o.tensors[9].shape = {1, 32, huge, huge};
       },
       "Proto bytes"},
      {"frame wider than the input", [](SegOutputs& o) { o.placement.resized_width = 641; },
       "Seg placement"},
      {"negative frame height", [](SegOutputs& o) { o.placement.resized_height = -1; },
       "Seg placement"},
  };
  for (const auto& c : cases) {
    SegOutputs o(640, 640, 160, 160);
    c.spoil(o);
    cv::Mat mask(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    const uint8_t* before = mask.data;
    try {
      o.decode(mask);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(mask.data, before) << c.name;
    EXPECT_EQ(mask.at<cv::Vec3b>(1, 1), cv::Vec3b(1, 2, 3)) << c.name;
  }
}

TEST(Yolo26Decoder, NoCandidatesGiveABlackFootprint) {
  SegOutputs o(640, 640, 160, 160);
  o.placement.resized_height = 360;
  cv::Mat mask(2, 2, CV_8UC3, cv::Scalar::all(9));
  EXPECT_TRUE(o.decode(mask).empty());
  ASSERT_EQ(mask.size(), cv::Size(640, 360));
  ASSERT_EQ(mask.type(), CV_8UC3);
  EXPECT_EQ(cv::countNonZero(mask.reshape(1)), 0);
}

TEST(Yolo26Decoder, BoxOutsideTheFrameKeepsItsCoordinatesAndClipsItsMask) {
  // A 1920x1080 frame at a third: 640x360 in the top-left corner of the input.
  SegOutputs o(640, 640, 160, 160);
  o.placement.scale = 1.0f / 3.0f;
  o.placement.resized_height = 360;
  o.flat_prototype();
  o.coefficients(0, o.object(0, 0, 0, 4, 1.0f, -12, 8, 40, 400))[0] = 1.0f;
  cv::Mat mask;
  const std::vector<Detection> d = o.decode(mask);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].x1, -12.0f / o.placement.scale);
  EXPECT_EQ(d[0].y2, 400.0f / o.placement.scale);
  EXPECT_EQ(mask.at<cv::Vec3b>(100, 0), colour_of(4));
  EXPECT_EQ(mask.at<cv::Vec3b>(359, 30), colour_of(4)) << "down to the footprint's last row";
  EXPECT_EQ(mask.at<cv::Vec3b>(100, 50), cv::Vec3b(0, 0, 0));
}

TEST(Yolo26Decoder, MasksTakeClassColoursLaterOverEarlier) {
  // Two overlapping objects of classes 3 and 5; the lower-scored one paints the overlap.
  for (const bool three_first : {true, false}) {
    SegOutputs o(640, 640, 160, 160);
    o.flat_prototype();
    o.coefficients(0, o.object(0, 1, 1, 3, three_first ? 3.0f : 2.0f, 0, 0, 80, 80))[0] = 1.0f;
    o.coefficients(0, o.object(0, 9, 9, 5, three_first ? 2.0f : 3.0f, 40, 40, 120, 120))[0] = 1.0f;
    cv::Mat mask;
    ASSERT_EQ(o.decode(mask).size(), 2u);
    EXPECT_EQ(mask.at<cv::Vec3b>(20, 20), colour_of(3));
    EXPECT_EQ(mask.at<cv::Vec3b>(100, 100), colour_of(5));
    EXPECT_EQ(mask.at<cv::Vec3b>(60, 60), colour_of(three_first ? 5 : 3)) << three_first;
    EXPECT_EQ(mask.at<cv::Vec3b>(200, 200), cv::Vec3b(0, 0, 0));
  }
}

// Outputs with random content: low logits everywhere, and some 60 objects with neighbours of
// the same class (suppression work), a few classes (overlaps within a class), repeated logits
// (ties), boxes running off the input, random coefficients and prototypes (ragged masks).
void randomise(SegOutputs& o, int ph, int pw, uint64_t seed) {
  cv::RNG rng(seed);
  for (int i = 0; i < 9; ++i) {
    cv::Mat values(1, static_cast<int>(o.data(i).size()), CV_32F, o.data(i).data());
    if (i % 3 == 0) rng.fill(values, cv::RNG::UNIFORM, 0.3, 5.0);
    if (i % 3 == 1) rng.fill(values, cv::RNG::UNIFORM, -12.0, -1.5);
    if (i % 3 == 2) rng.fill(values, cv::RNG::NORMAL, 0.0, 1.0);
  }
  cv::Mat protos(32 * ph, pw, CV_32F, o.data(9).data());
  rng.fill(protos, cv::RNG::NORMAL, 0.0, 0.6);
  if (seed % 2 == 0) cv::GaussianBlur(protos, protos, cv::Size(5, 5), 1.5);
  float logit = 0.0f;
  for (int i = 0; i < 60; ++i) {
    const int h = rng.uniform(0, 3);
    const int cell = rng.uniform(0, o.cells(h));
    if (i % 5 != 0) logit = rng.uniform(threshold(), 5.0f);
    if (i % 17 == 0) logit = threshold();
    const int class_id = rng.uniform(0, 6);
    for (int k = 0; k < 3 && cell + k < o.cells(h); ++k) {
      o.logits(h, cell + k)[class_id] = logit - 0.25f * k;
      if (k > 0) std::copy_n(o.distances(h, cell), 4, o.distances(h, cell + k));
    }
  }
  if (seed % 3 == 1) {
    // Mask values within a few units in the last place of the threshold, where any change in
    // the order of the arithmetic shows: prototype 0 is 0.5 and the others add a few 1e-7.
    std::fill(o.data(9).begin(), o.data(9).begin() + ph * pw, 0.5f);
    for (int h = 0; h < 3; ++h)
      for (int c = 0; c < o.cells(h); ++c) {
        float* k = o.coefficients(h, c);
        k[0] = 1.0f;
        for (int i = 1; i < 32; ++i) k[i] *= 1e-7f;
      }
  }
}

TEST(Yolo26Decoder, MatchesThePlainRecipeBitForBit) {
  const struct {
    int width, height, ph, pw, seeds;
  } cases[] = {
      {640, 640, 160, 160, 12},  // the usual model: factor 4
      {640, 384, 96, 160, 6},    // factor 4, wide input
      {640, 384, 48, 160, 4},    // factors 4 across, 8 down
      {640, 640, 80, 80, 4},     // factor 8
      {256, 256, 128, 128, 4},   // factor 2
      {320, 320, 320, 320, 3},   // factor 1
      {640, 640, 128, 128, 3},   // factor 5: the whole crop is resized
      {640, 384, 100, 100, 3},   // no whole factor
  };
  for (const auto& c : cases) {
    size_t instances = 0;
    for (int seed = 1; seed <= c.seeds; ++seed) {
      SegOutputs o(c.width, c.height, c.ph, c.pw);
      randomise(o, c.ph, c.pw, seed);
      o.placement.scale = 1.0f / 3.0f;
      o.placement.resized_height = c.height * 9 / 16;
      cv::Mat fast, plain;
      const std::vector<Detection> got = o.decode(fast);
      const std::vector<Detection> want = reference::decode_yolo26(o.tensors, o.placement, plain);
      const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                " protos " + std::to_string(c.pw) + "x" + std::to_string(c.ph) +
                                " seed " + std::to_string(seed);
      ASSERT_EQ(got.size(), want.size()) << where;
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(Detection)), 0) << where << " #" << i;
      ASSERT_EQ(fast.size(), plain.size()) << where;
      EXPECT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0.0) << where;
      instances += got.size();
    }
    EXPECT_GT(instances, 10u * c.seeds) << c.width << "x" << c.height << " " << c.pw;
  }
}

// Each instance's own mask, as a tool that looks at single instances gets them: the overlap
// belongs to both, whichever painted it last, and painting them over one another in order gives
// the colour mask back, on the near-box path (factor 4) and the whole-crop one (factor 5).
TEST(Yolo26Decoder, InstanceMasksAreEachDetectionsOwnAndRepaintTheColourMask) {
  SegOutputs o(640, 640, 160, 160);
  o.flat_prototype();
  o.coefficients(0, o.object(0, 1, 1, 3, 3.0f, 0, 0, 80, 80))[0] = 1.0f;
  o.coefficients(0, o.object(0, 9, 9, 3, 2.0f, 40, 40, 120, 120))[0] = 1.0f;
  cv::Mat mask;
  std::vector<cv::Mat> instances;
  ASSERT_EQ(decode_yolo26(o.tensors, o.placement, mask, &instances).size(), 2u);
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0].at<uint8_t>(60, 60), 255);
  EXPECT_EQ(instances[1].at<uint8_t>(60, 60), 255);
  EXPECT_EQ(instances[0].at<uint8_t>(100, 100), 0);

  for (const int ph : {160, 128}) {
    for (int seed = 1; seed <= 3; ++seed) {
      SegOutputs r(640, 640, ph, ph);
      randomise(r, ph, ph, seed);
      r.placement.scale = 1.0f / 3.0f;
      r.placement.resized_height = 360;
      const std::vector<Detection> got = decode_yolo26(r.tensors, r.placement, mask, &instances);
      ASSERT_EQ(instances.size(), got.size());
      ASSERT_FALSE(got.empty());
      cv::Mat repainted(mask.size(), CV_8UC3, cv::Scalar::all(0));
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(instances[i].size(), mask.size());
        repainted.setTo(color(got[i].class_id), instances[i]);
      }
      EXPECT_EQ(cv::norm(repainted, mask, cv::NORM_INF), 0.0) << ph << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace trelvo
