// The blob finder against OpenCV's own 8-connected labelling: the same blobs (boxes and pixel
// counts), in the raster order of their first pixel, on masks built to hit the run joins
// (diagonal touches, U shapes joined late, runs at both edges) and on random masks.
#include "blob_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <tuple>
#include <vector>

namespace {

using qzmotion::Blob;

// The reference: OpenCV's statistics, ordered by the first pixel of each label.
std::vector<Blob> reference(const cv::Mat& mask) {
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  std::vector<int> first(count, -1);
  for (int y = 0; y < labels.rows; ++y)
    for (int x = 0; x < labels.cols; ++x) {
      const int l = labels.at<int>(y, x);
      if (l != 0 && first[l] < 0) first[l] = y * labels.cols + x;
    }
  std::vector<int> order;
  for (int l = 1; l < count; ++l) order.push_back(l);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return first[a] < first[b]; });
  std::vector<Blob> blobs;
  for (int l : order) {
    const int x = stats.at<int>(l, cv::CC_STAT_LEFT), y = stats.at<int>(l, cv::CC_STAT_TOP);
    blobs.push_back(Blob{x, y, x + stats.at<int>(l, cv::CC_STAT_WIDTH) - 1,
                         y + stats.at<int>(l, cv::CC_STAT_HEIGHT) - 1,
                         stats.at<int>(l, cv::CC_STAT_AREA)});
  }
  return blobs;
}

void expect_same(const cv::Mat& mask, qzmotion::BlobFinder& finder) {
  std::vector<Blob> found;
  finder.find(mask, &found);
  const std::vector<Blob> expected = reference(mask);
  ASSERT_EQ(found.size(), expected.size());
  auto key = [](const Blob& b) { return std::make_tuple(b.x1, b.y1, b.x2, b.y2, b.pixels); };
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(key(found[i]), key(expected[i])) << i;
}

TEST(BlobFinder, ShapesThatJoinLateOrOnlyDiagonally) {
  qzmotion::BlobFinder finder;
  cv::Mat mask(40, 37, CV_8UC1, cv::Scalar(0));
  // A U whose arms meet only at its bottom row: one blob, first pixel on the left arm.
  cv::rectangle(mask, cv::Rect(2, 2, 3, 10), cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Rect(10, 1, 3, 11), cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Rect(2, 12, 11, 2), cv::Scalar(255), cv::FILLED);
  // A diagonal staircase: pixels that touch only at their corners.
  for (int i = 0; i < 8; ++i) mask.at<uint8_t>(20 + i, 3 + i) = 255;
  // Two pixels two columns apart (not touching), and blobs on both edges of the rows.
  mask.at<uint8_t>(30, 20) = 255;
  mask.at<uint8_t>(30, 22) = 255;
  cv::rectangle(mask, cv::Rect(0, 33, 9, 7), cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Rect(28, 33, 9, 7), cv::Scalar(255), cv::FILLED);
  // Any non-zero byte counts as set.
  mask.at<uint8_t>(16, 30) = 1;
  expect_same(mask, finder);

  std::vector<Blob> found;
  finder.find(cv::Mat(5, 9, CV_8UC1, cv::Scalar(0)), &found);
  EXPECT_TRUE(found.empty());
  finder.find(cv::Mat(5, 9, CV_8UC1, cv::Scalar(255)), &found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pixels, 45);
}

TEST(BlobFinder, RandomMasksMatchOpenCv) {
  // OpenCV on one thread, as the application runs it: its labelling then runs on this thread.
  cv::setNumThreads(1);
  qzmotion::BlobFinder finder;  // reused, as the detector reuses it
  cv::RNG rng(12345);
  for (int round = 0; round < 60; ++round) {
    cv::Mat noise(rng.uniform(1, 70), rng.uniform(1, 90), CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
    const int fill = rng.uniform(5, 70);  // percent of set pixels
    cv::Mat mask = noise < fill;
    SCOPED_TRACE(round);
    expect_same(mask, finder);
  }
}

}  // namespace
